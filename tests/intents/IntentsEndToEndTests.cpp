// The intents of a booted library, run from a terminal with kivo-intents over a private session
// bus: what they leave in the inbox, the host events they raise, and a sync the host answers.

#include "Lib/KivoSharedDefaults.h"
#include "kivo_native.h"
#include "platform/dbus/Services.h"
#include "platform/dbus/SessionBus.h"
#include "platform/files/FileMove.h"
#include "tests/bridge/CaptureFixture.h"
#include "tests/intents/ToolRun.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/PipelinedCalls.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/StagingGate.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <thread>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kivo::test {
namespace {

using boost::json::object;

class IntentsEndToEnd : public CaptureTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        installProductionRouter();
        installFreshCaptureHandlers();
        home->services = platform::makeDbusServices();
        boot();
        ASSERT_EQ(callAnew("who", "capture.identity", object{{"userId", "u1"}}), resultMessage(nullptr));
    }
    void TearDown() override {
        home->services.reset();
        drainMain();
    }

    // The "syncIds" of the latest "queue" host event that names a waiting sync request.
    static std::optional<std::string> waitingSync() {
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& message : MessageLog::instance().messages("host")) {
                if (message.at("event") != "queue") continue;
                auto& ids = message.at("value").at("syncIds").as_array();
                if (!ids.empty()) return std::string(ids.front().as_string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    PrivateSessionBus bus;
};

TEST_F(IntentsEndToEnd, ACaptureFromTheTerminalIsListedByCapturePending) {
    auto run = tool({"run", "KivoIntent", "--title", "  Buy milk ", "--notes", "two\nlines"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Caught \u201CBuy milk\u201D.\n");

    auto pending = callAnew("pending", "capture.pending", object{{"userId", "u1"}});
    ASSERT_EQ(pending.at("event"), "result") << pending;
    auto& envelopes = pending.at("value").as_array();
    ASSERT_EQ(envelopes.size(), 1u);
    auto& capture = envelopes[0].at("capture").as_object();
    EXPECT_EQ(capture.at("title"), "Buy milk");
    EXPECT_EQ(capture.at("description"), "two\nlines");
    EXPECT_EQ(envelopes[0].at("review"), false);
}

TEST_F(IntentsEndToEnd, AnAttachmentOfAnyFileNameIsStagedOffTheMainActor) {
    // Any name the file system takes, UTF-8 or not.
    auto file = home.root() / "caf\xE9 r\xE9sum\xE9.txt";
    std::ofstream(file) << "pretend this is large";
    StagingGate gate;
    auto running = std::async(std::launch::async, [&] {
        return tool({"run", "KivoIntent", "--title", "CV", "--attachments", file.string()});
    });
    ASSERT_TRUE(gate.waitHeld());
    // The bridge answers while the copy is held.
    EXPECT_EQ(callAnew("meanwhile", "capture.pending", object{{"userId", "u1"}}),
              resultMessage(boost::json::array{}));
    gate.release();
    auto outcome = running.get();
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    auto envelopes = lib::Kivo3NativeInbox::pending();
    ASSERT_EQ(envelopes.size(), 1u);
    ASSERT_TRUE(envelopes[0].capture);
    ASSERT_EQ(envelopes[0].capture->files.size(), 1u);
    auto& staged = envelopes[0].capture->files[0];
    EXPECT_EQ(staged.originalName, "caf\uFFFD r\uFFFDsum\uFFFD.txt");
    EXPECT_EQ(staged.mimeType, "text/plain");
    std::ifstream copy(*lib::KivoSharedDefaults::sharedCapturesDirectory() / staged.filename);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "pretend this is large");
}

// The unique names on the bus: one per connection.
std::size_t connections() {
    sd_bus* bus = platform::session_bus::open();
    sd_bus_message* reply = nullptr;
    std::size_t count = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "s") > 0) {
        const char* name = nullptr;
        while (sd_bus_message_read(reply, "s", &name) > 0)
            if (name[0] == ':') ++count;
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    // Less the one asking.
    return count - 1;
}

// A run ended while the host copies its attachment: by the person (Ctrl-C), by a session's end,
// or killed outright.
class AGivenUpCapture : public IntentsEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(AGivenUpCapture, IsNotWrittenAndTheRunBehindItIs) {
    auto file = home.root() / "large.txt";
    std::ofstream(file) << "pretend this is large";
    auto later = home.root() / "later.txt";
    std::ofstream(later) << "the next one";
    auto staging = *lib::KivoSharedDefaults::sharedCapturesDirectory();
    auto before = connections();
    StagingGate gate;
    Invocation invocation({"run", "KivoIntent", "--title", "CV", "--attachments", file.string()});
    pid_t pid = startQuietly(invocation);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(gate.waitHeld());
    ::kill(pid, GetParam());
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(endedBy(status, GetParam())) << status;
    test::waitUntil([&] { return connections() <= before; }, test::patience, std::chrono::milliseconds(5));
    ASSERT_EQ(connections(), before);
    // The host has heard that the caller left before it answers a call made now.
    ASSERT_EQ(tool({"list"}).status, 0);
    // A run made meanwhile, its copy held beside the abandoned one.
    auto running = std::async(std::launch::async, [&] {
        return tool({"run", "KivoIntent", "--title", "Later", "--attachments", later.string()});
    });
    ASSERT_TRUE(gate.waitHeld(2));

    platform::files::Fd watch{::inotify_init1(IN_CLOEXEC)};
    ASSERT_GE(::inotify_add_watch(watch.fd, staging.c_str(), IN_DELETE), 0);
    gate.release();
    // The copy ends, and what it staged is removed instead of being written into the inbox.
    pollfd ready{watch.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 20'000), 1) << "the staged copy stayed";
    auto outcome = running.get();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    auto envelopes = lib::Kivo3NativeInbox::pending();
    ASSERT_EQ(envelopes.size(), 1u);
    ASSERT_TRUE(envelopes[0].capture);
    EXPECT_EQ(envelopes[0].capture->title, "Later");
    ASSERT_EQ(envelopes[0].capture->files.size(), 1u);
    std::vector<std::string> staged;
    for (auto& entry : std::filesystem::directory_iterator(staging)) staged.push_back(entry.path().filename());
    EXPECT_EQ(staged, std::vector<std::string>{envelopes[0].capture->files[0].filename});
}

INSTANTIATE_TEST_SUITE_P(Signals, AGivenUpCapture, ::testing::Values(SIGINT, SIGTERM, SIGKILL),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

// Whether `pid` waits for the answer to its run: the only call it makes without a time limit.
bool waitsForItsRun(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string fds, count, limit;
    in >> number >> fds >> count >> limit;
    return number == SYS_ppoll && limit == "0x0";
}

TEST_F(IntentsEndToEnd, ARunKilledWhileItWaitsItsTurnIsNotWrittenAndTheNextIs) {
    // Four selections, their copies held, carry as many bytes as the host serves at once: a run
    // waits for its turn, while the tool's list of intents, which carries none, is still served.
    auto held = home.root() / "held.txt";
    std::ofstream(held) << "held";
    StagingGate gate;
    PipelinedCalls calls;
    static_assert(platform::services_bus::maxBytesInFlight % 4 == 0);
    std::string text(platform::services_bus::maxBytesInFlight / 4 - held.string().size(), 'x');
    for (int i = 0; i < 4; ++i) calls.send(calls.selection(platform::services_bus::name, {text}, {}, {held.string()}));
    ASSERT_TRUE(gate.waitHeld(4));

    auto file = home.root() / "killed.txt";
    std::ofstream(file) << "never written";
    auto waitingTurn = [](pid_t pid) {
        bool waiting = false;
        test::waitUntil([&] { return (waiting = waitsForItsRun(pid)); }, test::patience, std::chrono::milliseconds(1));
        return waiting;
    };
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(::sigabbrev_np(signal));
        Invocation invocation({"run", "KivoIntent", "--title", "Killed", "--attachments", file.string()});
        pid_t pid = startQuietly(invocation);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitingTurn(pid));
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(endedBy(status, signal)) << status;
    }
    auto later = home.root() / "later.txt";
    std::ofstream(later) << "the next one";
    Invocation next({"run", "KivoIntent", "--title", "Later", "--attachments", later.string()});
    pid_t pid = startQuietly(next);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitingTurn(pid));

    gate.release();
    EXPECT_EQ(exitStatus(pid), 0);
    ASSERT_TRUE(calls.waitForAll());
    // The next run is written with its file; nothing of the killed runs is. (The selections'
    // envelopes, of their large texts, are left unread.)
    auto staging = *lib::KivoSharedDefaults::sharedCapturesDirectory();
    int laterRuns = 0;
    for (auto& entry : std::filesystem::directory_iterator(lib::Kivo3NativeInbox::directory())) {
        if (entry.path().extension() != ".json" || entry.file_size() > (1u << 20)) continue;
        std::ifstream in(entry.path());
        auto capture = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {})).at("capture");
        EXPECT_NE(capture.at("title"), "Killed");
        if (capture.at("title") != "Later") continue;
        ++laterRuns;
        ASSERT_EQ(capture.at("files").as_array().size(), 1u);
        auto& filename = capture.at("files").at(0).at("filename").as_string();
        EXPECT_TRUE(std::filesystem::exists(staging / std::string(filename)));
    }
    EXPECT_EQ(laterRuns, 1);
    for (auto& entry : std::filesystem::directory_iterator(staging))
        EXPECT_FALSE(entry.path().filename().string().ends_with("killed.txt")) << entry.path();
}

TEST_F(IntentsEndToEnd, TheCaptureIntentListsItsParameterSummary) {
    auto list = tool({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("  summary: Kivo <title>; then app, destination, type, notes, priority, status, "
                            "assignee, when, attachments\n"),
              std::string::npos)
        << list.out;
    auto json = boost::json::parse(tool({"--json", "list"}).out);
    EXPECT_EQ(json.at(0).at("name"), "KivoIntent");
    EXPECT_EQ(json.at(0).at("parameterSummary"),
              (object{{"sentence", "Kivo ${title}"},
                      {"table", boost::json::array{"app", "destination", "type", "notes", "priority", "status",
                                                   "assignee", "when", "attachments"}}}));
    // The other intents keep the platform's default.
    EXPECT_FALSE(json.at(1).as_object().contains("parameterSummary"));
}

TEST_F(IntentsEndToEnd, OpenAndNewCaptureReachTheHostAsItsEvents) {
    lib::KivoSharedDefaults::writeRecentSnapshot({{"k1", "Plan", "task", "new", 0, {}, {}, {}, {}, {}}});
    MessageLog::instance().clear();
    ASSERT_EQ(tool({"run", "OpenKivoIntent", "--target", "k1"}).status, 0);
    ASSERT_EQ(tool({"run", "NewKivoIntent"}).status, 0);
    auto events = hostEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "queue"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "capture"), events.end());
    EXPECT_EQ(callAnew("open", "capture.openRequests"),
              resultMessage(object{{"kivoId", "k1"}, {"composer", true}}));

    // An identifier that names no recent kivo is refused before anything is stored.
    auto unknown = tool({"run", "OpenKivoIntent", "--target", "k9"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "\u201Ck9\u201D is not one of the choices for Kivo.\n");
}

TEST_F(IntentsEndToEnd, TheHostAnswersTheSyncIntent) {
    MessageLog::instance().clear();
    auto running = std::async(std::launch::async, [] { return tool({"run", "SyncAppleQueueIntent"}); });
    auto requestId = waitingSync();
    ASSERT_TRUE(requestId);
    EXPECT_EQ(callAnew("sync", "apple.completeSync", object{{"requestId", *requestId}, {"count", 2}}),
              resultMessage(nullptr));
    auto outcome = running.get();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Filed 2 queued items.\n");
}

TEST_F(IntentsEndToEnd, ChoicesFollowTheValuesTheyDependOn) {
    lib::KivoSharedDefaults::writeDestinationsCache(
        {{"alpha", "d1", "Launch", std::nullopt}, {"beta", "d2", "Ops", std::string("p")}});
    EXPECT_EQ(tool({"options", "KivoIntent", "destination", "--app", "alpha"}).out, "alpha::d1\tLaunch\tAlpha\n");
    EXPECT_EQ(tool({"options", "KivoIntent", "destination", "--app", "beta"}).out, "beta::d2\tOps\tBeta\n");
    // The route intent serves no capture: every destination.
    EXPECT_EQ(tool({"options", "RouteKivoIntent", "destination"}).out,
              "alpha::d1\tLaunch\tAlpha\nbeta::d2\tOps\tBeta\n");
    auto types = tool({"options", "ChangeKivoTypeIntent", "objectType"});
    EXPECT_EQ(types.out.substr(0, types.out.find('\n')), "task\tTask");
}

TEST_F(IntentsEndToEnd, AMissingRequiredValueAnswersWithItsPrompt) {
    auto run = tool({"run", "SearchKivoIntent"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("What are you looking for?"), std::string::npos) << run.err;
}

// The names in the inbox folder and the staging folder that a capture wrote, however many a
// listing would show.
std::size_t filesIn(const std::filesystem::path& folder, std::string_view extension = {}) {
    std::size_t count = 0;
    for (auto& entry : std::filesystem::directory_iterator(folder))
        if (extension.empty() || entry.path().extension() == extension) ++count;
    return count;
}

TEST_F(IntentsEndToEnd, ABatchOf150RunsAtOnceIsWrittenWhole) {
    auto file = home.root() / "photo.jpg";
    std::ofstream(file) << "pretend this is a 5 MB photo";
    auto before = connections();
    StagingGate gate;
    // As a shell's `xargs -P 150` runs them.
    std::vector<std::future<Outcome>> runs;
    for (int i = 0; i < 150; ++i)
        runs.push_back(std::async(std::launch::async, [&file, i] {
            return tool({"run", "KivoIntent", "--title", "Frame " + std::to_string(i), "--attachments", file.string()});
        }));
    // The first copies are held until every run is waiting on the bus for its answer: more calls
    // than the host serves at once.
    ASSERT_TRUE(gate.waitHeld());
    test::waitUntil([&] { return connections() >= before + 150; }, test::patience, std::chrono::milliseconds(10));
    EXPECT_EQ(connections(), before + 150);
    gate.release();
    for (auto& run : runs) {
        auto outcome = run.get();
        EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
    EXPECT_EQ(filesIn(lib::Kivo3NativeInbox::directory(), ".json"), 150u);
    EXPECT_EQ(filesIn(*lib::KivoSharedDefaults::sharedCapturesDirectory()), 150u);
}

TEST_F(IntentsEndToEnd, ALargeFoldersFilesAreOneCaptureFromTheToolAndTheServicesEntry) {
    auto folder = home.root() / "folder";
    std::filesystem::create_directories(folder);
    std::vector<std::string> arguments{"run", "KivoIntent", "--title", "Folder"};
    std::vector<std::string> paths;
    for (int i = 0; i < 1'200; ++i) {
        auto path = (folder / ("frame-" + std::to_string(i) + ".txt")).string();
        std::ofstream(path) << "frame " << i;
        arguments.insert(arguments.end(), {"--attachments", path});
        paths.push_back(path);
    }
    auto run = tool(arguments);
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 500);

    PipelinedCalls calls;
    auto sent = calls.send(calls.selection(platform::services_bus::name, {}, {}, paths));
    ASSERT_TRUE(calls.waitFor(sent));
    EXPECT_EQ(calls.answer(sent).error, "") << calls.answer(sent).text;

    auto envelopes = lib::Kivo3NativeInbox::pending();
    ASSERT_EQ(envelopes.size(), 2u);
    for (auto& envelope : envelopes) {
        ASSERT_TRUE(envelope.capture);
        ASSERT_EQ(envelope.capture->files.size(), 1'200u);
        EXPECT_EQ(envelope.capture->files[1'199].originalName, "frame-1199.txt");
    }
    // One from each way in: the intent's asks for no review, the Services entry's does.
    EXPECT_NE(envelopes[0].review, envelopes[1].review);
    EXPECT_EQ(filesIn(*lib::KivoSharedDefaults::sharedCapturesDirectory()), 2'400u);
}

}  // namespace
}  // namespace kivo::test
