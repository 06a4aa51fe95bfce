#pragma once
// Runs the kivo-intents tool as a person does, with standard input on /dev/null, and collects
// its exit status and output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kivo::test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The tool's command line and surroundings, made before forking: a child of a process with
// threads (the bus's, the main actor's) may not allocate.
class Invocation {
public:
    explicit Invocation(const std::vector<std::string>& arguments) : strings_{KIVO_INTENTS_TOOL} {
        strings_.insert(strings_.end(), arguments.begin(), arguments.end());
        for (auto& a : strings_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        // The tool's own Info.json names the host, whatever the surroundings say.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("KIVO_BUNDLE_INFO=")) env_.push_back(*e);
        env_.push_back(nullptr);
    }

    [[noreturn]] void exec(const fs::path& folder) {
        // As a terminal starts it: a test run in the background would hand down SIGINT ignored.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execve(argv_[0], argv_.data(), env_.data());
        ::_exit(127);
    }

private:
    std::vector<std::string> strings_;
    std::vector<char*> argv_;
    std::vector<char*> env_;
};

// The tool started with standard input, output and error on /dev/null; its pid.
inline pid_t startQuietly(Invocation& invocation) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) ::dup2(null, fd);
        invocation.exec({});
    }
    return pid;
}

// Whether `status` is that of a program ended by `signal`, or one that exited as interrupted by it.
inline bool endedBy(int status, int signal) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal);
}

inline int exitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the tool with standard input on /dev/null, in `folder` when given.
inline Outcome tool(const std::vector<std::string>& arguments, const fs::path& folder = {}) {
    Invocation invocation(arguments);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        invocation.exec(folder);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome outcome;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&outcome.out, &outcome.err};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, std::size_t(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    outcome.status = exitStatus(pid);
    return outcome;
}

}  // namespace kivo::test
