#include "platform/core/Spawn.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <thread>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

// What the child needs, made before it exists: between the clone and the exec it shares the
// caller's memory and may call nothing but the kernel.
struct Launch {
    std::vector<std::string> candidates;
    std::vector<const char*> paths;
    std::vector<char*> argv;
    char** environment = nullptr;
    int devNull = -1;
    int output = -1;
    const std::vector<int>* inherited = nullptr;
    bool ownSession = false;
    // Written by the child when no exec succeeded.
    int failure = 0;
};

// Where `name` may be: itself when it names a path, else each folder of PATH.
std::vector<std::string> candidatesFor(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    for (std::size_t start = 0; start <= folders.size();) {
        auto end = std::min(folders.find(':', start), folders.size());
        std::string folder = folders.substr(start, end - start);
        out.push_back((folder.empty() ? std::string(".") : folder) + "/" + name);
        start = end + 1;
    }
    return out;
}

// The kernel's sigaction with SIG_DFL, no flags and an empty mask: all zero, whatever its layout.
struct DefaultAction {
    unsigned long words[8] = {};
};

// Runs in the child, on a stack of its own, in the caller's memory: kernel calls only.
__attribute__((no_sanitize("address", "undefined"))) int startInChild(void* argument) {
    auto* launch = static_cast<Launch*>(argument);
    // Every handler back to the default: an ignored signal would stay ignored in the program.
    DefaultAction action;
    for (long sig = 1; sig < 65; ++sig) ::syscall(SYS_rt_sigaction, sig, &action, nullptr, 8);
    if (launch->ownSession) ::syscall(SYS_setsid);
    // The caller's descriptors stay the caller's, whatever their flags.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::syscall(SYS_dup2, launch->devNull, 0);
    ::syscall(SYS_dup2, launch->output >= 0 ? launch->output : launch->devNull, 1);
    ::syscall(SYS_dup2, launch->devNull, 2);
    for (int fd : *launch->inherited) ::syscall(SYS_fcntl, fd, F_SETFD, 0);
    unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    int failure = ENOENT;
    for (const char* path : launch->paths) {
        long result = ::syscall(SYS_execve, path, launch->argv.data(), launch->environment);
        int error = result < 0 ? errno : ENOEXEC;
        // A program found but not runnable tells more than the folders where it is not.
        if (error != ENOENT && error != ENOTDIR) failure = error;
        if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
    }
    launch->failure = failure;
    ::syscall(SYS_exit, 127);
    return 127;
}

// Starts the program with no exit signal, so that a host's own reaper, waiting for any child,
// passes it by: its pid and pidfd.
bool start(std::vector<std::string> argv, const SpawnOptions& options, pid_t& pid, int& pidfd, int& failure) {
    if (argv.empty()) {
        failure = ENOENT;
        return false;
    }
    Launch launch;
    launch.candidates = candidatesFor(argv[0]);
    for (const auto& c : launch.candidates) launch.paths.push_back(c.c_str());
    for (auto& a : argv) launch.argv.push_back(a.data());
    launch.argv.push_back(nullptr);
    launch.environment = environ;
    launch.output = options.output;
    launch.inherited = &options.inherited;
    launch.ownSession = options.session == SpawnSession::own;
    launch.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (launch.devNull < 0) {
        failure = errno;
        return false;
    }
    constexpr std::size_t kStack = 64 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        failure = errno;
        ::close(launch.devNull);
        return false;
    }
    // No handler of the caller's may run in the child while it shares the caller's memory.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pidfd = -1;
    // The caller sleeps until the child has exec'd or ended.
    pid = ::clone(startInChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD,
                  &launch, &pidfd);
    int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::munmap(stack, kStack);
    ::close(launch.devNull);
    if (pid < 0) {
        failure = cloneError;
        return false;
    }
    if (launch.failure != 0) {
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED | __WALL) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        failure = launch.failure;
        return false;
    }
    return true;
}

// The folder of the object file that holds this code, resolved while it is loaded: its load name
// may be relative to the folder the host was in then.
fs::path codeFolderNow() {
    Dl_info info{};
    link_map* map = nullptr;
    static const int here = 0;
    fs::path code;
    std::error_code error;
    if (::dladdr1(&here, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && map && map->l_name &&
        *map->l_name)
        code = fs::canonical(map->l_name, error);
    if (code.empty() || error) code = fs::read_symlink("/proc/self/exe", error);
    return code.parent_path();
}

const fs::path& codeFolder() {
    static const fs::path folder = codeFolderNow();
    return folder;
}

// Resolved when the object is loaded, before its host can change folder.
[[maybe_unused]] const bool kCodeFolderResolved = !codeFolder().empty();

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { close(); }

void Child::close() {
    if (pidfd_ < 0) return;
    if (!reaped_) {
        kill();
        waitWithin(std::chrono::milliseconds(-1));
    }
    ::close(pidfd_);
    pidfd_ = -1;
}

void Child::kill() {
    if (pidfd_ >= 0 && !reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

bool Child::reap() {
    if (reaped_ || pidfd_ < 0) return true;
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED | WNOHANG | __WALL);
    } while (result < 0 && errno == EINTR);
    // ECHILD: the kernel reaped it already, as it does for a host that ignores SIGCHLD.
    if (result < 0) {
        reaped_ = errno == ECHILD;
        return reaped_;
    }
    if (info.si_pid == 0) return false;
    reaped_ = true;
    if (info.si_code == CLD_EXITED) status_ = W_EXITCODE(info.si_status, 0);
    else status_ = info.si_status;
    return true;
}

bool Child::waitWithin(std::chrono::milliseconds limit) {
    if (reaped_ || pidfd_ < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd ended{pidfd_, POLLIN, 0};
        int timeout = -1;
        if (limit.count() >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        int ready = ::poll(&ended, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        return reap();
    }
}

Awaitable<void> Child::ended() {
    if (reaped_ || pidfd_ < 0) co_return;
    auto executor = co_await boost::asio::this_coro::executor;
    int watched = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
    boost::asio::posix::stream_descriptor descriptor(executor, watched);
    while (!reap()) {
        // A named local, not a temporary of the co_await expression: g++ 12 destroys those twice.
        auto waiting = descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
        co_await std::move(waiting);
    }
}

std::optional<Child> spawnChild(const std::vector<std::string>& argv, const SpawnOptions& options, int& failure) {
    pid_t pid = -1;
    int pidfd = -1;
    if (!start(argv, options, pid, pidfd, failure)) return std::nullopt;
    return Child(pid, pidfd);
}

std::optional<Child> spawnQuietly(std::vector<std::string> argv, SpawnSession session, int* failure) {
    SpawnOptions options;
    options.session = session;
    int error = 0;
    auto child = spawnChild(argv, options, error);
    if (!child && failure) *failure = error;
    return child;
}

void reapLater(Child child) {
    std::thread([child = std::move(child)]() mutable { child.waitWithin(std::chrono::milliseconds(-1)); }).detach();
}

fs::path helperProgram(const std::string& name) { return codeFolder() / "KivoNativeBridge" / name; }

int programMissing(const fs::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EACCES;
    return ::access(program.c_str(), X_OK) == 0 ? 0 : errno;
}

PlatformError brokenInstallation(const fs::path& program, int error) {
    std::string description = "The installation is broken: the program " + program.string();
    if (error == ENOENT || error == ENOTDIR) description += " is missing.";
    else if (error != 0) description += " cannot be run (" + std::string(std::strerror(error)) + ").";
    else description += " ended before it began its work.";
    warnInJournal(description);
    return PlatformError("KivoInstallation", error, description);
}

Helper startHelper(const fs::path& program, const std::vector<std::string>& arguments, const std::vector<int>& inherited,
                   const std::string& context) {
    if (int missing = programMissing(program)) throw brokenInstallation(program, missing);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw PlatformError::posix(errno, context);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnOptions options;
    options.output = ends[1];
    options.inherited = inherited;
    int failure = 0;
    auto child = spawnChild(argv, options, failure);
    ::close(ends[1]);
    if (!child) {
        ::close(ends[0]);
        if (failure == ENOENT || failure == ENOTDIR || failure == EACCES || failure == ENOEXEC)
            throw brokenInstallation(program, failure);
        throw PlatformError::posix(failure, context);
    }
    return Helper{std::move(*child), ends[0]};
}

void warnInJournal(const std::string& message) {
    const char* process = program_invocation_short_name;
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", LOG_WARNING, "SYSLOG_IDENTIFIER=%s",
                    process && *process ? process : "kivo", nullptr);
}

}  // namespace kivo::platform
