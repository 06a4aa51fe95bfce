/*
 * Runs a private pulseaudio daemon for one fixture, with runtime and home folders of its own under
 * a fresh /tmp folder, and points PULSE_SERVER at its native socket until the fixture ends. Every
 * command to the daemon goes through `pactl`, which spawns pactl with that address and returns its
 * exit status; the constructor polls `pactl info` until the daemon answers. Pipe sources loaded by
 * `addPipeSource` are remembered by name so that `feed` and `waitUntilTaken` can find their FIFOs.
 * Failures are reported as gtest failures, and the destructor stops the daemon, restores
 * PULSE_SERVER and removes the folder.
 */
#include "tests/support/PulseServer.h"

#include "platform/files/FileMove.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process's environment, which environmentWith copies entry by entry.
extern char** environ;

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

// Our environment with `overrides` (an empty value removes the variable).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // The name is the text before the first '='; an entry named in `overrides` is dropped here
        // and, unless its value is empty, added again below, so {"DISPLAY", ""} removes DISPLAY
        // entirely.
        const std::string name(text.substr(0, text.find('=')));
        if (!overrides.count(name)) result.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        if (!value.empty()) result.push_back(name + "=" + value);
    return result;
}

// Starts `arguments` (looked up on PATH) with `environment`, its standard output and error going
// to `outputFd` (or our own when -1). The process id, or -1.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int outputFd) {
    std::vector<char*> argv;
    // posix_spawnp takes non-const char pointers; the strings stay alive in `arguments` until the
    // call returns.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input is /dev/null, so it never reads the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    }
    pid_t pid = -1;
    // posix_spawnp returns an error number rather than setting errno, and pid is only meaningful
    // when it returns 0.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

PulseServer::PulseServer() {
    // A short folder under /tmp: the socket's path must fit a socket address.
    char folder[] = "/tmp/kivo-pulse-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure folder_ stays empty, which the destructor
    // checks before removing anything.
    if (!::mkdtemp(folder)) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    folder_ = folder;
    fs::create_directory(folder_ / "run");
    fs::create_directory(folder_ / "home");
    // The runtime folder, where the socket is made, is limited to its owner (mode 0700).
    fs::permissions(folder_ / "run", fs::perms::owner_all);

    // Saved before being overwritten so the destructor can put it back, or unset it if there was
    // none.
    const char* old = std::getenv("PULSE_SERVER");
    hadAddress_ = old != nullptr;
    if (old) savedAddress_ = old;
    ::setenv("PULSE_SERVER", address().c_str(), 1);

    // No bus: a server on a shared session bus would find the bus name of another test's server
    // taken and quit.
    const std::string noBus = "unix:path=" + (folder_ / "no-bus").string();
    const auto environment = environmentWith({{"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                                              {"HOME", (folder_ / "home").string()},
                                              {"DBUS_SESSION_BUS_ADDRESS", noBus},
                                              {"DBUS_SYSTEM_BUS_ADDRESS", noBus},
                                              {"DISPLAY", ""},
                                              {"PULSE_SERVER", ""}});
    // O_CLOEXEC applies only to our descriptor; the copies that spawn makes onto 1 and 2 do not
    // carry it, so the daemon keeps writing to the log.
    platform::files::Fd log(::open((folder_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Anonymous clients: the code under test runs with a home of its own, without the cookie.
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--realtime=no", "--high-priority=no", "--log-target=stderr",
                  "-L", "module-native-protocol-unix auth-anonymous=1"},
                 environment, log.fd);
    if (pid_ < 0) {
        ADD_FAILURE() << "pulseaudio could not be started";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // pactl exits with 0 only once the daemon answers on the socket named by address().
    while (pactl({"info"}) != 0) {
        int status = 0;
        // The daemon has exited and is reaped here, so pid_ is cleared and stop() does nothing
        // later.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "pulseaudio ended at start; its log is " << folder_ / "server.log";
            return;
        }
        // On timeout the daemon is left with pid_ set, so the destructor still stops it.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "pulseaudio did not answer";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PulseServer::~PulseServer() {
    // Stopped before PULSE_SERVER is restored and before its folder, socket included, is removed.
    stop();
    if (hadAddress_) ::setenv("PULSE_SERVER", savedAddress_.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

// The socket pulseaudio makes under XDG_RUNTIME_DIR; for the folder /tmp/kivo-pulse-abc123 this is
// "unix:/tmp/kivo-pulse-abc123/run/pulse/native".
std::string PulseServer::address() const { return "unix:" + (folder_ / "run" / "pulse" / "native").string(); }

void PulseServer::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // SIGTERM first, polling every 10 ms; only after `patience` without an exit is the daemon
    // killed and waited for.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

int PulseServer::pactl(const std::vector<std::string>& arguments, std::string* output) const {
    int pipe[2];
    // Both ends are close-on-exec, so pactl holds only the write end duplicated onto its output;
    // an inherited read or write copy would keep EOF from coming.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawn(command, environmentWith({{"PULSE_SERVER", address()}}), pipe[1]);
    ::close(pipe[1]);
    std::string text;
    char chunk[4096];
    // Reading everything before waitpid keeps pactl from blocking on a full pipe when its output
    // is large.
    for (ssize_t got; (got = ::read(pipe[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(chunk, std::size_t(got));
    }
    ::close(pipe[0]);
    if (output) *output = text;
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status of pactl, or -1 when it was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PulseServer::addPipeSource(const std::string& name, int rate, int channels) {
    // The FIFO lies in the fixture's folder under the source's name, e.g. "mic" gives mic.fifo.
    const fs::path fifo = folder_ / (name + ".fifo");
    std::string output;
    // The module makes the FIFO itself.
    ASSERT_EQ(pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo.string(), "format=s16le",
                     "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)},
                    &output),
              0)
        << output;
    // Recorded only after the load succeeded, since a failed ASSERT_EQ returns from this function
    // first.
    pipes_[name] = fifo;
}

void PulseServer::addNullSink(const std::string& name) {
    std::string output;
    ASSERT_EQ(pactl({"load-module", "module-null-sink", "sink_name=" + name}, &output), 0) << output;
}

void PulseServer::feed(const std::string& name, std::string_view bytes) {
    auto pipe = pipes_.find(name);
    // A failed ASSERT returns from this void function, so an unknown name writes nothing.
    ASSERT_NE(pipe, pipes_.end()) << "no pipe source " << name;
    // The module holds the FIFO open for reading and writing: opening it does not wait.
    platform::files::Fd fifo(::open(pipe->second.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fifo.fd, 0) << std::strerror(errno);
    ASSERT_EQ(platform::files::writeAll(fifo.fd, bytes), 0);
}

void PulseServer::waitUntilTaken(const std::string& name) {
    auto pipe = pipes_.find(name);
    ASSERT_NE(pipe, pipes_.end()) << "no pipe source " << name;
    // FIONREAD on this descriptor reports how many bytes of the FIFO the source has not read yet.
    platform::files::Fd fifo(::open(pipe->second.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(fifo.fd, 0) << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Polls every millisecond until the FIFO is empty, failing once `patience` has passed.
    for (int unread = 1;;) {
        ASSERT_EQ(::ioctl(fifo.fd, FIONREAD, &unread), 0) << std::strerror(errno);
        if (unread == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << unread << " bytes still in the FIFO";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The source posts what it read before it reads again; the server's main loop hands it to the
    // streams before it gets to a request that came in later.
    std::string output;
    // A round trip to the server after the FIFO empties, so the data read has reached the streams
    // by the time this returns.
    ASSERT_EQ(pactl({"info"}, &output), 0) << output;
}

}  // namespace kivo::test
