#pragma once
// Starting a desktop program without a shell: its standard streams on /dev/null, the default
// signal dispositions and mask (the caller's blocked signals are not the program's). No process
// the library starts is ever the host's to reap: each program is the child of a keeper of ours
// that is no child of the host's (the system's reaper collects it), which reports its program's
// wait status to the library and kills it when the library asks, on a socket only the library
// holds. A host that executes another program, or ends, leaves no keeper behind.

#include "platform/core/PlatformError.h"
#include "platform/core/Task.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivo::platform {

// Whether the program gets a session of its own, apart from the caller's terminal and its signals.
enum class SpawnSession { callers, own };

struct SpawnOptions {
    SpawnSession session = SpawnSession::callers;
    // The program's standard output, when given; else /dev/null.
    int output = -1;
    // Descriptors the program keeps under their own numbers; every other one of the caller's is
    // closed on exec.
    std::vector<int> inherited;
    // Whether the program ends with the process that started it, as a check that serves only it
    // does (in a process group of its own, apart from the signals the host sends its group);
    // otherwise it goes on without it, as a program the user sees does.
    bool endsWithCaller = false;
};

// A program held by its keeper's pidfd and socket: waited for through them, so that neither the
// host's SIGCHLD disposition nor a process id reused by another program can mislead or misdirect.
class Child {
public:
    Child() = default;
    // The program `pid`, its keeper's pidfd, the pipe of the keeper's reports and the memory it runs
    // in, all the child's own from here on.
    Child(pid_t pid, int pidfd, int report, void* region);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running is killed and waited for; in a process forked from the one that
    // started it, left alone.
    ~Child();

    // The program's own process id.
    pid_t pid() const { return pid_; }
    // Has the keeper kill the program with SIGKILL; nothing once it has ended, nor in a process
    // forked from the one that started it.
    void kill();
    // Waits up to `limit` for its end: true once it has ended.
    bool waitWithin(std::chrono::milliseconds limit);
    // Awaits its end without holding a thread (the pidfd is watched by the caller's executor,
    // which must be an io_context's).
    Awaitable<void> ended();
    // The program's wait status, once ended; none when its keeper was killed before it could tell
    // (a program that ends with us was killed with it).
    std::optional<int> status() const { return status_; }

private:
    // Takes the keeper's report once it has ended; true then.
    bool reap();
    void close();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int report_ = -1;
    void* region_ = nullptr;
    // The process that started it.
    pid_t owner_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;
};

// Starts the program `argv[0]` (looked for on PATH when it holds no "/"): the child, or nothing
// with the errno of the failure in `failure` (ENOENT or EACCES where the program is missing or
// not executable).
std::optional<Child> spawnChild(const std::vector<std::string>& argv, const SpawnOptions& options, int& failure);

// The program, held by its pidfd like any child of ours, or nothing when it could not be started
// (with the reason's errno in `failure` when given). For programs that run on their own: wait for
// it, or hand it to reapLater.
std::optional<Child> spawnQuietly(std::vector<std::string> argv, SpawnSession session = SpawnSession::callers,
                                  int* failure = nullptr);

// Reaps the child once it ends, whenever that is, on a thread of its own; it is never signalled.
// Throws ThreadError when that thread cannot be made: the child is then ended as it is destroyed.
void reapLater(Child child);

// The library's own program `name`: in the folder "KivoNativeBridge" beside the object file that
// holds this code (the library, or a program that links its code), as found when it was loaded.
std::filesystem::path helperProgram(const std::string& name);

// Whether `program` is there to run: 0, or the errno (ENOENT, EACCES) of why not.
int programMissing(const std::filesystem::path& program);

// The error for a program of the library's own that cannot run (`error` its errno, or 0 when it
// began but ended before it could do anything), after a warning in the journal naming it: the
// installation is broken, which says nothing about the user's data.
PlatformError brokenInstallation(const std::filesystem::path& program, int error);

// A program of the library's own, started with its standard output on a pipe; it ends with the
// process that started it.
struct Helper {
    Child child;
    // The pipe's reading end, close-on-exec; the caller closes it.
    int output = -1;
};
// Starts `program` with `arguments`, keeping the `inherited` descriptors. Throws
// brokenInstallation when the program is missing or cannot run, and the POSIX error worded
// `context` when the machine cannot start it (out of processes or descriptors).
Helper startHelper(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::vector<int>& inherited, const std::string& context);

// A warning in the journal, under the process's name; a journal out of reach loses it.
void warnInJournal(const std::string& message);

}  // namespace kivo::platform
