#pragma once
// What every benchmark program shares.

#include "kivo_native.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo::bench {

// The first message of one request at a time: for a method without intermediate events, its
// final message.
namespace detail {
struct Reply {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::string> text;
};
inline Reply& reply() {
    static Reply* kept = new Reply;  // never destroyed: a late callback may still arrive at exit
    return *kept;
}
inline void keepReply(const char* text) {
    auto& r = reply();
    std::lock_guard lock(r.mutex);
    if (!r.text) r.text = text;
    r.arrived.notify_all();
}
}  // namespace detail

inline std::string requestAndWait(const std::string& request) {
    auto& r = detail::reply();
    {
        std::lock_guard lock(r.mutex);
        r.text.reset();
    }
    kivo_native_request(request.c_str(), detail::keepReply);
    std::unique_lock lock(r.mutex);
    r.arrived.wait(lock, [&] { return r.text.has_value(); });
    return *r.text;
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:"), in bytes; -1 when it is missing.
inline double statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) * 1024;
    return -1;
}

// A folder of this run that HOME, the XDG folders and TMPDIR point into, so that whatever the
// platform layer writes goes there. The caller removes it.
inline std::filesystem::path privateHome(std::string_view name) {
    auto home = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "tmp");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    return home;
}

// Runs a command with standard output to /dev/null; seconds taken, or -1 when it failed.
inline double runCommand(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// A loopback server in a child process: `serve` takes the listening socket and never returns.
// Fork it before the library starts any thread; its memory is not this process's.
struct ForkedServer {
    int port = 0;
    pid_t pid = -1;
};

template <class Serve>
ForkedServer forkLoopbackServer(Serve serve) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("loopback server");
        std::exit(1);
    }
    ForkedServer server{ntohs(address.sin_port), ::fork()};
    if (server.pid == 0) serve(listener);
    ::close(listener);
    return server;
}

// Runs the benchmarks the command line selects, then prints the program's goals beside its
// figures. Returns the exit status.
template <class PrintGoals>
int runBenchmarks(int& argc, char** argv, PrintGoals printGoals) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printGoals();
    return 0;
}

}  // namespace kivo::bench
