// A host that reaps every child it hears of, as many hosts' own process code does: a SIGCHLD
// handler that collects whatever waitpid(-1, WNOHANG) gives. Each kind of program the library
// starts runs under it; none may be taken from the library, whose every answer, an opener's
// failure included, still comes from the program's own end.

#include "tests/recognition/RecognitionSupport.h"
#include "tests/support/CheckPrograms.h"
#include "tests/support/Files.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TestEnvironment.h"

#include "platform/calendar/ParseCheck.h"
#include "platform/core/Spawn.h"
#include "platform/desktop/HostLauncher.h"
#include "platform/files/FileManager.h"
#include "platform/notifications/DesktopNotifications.h"
#include "platform/speech/ModelCatalogue.h"
#include "platform/speech/ModelCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMostReaped = 256;
std::atomic<int> reapedCount{0};
pid_t reapedPids[kMostReaped];

void reapEveryChild(int) {
    const int saved = errno;
    for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
        int at = reapedCount.fetch_add(1);
        if (at < kMostReaped) reapedPids[at] = pid;
    }
    errno = saved;
}

std::vector<pid_t> reaped() {
    std::vector<pid_t> pids;
    for (int i = 0; i < std::min(reapedCount.load(), kMostReaped); ++i) pids.push_back(reapedPids[i]);
    return pids;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

platform::SpawnOptions tied() {
    platform::SpawnOptions options;
    options.endsWithCaller = true;
    return options;
}

bool running(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

class ReapingHost : public ::testing::Test {
protected:
    void SetUp() override {
        reapedCount = 0;
        struct sigaction reaper {};
        reaper.sa_handler = reapEveryChild;
        reaper.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ASSERT_EQ(::sigaction(SIGCHLD, &reaper, &saved_), 0);
        // The reaper works: a child of the host's own is collected by it.
        pid_t own = ::fork();
        ASSERT_GE(own, 0);
        if (own == 0) ::_exit(0);
        ASSERT_TRUE(within(60s, [&] { return reaped() == std::vector<pid_t>{own}; }));
        own_ = own;
    }
    void TearDown() override { ::sigaction(SIGCHLD, &saved_, nullptr); }

    // A program first on PATH that writes its process id to `record` and exits with `status`.
    fs::path standIn(const std::string& name, int status) {
        auto folder = home.root() / "bin";
        fs::create_directories(folder);
        auto record = home.root() / (name + ".ran");
        test::writeFile(folder / name, "#!/bin/sh\necho $$ > '" + record.string() + ".part'\nmv '" + record.string() +
                                           ".part' '" + record.string() + "'\nexit " + std::to_string(status) + "\n");
        fs::permissions(folder / name, fs::perms::owner_all);
        return record;
    }
    // The process id a stand-in wrote, once it has run.
    pid_t ranAs(const fs::path& record) {
        if (!within(60s, [&] { return fs::exists(record); })) return -1;
        return static_cast<pid_t>(std::stol(test::readFile(record)));
    }

    test::TemporaryHome home;
    test::ScopedVariable path{"PATH", (home.root() / "bin").string() + ":" + std::getenv("PATH")};
    // No file manager on a bus: folders are shown by the opener.
    test::ScopedVariable bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-bus"};
    pid_t own_ = -1;

private:
    struct sigaction saved_ {};
};

TEST_F(ReapingHost, NoProgramOfTheLibraryIsTakenAndEachEndIsKnown) {
    // Each end as the program ended: an exit status or the signal.
    struct Case {
        const char* script;
        bool exited;
        int code;
    } ends[] = {{"exit 0", true, 0}, {"exit 3", true, 3}, {"kill -TERM $$", false, SIGTERM}};
    for (auto& c : ends) {
        SCOPED_TRACE(c.script);
        int failure = 0;
        auto child = platform::spawnChild({"/bin/sh", "-c", c.script}, {}, failure);
        ASSERT_TRUE(child) << failure;
        ASSERT_TRUE(child->waitWithin(60s));
        auto status = child->status();
        EXPECT_TRUE(status);
        if (!status) continue;
        if (c.exited) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.code) << *status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.code) << *status;
        }
    }
    // A program killed by the library ends by its signal, and is not left to anyone else.
    {
        int failure = 0;
        auto child = platform::spawnChild({"/bin/sh", "-c", "exec sleep 600"}, tied(), failure);
        ASSERT_TRUE(child);
        const pid_t program = child->pid();
        child->kill();
        ASSERT_TRUE(child->waitWithin(60s));
        auto status = child->status();
        EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
        EXPECT_FALSE(running(program));
    }

    // The opener: a failing one is a failure, a succeeding one shows the folder.
    {
        auto manager = platform::makeDesktopFileManager();
        standIn("xdg-open", 4);
        EXPECT_FALSE(manager->showFolder(home.root()));
        standIn("xdg-open", 0);
        EXPECT_TRUE(manager->showFolder(home.root()));
    }

    // The checks of calendar files and of a speech model.
    test::expectEachCheckAnswers("reaped@example.org");

    // Programs that run on their own: the host application, the desktop's notification settings.
    auto launched = platform::host_launcher::launchDetached({"/bin/sh", "-c", "exit 0"});
    auto settings = standIn("gnome-control-center", 0);
    {
        test::ScopedVariable desktop("XDG_CURRENT_DESKTOP", "GNOME");
        platform::DesktopNotificationOptions options;
        options.database = home.root() / "Notifications.sqlite";
        options.timers = false;
        platform::makeDesktopUserNotificationCenter(options)->openSettings();
    }
    const pid_t settingsProgram = ranAs(settings);
    ASSERT_GT(settingsProgram, 0);
    // Each is reaped once it has ended, by the library.
    EXPECT_TRUE(within(60s, [&] { return !running(launched) && !running(settingsProgram); }));

    EXPECT_EQ(reaped(), std::vector<pid_t>{own_});
}

bool ended(pid_t pid) { return test::processEnded(pid); }

// The parent of a process that is running, or 0.
pid_t parentOf(pid_t pid) {
    auto stat = test::processStat(pid);
    return stat ? stat->parent : 0;
}

// A host killed while its programs run: a program that serves only the library ends with it, one
// of the user's goes on, and no keeper stays behind.
TEST(KilledHost, LeavesOnlyTheUsersProgramsBehind) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::close(ends[0]);
        int failure = 0;
        auto check = platform::spawnChild({"/bin/sh", "-c", "exec sleep 600"}, tied(), failure);
        auto users = platform::spawnChild({"/bin/sh", "-c", "exec sleep 600"}, {}, failure);
        if (!check || !users) ::_exit(1);
        pid_t pids[2] = {check->pid(), users->pid()};
        if (::write(ends[1], pids, sizeof pids) != static_cast<ssize_t>(sizeof pids)) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ends[1]);
    pid_t pids[2] = {-1, -1};
    ASSERT_EQ(::read(ends[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
    ::close(ends[0]);
    const pid_t check = pids[0], users = pids[1];
    const pid_t checkKeeper = parentOf(check), usersKeeper = parentOf(users);
    EXPECT_NE(checkKeeper, host);
    EXPECT_NE(usersKeeper, host);
    // Nor is a keeper the host's child, which it would keep as a zombie.
    EXPECT_NE(parentOf(checkKeeper), host);

    ::kill(host, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    EXPECT_TRUE(within(60s, [&] { return ended(check) && ended(checkKeeper) && ended(usersKeeper); }));
    EXPECT_FALSE(ended(users));
    ::kill(users, SIGKILL);
}

// A host that made itself a child subreaper receives the keepers once they are orphaned, and its
// reaper collects them: each program's end is still the library's to know.
TEST(SubreaperHost, CollectsTheKeepersAndTakesNothingFromTheLibrary) {
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        reapedCount = 0;
        struct sigaction reaper {};
        reaper.sa_handler = reapEveryChild;
        reaper.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ::sigaction(SIGCHLD, &reaper, nullptr);
        for (int code : {0, 3}) {
            int failure = 0;
            auto child = platform::spawnChild({"/bin/sh", "-c", "exit " + std::to_string(code)}, {}, failure);
            if (!child || !child->waitWithin(60s)) ::_exit(10);
            auto status = child->status();
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != code) ::_exit(11);
        }
        ::_exit(within(60s, [] { return reapedCount >= 2; }) ? 0 : 12);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    // 11: an end misread; 12: the keepers did not come to the host.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A host that executes another program while programs of the library's run: the check ends, the
// user's program goes on, and the new image is left no process of ours, running or ended.
TEST(ExecutingHost, IsLeftNoProcessOfTheLibrary) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::close(ends[0]);
        int failure = 0;
        auto check = platform::spawnChild({"/bin/sh", "-c", "exec sleep 600"}, tied(), failure);
        auto users = platform::spawnChild({"/bin/sh", "-c", "exec sleep 600"}, {}, failure);
        if (!check || !users) ::_exit(1);
        pid_t pids[4] = {check->pid(), users->pid(), parentOf(check->pid()), parentOf(users->pid())};
        if (::write(ends[1], pids, sizeof pids) != static_cast<ssize_t>(sizeof pids)) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(1);
    }
    ::close(ends[1]);
    pid_t pids[4] = {-1, -1, -1, -1};
    ASSERT_EQ(::read(ends[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
    // The pipe closes as the host executes the new image.
    char more;
    EXPECT_EQ(::read(ends[0], &more, 1), 0);
    ::close(ends[0]);
    const pid_t check = pids[0], users = pids[1], checkKeeper = pids[2], usersKeeper = pids[3];
    EXPECT_TRUE(within(60s, [&] { return ended(check) && ended(checkKeeper) && ended(usersKeeper); }));
    EXPECT_FALSE(ended(users));
    const auto task = "/proc/" + std::to_string(host) + "/task/" + std::to_string(host);
    EXPECT_EQ(test::readFile(task + "/comm"), "sleep\n");
    EXPECT_EQ(test::readFile(task + "/children"), "");
    ::kill(host, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(host, &status, 0), host);
    ::kill(users, SIGKILL);
}

// Only the library's request kills a program: not a signal another process left pending at the
// keeper when the request comes, nor one forged in the host's name, nor a request from a process
// the host forked, which holds a copy of the library.
TEST(KeeperRequests, OnlyTheLibrarysRequestKillsTheProgram) {
    test::TemporaryHome home;
    const auto quit = home.root() / "quit";
    const std::string program = "trap '' USR1; until [ -e '" + quit.string() + "' ]; do sleep 0.05; done; exit 7";
    enum From { anotherPending, forged, forkedHost };
    // What another process sends: SIGUSR1 to `keeper`, plainly or in the name of its parent, the
    // host; or, forked from the host, the library's own request.
    auto sendFrom = [](From from, pid_t keeper, platform::Child& child) {
        pid_t sender = ::fork();
        if (sender == 0) {
            if (from == anotherPending) ::_exit(::kill(keeper, SIGUSR1) == 0 ? 0 : 1);
            if (from == forkedHost) {
                child.kill();
                child = platform::Child();
                ::_exit(0);
            }
            siginfo_t info{};
            info.si_signo = SIGUSR1;
            info.si_code = SI_QUEUE;
            info.si_pid = ::getppid();
            info.si_uid = ::getuid();
            ::_exit(::syscall(SYS_rt_sigqueueinfo, keeper, SIGUSR1, &info) == 0 ? 0 : 1);
        }
        int status = -1;
        return sender > 0 && ::waitpid(sender, &status, 0) == sender && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    auto inState = [](pid_t pid, char state) {
        return within(60s, [&] {
            auto stat = test::processStat(pid);
            return stat && stat->state == state;
        });
    };
    for (From from : {anotherPending, forged, forkedHost}) {
        SCOPED_TRACE(from == anotherPending ? "another's signal pending" : from == forged ? "forged" : "forked host");
        std::error_code ignored;
        fs::remove(quit, ignored);
        int failure = 0;
        auto child = platform::spawnChild({"/bin/sh", "-c", program}, tied(), failure);
        ASSERT_TRUE(child) << failure;
        const pid_t keeper = parentOf(child->pid());
        ASSERT_GT(keeper, 0);
        // Stopped, the keeper reads nothing until everything is there to read.
        ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
        ASSERT_TRUE(inState(keeper, 'T'));
        ASSERT_TRUE(sendFrom(from, keeper, *child));
        if (from == anotherPending) child->kill();
        ASSERT_EQ(::kill(keeper, SIGCONT), 0);
        if (from != anotherPending) {
            // Waiting again, it has taken what there was.
            ASSERT_TRUE(inState(keeper, 'S'));
            test::writeFile(quit, "");
        }
        if (!child->waitWithin(60s)) {
            ADD_FAILURE() << "the program did not end";
            continue;
        }
        auto status = child->status();
        ASSERT_TRUE(status);
        if (from == anotherPending) EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
        else EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
    }
}

volatile sig_atomic_t hostSignals = 0;
void countHostSignal(int) { hostSignals = hostSignals + 1; }

// A host that sends SIGUSR1 to its own process group, handling it or ignoring it, while a program
// of the user's that ignores it runs and while a calendar check runs: the signals are the
// program's, which goes on, and the check answers as it would without them.
class GroupSignallingHost : public ::testing::TestWithParam<bool> {};

TEST_P(GroupSignallingHost, LeavesItsSignalsToThePrograms) {
    const bool handled = GetParam();
    test::TemporaryHome home;
    const auto quit = home.root() / "quit";
    const auto ran = home.root() / "ran";
    const std::string users = "trap '' USR1; : > '" + ran.string() + "'; until [ -e '" + quit.string() +
                              "' ]; do sleep 0.05; done; exit 7";
    const std::string event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\n"
                              "UID:group-" + std::to_string(handled) + "-" + std::to_string(::getpid()) +
                              "@example.org\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T140000Z\r\n"
                              "END:VEVENT\r\nEND:VCALENDAR\r\n";
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::setpgid(0, 0);
        struct sigaction action {};
        action.sa_handler = handled ? countHostSignal : SIG_IGN;
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &action, nullptr);
        int failure = 0;
        auto program = platform::spawnChild({"/bin/sh", "-c", users}, {}, failure);
        if (!program) ::_exit(10);
        // A run that fails still lets the program end.
        auto fail = [&](int code) {
            test::writeFile(quit, "");
            program->waitWithin(60s);
            ::_exit(code);
        };
        if (!within(60s, [&] { return fs::exists(ran); })) fail(11);
        std::atomic<bool> checking{true};
        std::thread signals([&] {
            while (checking) {
                ::killpg(0, SIGUSR1);
                std::this_thread::sleep_for(1ms);
            }
        });
        platform::calendar::ParseCheck calendars(platform::helperProgram("kivo-calendar-check"));
        std::vector<std::optional<bool>> answers;
        try {
            answers = calendars.parses({event, "not a calendar"});
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        checking = false;
        signals.join();
        if (answers != std::vector<std::optional<bool>>{true, false}) fail(12);
        test::writeFile(quit, "");
        if (!program->waitWithin(60s)) ::_exit(13);
        auto status = program->status();
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 7) ::_exit(14);
        ::_exit(handled && hostSignals == 0 ? 15 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    // 12: the check did not answer; 14: the program did not end of its own accord.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Host, GroupSignallingHost, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Handling" : "Ignoring"); });

}  // namespace
}  // namespace kivo
