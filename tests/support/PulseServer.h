#pragma once
// A private PulseAudio server for tests: its own runtime folder and home in a temporary folder,
// no session or system bus, reachable only through its socket. While it lives, the process's
// PULSE_SERVER names it, so the real input code connects to it as it would to the desktop's.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kivo::test {

class PulseServer {
public:
    // Starts the server and waits until it answers; fails the test when it does not.
    PulseServer();
    // Stops the server, restores PULSE_SERVER and removes the folder.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:" and the server's socket.
    std::string address() const;
    const std::filesystem::path& folder() const { return folder_; }

    // A source named `name` fed through a FIFO with s16le audio of `rate` Hz and `channels`
    // channels; the first source added is the default one. It sends nothing while nobody writes.
    void addPipeSource(const std::string& name = "testmic", int rate = 16000, int channels = 1);
    // A sink that plays into nothing; its monitor is a source, the sound of that sink.
    void addNullSink(const std::string& name = "speakers");
    // Writes `bytes` into the FIFO of the pipe source `name`, returning once the FIFO took them all.
    void feed(const std::string& name, std::string_view bytes);
    // Waits until the pipe source `name` has read all that was fed and the server has passed it
    // on to the streams recording it: its FIFO is empty, and a request made after that has been
    // answered. Fails the test after a minute.
    void waitUntilTaken(const std::string& name);

    // Runs pactl with `arguments` against this server: its exit status, its output in `output`.
    int pactl(const std::vector<std::string>& arguments, std::string* output = nullptr) const;

    // Stops the server now (the destructor does it otherwise).
    void stop();

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::string savedAddress_;
    bool hadAddress_ = false;
    std::map<std::string, std::filesystem::path> pipes_;
};

}  // namespace kivo::test
