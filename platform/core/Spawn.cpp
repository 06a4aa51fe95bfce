#include "platform/core/Spawn.h"

#include "platform/core/Thread.h"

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
#include <sys/prctl.h>
#include <sys/socket.h>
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
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

extern char** environ;

// Every program is started by a keeper: a process of ours that is no child of the host's. A starter,
// the caller's child made without an exit signal, makes the keeper and ends at once; the library
// reaps the starter (a host's own waitpid(-1) or waitid(P_ALL) without __WALL passes it by), and
// the keeper, orphaned, is the system's reaper's. So the host's reaper never meets a keeper, nor a
// host that executes another program one that ends after: the kernel would keep a child without
// exit signal for the new image, which cannot collect it. The program, the keeper's child, is
// nobody else's to reap. exec would give the program itself SIGCHLD as its exit signal, which is
// why the library cannot be its parent.
//
// The starter and the keeper share the caller's memory (as vfork's child does, without copying a
// large host) but run beside it: from start to end they run only the functions below marked KEEPER,
// on stacks and a thread area of their own, and call the kernel directly (libc would write the
// calling thread's errno). The keeper talks with the library on a socket that only the library
// holds: it reports first whether the program started (its pid) or why not, then its wait status,
// and reads the library's request to kill the program. No signal is a request: the host's process
// group's signals are the program's, and anyone may send or forge one.

// The program's start on a stack of its own: fn(arg) in the child, whose result is its exit status.
extern "C" long kivo_spawn_clone(unsigned long flags, void* stackTop, int* pidfd, int (*fn)(void*), void* arg);

#if defined(__x86_64__)
asm(R"(
    .text
    .globl kivo_spawn_clone
    .hidden kivo_spawn_clone
    .type kivo_spawn_clone,@function
kivo_spawn_clone:
    endbr64
    andq $-16, %rsi
    subq $16, %rsi
    movq %rcx, 0(%rsi)
    movq %r8, 8(%rsi)
    xorl %r10d, %r10d
    xorl %r8d, %r8d
    movl $56, %eax
    syscall
    testq %rax, %rax
    jz 1f
    ret
1:
    xorl %ebp, %ebp
    popq %rax
    popq %rdi
    call *%rax
    movl %eax, %edi
    movl $60, %eax
    syscall
    hlt
    .size kivo_spawn_clone, .-kivo_spawn_clone
)");
#elif defined(__aarch64__)
asm(R"(
    .text
    .globl kivo_spawn_clone
    .hidden kivo_spawn_clone
    .type kivo_spawn_clone,%function
kivo_spawn_clone:
    hint #34
    and x1, x1, #-16
    stp x3, x4, [x1, #-16]!
    mov x3, xzr
    mov x4, xzr
    mov x8, #220
    svc #0
    cbz x0, 1f
    ret
1:
    ldp x1, x0, [sp], #16
    mov x29, xzr
    mov x30, xzr
    blr x1
    mov x8, #93
    svc #0
    brk #0
    .size kivo_spawn_clone, .-kivo_spawn_clone
)");
#else
#error "Starting programs needs the clone trampoline of this architecture."
#endif

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

#define KEEPER __attribute__((no_sanitize("address", "undefined")))
#define KEEPER_INLINE __attribute__((always_inline, no_sanitize("address", "undefined"))) inline

// A kernel call: its result, or the negated errno.
#if defined(__x86_64__)
KEEPER_INLINE long kernel(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall" : "=a"(result) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8) : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
KEEPER_INLINE long kernel(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    register long x8 asm("x8") = n;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}
#endif

// What the keeper writes on its pipe, one record at a time.
struct Report {
    int kind;
    int value;
};
enum : int { kStarted = 1, kNotStarted = 2, kEnded = 3 };

// What the library sends a keeper to have its program killed.
constexpr char kKillRequest = 'k';

// What the keeper and the program need, made before they exist. They read it through plain
// pointers: a container's functions are the caller's code, built with its sanitizers.
struct Launch {
    const char* const* paths = nullptr;
    std::size_t pathCount = 0;
    char* const* argv = nullptr;
    char** environment = nullptr;
    int devNull = -1;
    int output = -1;
    const int* inherited = nullptr;
    std::size_t inheritedCount = 0;
    bool ownSession = false;
    bool endsWithCaller = false;
    pid_t caller = -1;
    // The keeper's end of the socket.
    int report = -1;
    char* keeperStack = nullptr;
    char* programStack = nullptr;
    // Set by the starter: the caller's pidfd, the keeper's pid (or the negated errno of why there
    // is none) and its pidfd, in the caller's descriptor table.
    int watched = -1;
    long keeperPid = 0;
    int keeperPidfd = -1;
    // Set by the keeper before the program starts.
    pid_t keeper = -1;
    // Written by the program when no exec succeeded.
    int failure = 0;
};

// The kernel's sigaction with SIG_DFL, no flags and an empty mask: all zero, whatever its layout.
const unsigned long kDefaultAction[8] = {};
// The same with SIG_IGN, the handler coming first.
const unsigned long kIgnoreAction[8] = {reinterpret_cast<unsigned long>(SIG_IGN)};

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

KEEPER_INLINE void send(int fd, int kind, int value) {
    Report report;
    report.kind = kind;
    report.value = value;
    // A library gone leaves no one to tell, and no SIGPIPE pending.
    while (kernel(SYS_sendto, fd, reinterpret_cast<long>(&report), sizeof report, MSG_NOSIGNAL, 0) == -EINTR) {
    }
}

KEEPER_INLINE int waitStatus(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    if (info.si_code == CLD_DUMPED) return (info.si_status & 0x7f) | 0x80;
    return info.si_status & 0x7f;
}

// `fd` as `target`, without close-on-exec.
KEEPER_INLINE void place(int fd, int target) {
    if (fd == target) kernel(SYS_fcntl, fd, F_SETFD, 0);
    else kernel(SYS_dup3, fd, target, 0);
}

// The program, in the keeper's memory until it executes: kernel calls only.
KEEPER int startProgram(void* argument) {
    auto* launch = static_cast<Launch*>(argument);
    // A program that should end with us must not outlive its keeper, however that ends.
    if (launch->endsWithCaller) {
        kernel(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        if (kernel(SYS_getppid) != launch->keeper) kernel(SYS_exit, 127);
    }
    if (launch->ownSession) kernel(SYS_setsid);
    // A program that serves only us is not the host's: a signal to the host's process group is
    // not for it, and it ends with us all the same.
    else if (launch->endsWithCaller) {
        kernel(SYS_setpgid, 0, 0);
        // What the host's group was sent before is dropped with the rest: ignoring a signal
        // discards it pending.
        for (long sig = 1; sig < 65; ++sig) {
            kernel(SYS_rt_sigaction, sig, reinterpret_cast<long>(kIgnoreAction), 0, 8);
            kernel(SYS_rt_sigaction, sig, reinterpret_cast<long>(kDefaultAction), 0, 8);
        }
    }
    // Out of the way of the standard numbers first, so that placing one cannot overwrite another.
    long null = kernel(SYS_fcntl, launch->devNull, F_DUPFD, 3);
    long output = launch->output >= 0 ? kernel(SYS_fcntl, launch->output, F_DUPFD, 3) : null;
    // The caller's descriptors stay the caller's, whatever their flags.
    kernel(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
    place(static_cast<int>(null), 0);
    place(static_cast<int>(output), 1);
    place(static_cast<int>(null), 2);
    for (std::size_t i = 0; i < launch->inheritedCount; ++i) kernel(SYS_fcntl, launch->inherited[i], F_SETFD, 0);
    unsigned long none = 0;
    kernel(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
    int failure = ENOENT;
    for (std::size_t i = 0; i < launch->pathCount; ++i) {
        long result = kernel(SYS_execve, reinterpret_cast<long>(launch->paths[i]), reinterpret_cast<long>(launch->argv),
                             reinterpret_cast<long>(launch->environment));
        int error = static_cast<int>(-result);
        // A program found but not runnable tells more than the folders where it is not.
        if (error != ENOENT && error != ENOTDIR) failure = error;
        if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
    }
    launch->failure = failure;
    kernel(SYS_exit, 127);
    return 127;
}

// The keeper: starts the program, reports, waits for it and reports its end. Every signal stays
// blocked from the clone on: the program has its own, and the keeper acts on none.
KEEPER int keep(void* argument) {
    auto* launch = static_cast<Launch*>(argument);
    const int report = launch->report;
    const int watched = launch->watched;
    const bool endsWithCaller = launch->endsWithCaller;
    // The caller's handlers are not the keeper's, nor the program's.
    for (long sig = 1; sig < 65; ++sig)
        kernel(SYS_rt_sigaction, sig, reinterpret_cast<long>(kDefaultAction), 0, 8);
    launch->keeper = static_cast<pid_t>(kernel(SYS_getpid));

    int program = -1;
    long pid = kivo_spawn_clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, launch->programStack, &program,
                                startProgram, launch);
    int failure = pid < 0 ? static_cast<int>(-pid) : launch->failure;
    if (failure == 0 && program < 0) {
        // Started, but not to be waited for without its pidfd: not started.
        kernel(SYS_kill, pid, SIGKILL);
        failure = EMFILE;
    }
    if (failure != 0) {
        if (pid > 0) {
            siginfo_t info;
            while (kernel(SYS_waitid, P_PID, pid, reinterpret_cast<long>(&info), WEXITED | __WALL, 0) == -EINTR) {
            }
        }
        send(report, kNotStarted, failure);
        kernel(SYS_exit, 0);
    }
    // Nothing of the caller's stays open here: a pipe or socket of the host's held by the keeper
    // would never be seen to close.
    int kept[3] = {report, program, watched};
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && kept[j] < kept[j - 1]; --j) {
            int swap = kept[j];
            kept[j] = kept[j - 1];
            kept[j - 1] = swap;
        }
    unsigned int from = 0;
    for (int fd : kept) {
        if (fd < 0) continue;
        if (static_cast<unsigned int>(fd) > from) kernel(SYS_close_range, from, fd - 1, 0);
        from = static_cast<unsigned int>(fd) + 1;
    }
    kernel(SYS_close_range, from, ~0U, 0);
    send(report, kStarted, static_cast<int>(pid));
    // `launch` is gone from here on.

    // The starter saw the caller alive once it was watched.
    bool callerGone = false;
    for (;;) {
        if (callerGone) {
            // A program of the user's goes on without us; one that serves only us ends, and is
            // reaped here rather than by whoever inherits it.
            if (!endsWithCaller) kernel(SYS_exit, 0);
            kernel(SYS_pidfd_send_signal, program, SIGKILL, 0, 0);
            siginfo_t info;
            while (kernel(SYS_waitid, P_PIDFD, program, reinterpret_cast<long>(&info), WEXITED | __WALL, 0) == -EINTR) {
            }
            kernel(SYS_exit, 0);
        }
        pollfd ready[3];
        ready[0].fd = program;
        ready[0].events = POLLIN;
        ready[0].revents = 0;
        ready[1].fd = report;
        ready[1].events = POLLIN;
        ready[1].revents = 0;
        ready[2].fd = watched;
        ready[2].events = POLLIN;
        ready[2].revents = 0;
        if (kernel(SYS_ppoll, reinterpret_cast<long>(ready), 3, 0, 0, 8) < 0) continue;
        if (ready[1].revents) {
            char requests[64];
            long got = kernel(SYS_read, report, reinterpret_cast<long>(requests), sizeof requests);
            if (got > 0) kernel(SYS_pidfd_send_signal, program, SIGKILL, 0, 0);
            // Its end closed in every process that held it: the library's process has ended or
            // executed another program, and its programs go as they would at its end.
            else if (got != -EINTR && got != -EAGAIN) callerGone = true;
        }
        if (ready[2].revents) callerGone = true;
        if (ready[0].revents) {
            siginfo_t info;
            info.si_pid = 0;
            long waited = kernel(SYS_waitid, P_PIDFD, program, reinterpret_cast<long>(&info), WEXITED | WNOHANG | __WALL, 0);
            if (waited == 0 && info.si_pid != 0) {
                send(report, kEnded, waitStatus(info));
                kernel(SYS_exit, 0);
            }
        }
    }
}

// The starter: watches the caller and makes the keeper, whose parent it is only until it ends, an
// instant later. It shares the caller's descriptor table: the keeper's pidfd is the caller's.
KEEPER int startKeeper(void* argument) {
    auto* launch = static_cast<Launch*>(argument);
    long watched = kernel(SYS_pidfd_open, launch->caller, 0);
    // The caller is the starter's parent until it ends: the pidfd is of the caller, not of a
    // process that took its id.
    if (watched >= 0 && kernel(SYS_getppid) != launch->caller) {
        kernel(SYS_close, watched);
        watched = -ESRCH;
    }
    if (watched < 0) {
        launch->keeperPid = watched;
        return 0;
    }
    launch->watched = static_cast<int>(watched);
    // Orphaned as the starter ends, the keeper gets SIGCHLD as its exit signal from the kernel.
    launch->keeperPid = kivo_spawn_clone(CLONE_VM | CLONE_PIDFD, launch->keeperStack, &launch->keeperPidfd, keep, launch);
    // The keeper has its own copy.
    kernel(SYS_close, watched);
    return 0;
}

// The memory of the starter, the keeper and the program until it executes: a guard page, the
// keeper's stack, a guard page, the program's stack, a guard page, the starter's stack, and a
// thread area of their own (code may read the stack protector's canary through it). Never touched
// by the caller while the keeper lives.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kStack = 64 * 1024;
constexpr std::size_t kStarterStack = 16 * 1024;
constexpr std::size_t kThreadArea = 16 * 1024;
constexpr std::size_t kRegion = kPage + kStack + kPage + kStack + kPage + kStarterStack + kThreadArea;

void* mapRegion() {
    void* region = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) return nullptr;
    auto* base = static_cast<char*>(region);
    ::mprotect(base, kPage, PROT_NONE);
    ::mprotect(base + kPage + kStack, kPage, PROT_NONE);
    ::mprotect(base + 2 * kPage + 2 * kStack, kPage, PROT_NONE);
    return region;
}

char* keeperStackTop(void* region) { return static_cast<char*>(region) + kPage + kStack; }
char* programStackTop(void* region) { return static_cast<char*>(region) + 2 * kPage + 2 * kStack; }
char* starterStackTop(void* region) { return static_cast<char*>(region) + 3 * kPage + 2 * kStack + kStarterStack; }
// The thread pointer: a control block whose first word points to itself (as x86-64 expects),
// with room below it for what is addressed below the thread pointer.
void* threadPointer(void* region) {
    auto* block = static_cast<char*>(region) + kRegion - kPage;
    *reinterpret_cast<void**>(block) = block;
    return block;
}

int readReport(int fd, Report& report) {
    for (;;) {
        ssize_t n = ::read(fd, &report, sizeof report);
        if (n == static_cast<ssize_t>(sizeof report)) return 0;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? errno : EPIPE;
    }
}

// Waits for the keeper's first report: whether the program started.
int awaitStart(int pipe, int pidfd, Report& report) {
    for (;;) {
        pollfd ready[2] = {{pipe, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int polled = ::poll(ready, 2, -1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return errno;
        // A keeper that ended before it reported leaves the pipe readable or empty for good.
        if (ready[0].revents) return readReport(pipe, report);
        if (ready[1].revents) {
            pollfd last{pipe, POLLIN, 0};
            if (::poll(&last, 1, 0) == 1) return readReport(pipe, report);
            return EAGAIN;
        }
    }
}

// Reaps the starter, a child of ours (or finds a host waiting with __WALL took it).
void reapNow(int pidfd) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED | __WALL) < 0 && errno == EINTR) {
    }
}

// Waits for the end of a process that is not ours to reap.
void awaitEnd(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
}

// Starts the program through a keeper.
std::optional<Child> start(std::vector<std::string> argv, const SpawnOptions& options, int& failure) {
    if (argv.empty()) {
        failure = ENOENT;
        return std::nullopt;
    }
    auto candidates = candidatesFor(argv[0]);
    std::vector<const char*> paths;
    for (const auto& c : candidates) paths.push_back(c.c_str());
    std::vector<char*> arguments;
    for (auto& a : argv) arguments.push_back(a.data());
    arguments.push_back(nullptr);
    Launch launch;
    launch.paths = paths.data();
    launch.pathCount = paths.size();
    launch.argv = arguments.data();
    launch.environment = environ;
    launch.output = options.output;
    launch.inherited = options.inherited.data();
    launch.inheritedCount = options.inherited.size();
    launch.ownSession = options.session == SpawnSession::own;
    launch.endsWithCaller = options.endsWithCaller;
    launch.caller = ::getpid();
    launch.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (launch.devNull < 0) {
        failure = errno;
        return std::nullopt;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        failure = errno;
        ::close(launch.devNull);
        return std::nullopt;
    }
    launch.report = ends[1];
    void* region = mapRegion();
    if (!region) {
        failure = errno;
        ::close(launch.devNull);
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    launch.keeperStack = keeperStackTop(region);
    launch.programStack = programStackTop(region);
    // No handler of the caller's may run in the starter or the keeper while they share the caller's
    // memory. The calling thread goes on once the starter has ended.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    int starterPidfd = -1;
    pid_t starter = ::clone(startKeeper, starterStackTop(region),
                            CLONE_VM | CLONE_FILES | CLONE_VFORK | CLONE_PIDFD | CLONE_SETTLS, &launch, &starterPidfd,
                            threadPointer(region), nullptr);
    int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (starter > 0) {
        reapNow(starterPidfd);
        ::close(starterPidfd);
        if (launch.keeperPid < 0) cloneError = static_cast<int>(-launch.keeperPid);
    }
    ::close(ends[1]);
    if (starter < 0 || launch.keeperPid < 0) {
        ::munmap(region, kRegion);
        ::close(launch.devNull);
        ::close(ends[0]);
        failure = cloneError;
        return std::nullopt;
    }
    const int pidfd = launch.keeperPidfd;
    Report report{};
    int error = awaitStart(ends[0], pidfd, report);
    ::close(launch.devNull);
    if (error == 0 && report.kind == kStarted) {
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        return Child(report.value, pidfd, ends[0], region);
    }
    // The keeper ends at once after a failed start.
    awaitEnd(pidfd);
    ::munmap(region, kRegion);
    ::close(pidfd);
    ::close(ends[0]);
    failure = error != 0 ? error : report.kind == kNotStarted ? report.value : EPROTO;
    return std::nullopt;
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

Child::Child(pid_t pid, int pidfd, int report, void* region)
    : pid_(pid), pidfd_(pidfd), report_(report), region_(region), owner_(::getpid()) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)),
      report_(std::exchange(other.report_, -1)), region_(std::exchange(other.region_, nullptr)),
      owner_(std::exchange(other.owner_, -1)), reaped_(std::exchange(other.reaped_, false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        report_ = std::exchange(other.report_, -1);
        region_ = std::exchange(other.region_, nullptr);
        owner_ = std::exchange(other.owner_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { close(); }

void Child::close() {
    if (pidfd_ < 0) return;
    // In a process forked from the one that started it, the program and its keeper are the
    // parent's: the copies of their descriptors are all that is the child's.
    const bool ours = owner_ == ::getpid();
    if (!reaped_ && ours) {
        kill();
        waitWithin(std::chrono::milliseconds(-1));
    }
    if (!ours) {
        if (report_ >= 0) ::close(report_);
        if (region_) ::munmap(region_, kRegion);
    }
    ::close(pidfd_);
    pidfd_ = -1;
}

void Child::kill() {
    if (pidfd_ < 0 || reaped_ || report_ < 0 || owner_ != ::getpid()) return;
    ssize_t sent;
    do {
        sent = ::send(report_, &kKillRequest, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A full socket already holds a request; a keeper gone has nothing left to kill.
}

bool Child::reap() {
    if (reaped_ || pidfd_ < 0) return true;
    pollfd ended{pidfd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&ended, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    reaped_ = true;
    Report report{};
    // A keeper that ended without a report was killed (it blocks every signal SIGKILL aside),
    // and a program that ends with us with it.
    if (report_ >= 0 && readReport(report_, report) == 0 && report.kind == kEnded) status_ = report.value;
    if (report_ >= 0) ::close(report_);
    report_ = -1;
    // The keeper, having ended, no longer runs on its stack.
    if (region_) ::munmap(region_, kRegion);
    region_ = nullptr;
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
    return start(argv, options, failure);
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
    startDetachedThread([child = std::move(child)]() mutable { child.waitWithin(std::chrono::milliseconds(-1)); });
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
    options.endsWithCaller = true;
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
