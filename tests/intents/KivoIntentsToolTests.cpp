// The kivo-intents tool, run as a person runs it: against stand-in intents published on a
// private session bus, and, with no one holding the name, against a stand-in host that the
// tool starts from its desktop file.

#include "platform/core/MainActor.h"
#include "platform/dbus/Services.h"
#include "tests/intents/ToolRun.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/StandInIntents.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <systemd/sd-bus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace kivo::test {
namespace {

namespace fs = std::filesystem;


boost::json::value json(const std::string& text) { return boost::json::parse(text); }

// The stand-in intents, published by this process on a private bus.
class ToolAgainstIntents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        services = platform::makeDbusServices();
        onMain([&] {
            services->setIntentProvider(&provider);
            services->updateDynamicServices();
        });
        ASSERT_TRUE(services->busName());
    }
    void TearDown() override {
        services.reset();
        drainMain();
    }

    PrivateSessionBus bus;
    StandInIntents provider;
    std::shared_ptr<platform::Services> services;
};

TEST_F(ToolAgainstIntents, RunPrintsTheDialogOrTheWholeAnswer) {
    auto plain = tool({"run", "KivoIntent", "--title", "Buy milk"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "Caught “Buy milk”.\n");

    // Files are absolute paths, each with the name and type that follow it.
    TemporaryHome home;
    auto folder = home.root() / "work";
    fs::create_directories(folder);
    auto full = tool({"run", "KivoIntent", "--json", "--title", "t", "--when", "2026-12-10T05:30:00Z", "--attachments",
                      "/tmp/a.txt", "--attachments-type", "text/plain", "--attachments", "sub/../rel.txt",
                      "--attachments-name", "R.txt"},
                     folder);
    EXPECT_EQ(full.status, 0) << full.err;
    boost::json::object value{
        {"title", "t"},
        {"when", "2026-12-10T05:30:00Z"},
        {"attachments", boost::json::array{boost::json::object{{"path", "/tmp/a.txt"}, {"contentType", "text/plain"}},
                                           boost::json::object{{"path", (folder / "rel.txt").string()},
                                                               {"name", "R.txt"}}}}};
    EXPECT_EQ(json(full.out), (boost::json::object{{"dialog", "Caught “t”."}, {"value", value}}));

    // No dialog, nothing to print.
    auto silent = tool({"run", "NewKivoIntent"});
    EXPECT_EQ(silent.status, 0) << silent.err;
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(tool({"run", "NewKivoIntent", "--json"}).out, "{\"dialog\":null,\"value\":null}\n");
}

TEST_F(ToolAgainstIntents, ListsIntentsShortcutsAndChoices) {
    auto list = tool({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("KivoIntent — Kivo\n  Capture anything.\n  --title text  Title, required\n"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("  --destination entity (Destination)  Destination, choices: kivo-intents options "
                            "KivoIntent destination [--app VALUE]\n"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("NewKivoIntent — New Kivo (opens the window)\n"), std::string::npos) << list.out;
    EXPECT_EQ(json(tool({"--json", "list"}).out).as_array().size(), 5u);

    auto shortcuts = tool({"shortcuts"});
    EXPECT_EQ(shortcuts.status, 0) << shortcuts.err;
    EXPECT_EQ(shortcuts.out,
              "KivoIntent — Kivo\n  Kivo in <app>\n  Search <app> for\n"
              "NewKivoIntent — New Kivo\n  New kivo in <app>\n");

    auto options = tool({"options", "KivoIntent", "destination", "--app", "slack"});
    EXPECT_EQ(options.status, 0) << options.err;
    EXPECT_EQ(options.out, "general\t#general\tSlack\nrandom\t#random\n");
    EXPECT_EQ(tool({"options", "KivoIntent", "destination"}).out, "");
}

TEST_F(ToolAgainstIntents, FailuresExitWithTheirStatusAndText) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string err;  // the whole of standard error, or a part of it when it starts with "…"
    };
    const Case cases[] = {
        {{"run", "SyncAppleQueueIntent"}, 1, "Sign in to Kivo first.\n"},
        {{"run", "Throw"}, 1, "The disk is full.\n"},
        // Not on a terminal: the prompt is the error, with the option that answers it.
        {{"run", "KivoIntent"}, 1, "What do you want to kivo? (--title)\n"},
        {{"run", "KivoIntent", "--title", "t", "--when", "soon"}, 1, "That is not a date.\n"},
        {{"run", "Nope"}, 2, "…No intent “Nope”."},
        {{"run", "KivoIntent", "--bogus", "x"}, 2, "…KivoIntent has no parameter “bogus”."},
        {{"run", "KivoIntent", "--title", "a", "--title", "b"}, 2, "…--title is given twice."},
        {{"run", "KivoIntent", "--attachments-name", "x"}, 2, "…follows a file given with --attachments"},
        // Which of two would the user mean?
        {{"run", "KivoIntent", "--attachments", "/a", "--attachments-type", "text/plain", "--attachments-type",
          "image/png"},
         2,
         "…--attachments-type is given twice for one file."},
        {{"run", "KivoIntent", "--attachments", "/a", "--attachments-name", "a", "--attachments-name", "b"}, 2,
         "…--attachments-name is given twice for one file."},
        // D-Bus carries only UTF-8: the value never reaches the host.
        {{"run", "KivoIntent", "--title", "caf\xE9"}, 2, "…The value of --title is not valid UTF-8 text."},
        {{"run", "KivoIntent", "--attachments", "/a", "--attachments-name", "\xFF"}, 2,
         "…The value of --attachments-name is not valid UTF-8 text."},
        {{"options", "KivoIntent", "title"}, 2, "…No parameter “title” in KivoIntent."},
        {{"run", "KivoIntent", "--title"}, 2, "…--title needs a value."},
        {{"options", "KivoIntent"}, 2, "…options takes 2 operand(s)."},
        {{"frobnicate"}, 2, "…Unknown command frobnicate."},
        {{}, 2, "…A command is needed."},
    };
    for (auto& c : cases) {
        std::string line;
        for (auto& a : c.arguments) line += a + " ";
        SCOPED_TRACE(line);
        auto outcome = tool(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, "");
        if (c.err.starts_with("…")) EXPECT_NE(outcome.err.find(c.err.substr(3)), std::string::npos) << outcome.err;
        else EXPECT_EQ(outcome.err, c.err);
    }
}

TEST_F(ToolAgainstIntents, AHostThatLeavesBeforeItAnswersIsNoMissingHost) {
    auto running = std::async(std::launch::async, [] { return tool({"run", "Slow"}); });
    ASSERT_TRUE(waitUntil([&] { return provider.slowRuns > 0; }));
    ASSERT_EQ(provider.slowRuns, 1);
    services.reset();
    auto outcome = running.get();
    provider.releaseSlow();
    drainMain();
    // A host took the call: whether the intent ran is open, which is not "no host".
    EXPECT_EQ(outcome.status, 4);
    EXPECT_NE(outcome.err.find("whether the intent ran is not known"), std::string::npos) << outcome.err;
}

TEST_F(ToolAgainstIntents, AsksForAMissingValueOnATerminal) {
    Invocation invocation({"run", "KivoIntent"});
    int terminal = -1;
    pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) invocation.exec({});
    std::string seen;
    bool answered = false;
    for (;;) {
        pollfd fd{terminal, POLLIN, 0};
        if (::poll(&fd, 1, int(std::chrono::milliseconds(patience).count())) <= 0) break;
        char buffer[1024];
        ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the tool has ended
        seen.append(buffer, std::size_t(n));
        if (!answered && seen.find("What do you want to kivo? ") != std::string::npos) {
            answered = true;
            ASSERT_EQ(::write(terminal, "Buy milk\n", 9), 9);
        }
    }
    ::close(terminal);
    EXPECT_EQ(exitStatus(pid), 0);
    EXPECT_TRUE(answered) << seen;
    EXPECT_NE(seen.find("Caught “Buy milk”."), std::string::npos) << seen;
}

// A host that answers its first runs as busy, with `refusal`, before it captures; the calls it
// was asked are counted.
class BusyHost {
public:
    BusyHost(int busyRuns, std::string refusal) : busyRuns_(busyRuns), refusal_(std::move(refusal)) {
        if (sd_bus_open_user(&bus_) < 0) return;
        sd_bus_add_object_vtable(bus_, nullptr, platform::services_bus::intentsPath,
                                 platform::services_bus::intentsInterface, vtable, this);
        sd_bus_request_name(bus_, platform::services_bus::name, 0);
        loop_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~BusyHost() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    std::atomic<int> runs{0};
    // When the last run was answered.
    std::chrono::steady_clock::time_point lastRun() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRun_.load()));
    }

private:
    static int onIntents(sd_bus_message* message, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(
            message, "s",
            R"([{"name":"KivoIntent","title":"Kivo","openAppWhenRun":false,"parameters":[)"
            R"({"name":"title","title":"Title","kind":"text","required":true,"hasOptions":false,"dependsOn":[]}]}])");
    }
    static int onRun(sd_bus_message* message, void* self, sd_bus_error* error) {
        auto* host = static_cast<BusyHost*>(self);
        host->lastRun_ = std::chrono::steady_clock::now().time_since_epoch().count();
        if (++host->runs <= host->busyRuns_)
            return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED, host->refusal_.c_str());
        return sd_bus_reply_method_return(message, "s", R"({"dialog":"Caught “x”.","value":null})");
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Intents", "", "s", &BusyHost::onIntents, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Run", "ss", "s", &BusyHost::onRun, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    int busyRuns_;
    std::string refusal_;
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<std::chrono::steady_clock::rep> lastRun_{0};
    std::thread loop_;
};

TEST(ToolAgainstABusyHost, ARunToldBusyIsMadeAgainUntilTheHostTakesIt) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    {
        BusyHost host(3, platform::services_bus::busy);
        auto run = tool({"run", "KivoIntent", "--title", "x"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Caught “x”.\n");
        EXPECT_EQ(host.runs, 4);
    }
    // Any other bound the call is past stands at once: trying again would meet it again.
    BusyHost host(1, "The texts of one call are at most 34,603,008 bytes together.");
    auto run = tool({"run", "KivoIntent", "--title", "x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "The texts of one call are at most 34,603,008 bytes together.\n");
    EXPECT_EQ(host.runs, 1);
}

// Busy through every try: the first ask and eight more, the last some half a minute after the
// first, and then the host's text stands.
TEST(ToolAgainstABusyHost, AHostBusyThroughEveryTryIsAskedNineTimesInAll) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    BusyHost host(1'000, platform::services_bus::busy);
    auto run = tool({"run", "KivoIntent", "--title", "x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string(platform::services_bus::busy) + "\n");
    EXPECT_EQ(host.runs, 9);
}

// Whether the process `pid` is in a sleep's system call: between tries, not in a call's wait.
bool sleeping(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

TEST(ToolAgainstABusyHost, AnInterruptBetweenTriesEndsTheRunBeforeItsNextTry) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::sigabbrev_np(signal));
        BusyHost host(1'000, platform::services_bus::busy);
        Invocation invocation({"run", "KivoIntent", "--title", "x"});
        pid_t pid = startQuietly(invocation);
        ASSERT_GT(pid, 0);
        // The pause after the fifth refusal lasts at least two seconds from the host's answer: time
        // enough for a loaded machine to deliver the signal and end the tool within it.
        bool waiting = waitUntil([&] { return host.runs == 5 && sleeping(pid); }, patience,
                                 std::chrono::milliseconds(1));
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        auto ended = std::chrono::steady_clock::now();
        ASSERT_TRUE(waiting) << host.runs;
        EXPECT_TRUE(endedBy(status, signal)) << status;
        EXPECT_LT(ended, host.lastRun() + std::chrono::seconds(2));
        // A call of the tool's made before it ended reaches the host before this one.
        ASSERT_EQ(tool({"list", "--json"}).status, 0);
        EXPECT_EQ(host.runs, 5);
    }
}

using Variable = ScopedVariable;

// The stand-in host's record of how it was started, once it has written it.
std::string recordOf(const fs::path& file) {
    waitUntil([&] { return fs::exists(file); }, patience, std::chrono::milliseconds(10));
    return readFile(file);
}

// Ends the stand-in host named in `record` and waits until its name is free again and the process
// has ended: it lets the name go before it has written its last files into the test's home.
void endHost(const std::string& record, const PrivateBus& bus) {
    ASSERT_TRUE(record.starts_with("pid "));
    pid_t pid = std::stoi(record.substr(4));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return !bus.hasOwner(platform::services_bus::name); }, patience,
                          std::chrono::milliseconds(10)));
    ASSERT_TRUE(waitUntil([&] { return processEnded(pid); }, patience, std::chrono::milliseconds(10)));
}

TEST(ToolWithoutHost, StartsTheHostFromItsDesktopFileAndWaitsForIt) {
    TemporaryHome home;
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    Variable dirs("XDG_DATA_DIRS", "/nonexistent");
    Variable chosen("KIVO_HOST_DESKTOP_ID", std::nullopt);
    auto applications = home.root() / ".local/share/applications";
    auto writeEntry = [&](const fs::path& file, const fs::path& record) {
        fs::create_directories(file.parent_path());
        writeFile(file, "[Desktop Entry]\nType=Application\nExec=\"" + std::string(KIVO_STAND_IN_INTENTS_HOST) +
                            "\" " + record.string() + " %U\n");
    };

    // The id the tool's own bundle information names; a capture keeps the window closed.
    writeEntry(applications / "app.kivo.desktop.dev.desktop", home.root() / "first");
    auto first = tool({"run", "KivoIntent", "--title", "x"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Caught “x”.\n");
    auto record = recordOf(home.root() / "first");
    EXPECT_NE(record.find("\narg --minimized\n"), std::string::npos) << record;
    // A host already running is used as it is.
    EXPECT_EQ(tool({"run", "NewKivoIntent"}).status, 0);
    EXPECT_FALSE(fs::exists(home.root() / "second"));
    endHost(record, bus);

    // The variable's id, here of a file in a subfolder; an intent that opens the window.
    writeEntry(applications / "kivo/host.desktop", home.root() / "second");
    {
        Variable id("KIVO_HOST_DESKTOP_ID", "kivo-host.desktop");
        auto second = tool({"run", "NewKivoIntent"});
        EXPECT_EQ(second.status, 0) << second.err;
    }
    record = recordOf(home.root() / "second");
    EXPECT_EQ(record.find("arg "), std::string::npos) << record;
    endHost(record, bus);

    auto missing = tool({"--host-desktop-id", "missing.desktop", "list"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("No desktop file \"missing.desktop\""), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace kivo::test
