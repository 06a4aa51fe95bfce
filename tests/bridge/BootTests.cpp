// Boot, the host events it wires up, and the review-launch question.

#include "tests/bridge/CaptureFixture.h"

#include "platform/core/MainActor.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/dbus/Services.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/intents/AppShortcuts.h"
#include "platform/notifications/UserNotifications.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace inbox = lib::Kivo3NativeInbox;
namespace shared_defaults = lib::KivoSharedDefaults;
using bridge::NativeCapture;
using features::NativeDrag;
using features::NativeNotifications;

// A second host callback that keeps the exact bytes it was given.
struct RawLog {
    static std::mutex mutex;
    static std::vector<std::string> texts;
    static void callback(const char* text) {
        std::lock_guard lock(mutex);
        texts.emplace_back(text);
    }
    static std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(texts, {});
    }
};
std::mutex RawLog::mutex;
std::vector<std::string> RawLog::texts;

const std::string kCaptureText(NativeCapture::captureEventText);

void post(std::string_view name, boost::json::object userInfo = {}) {
    platform::NotificationCenter::defaultCenter().post({std::string(name), std::nullopt, std::move(userInfo)});
}

class Boot : public CaptureTest {
protected:
    Boot() { RawLog::take(); }
};

TEST_F(Boot, OnTheMainThreadTheWholeSequenceRunsBeforeItReturns) {
    writeEnvelope(std::nullopt, true);
    std::vector<std::string> sent;
    onMain([&] {
        kivo_native_boot(&RawLog::callback);
        // Only the review scan may go on: it reads the inbox off the main thread, and may have
        // ended already on a fast machine.
        sent = RawLog::take();
        auto& capture = NativeCapture::shared();
        EXPECT_EQ(capture.notify, &RawLog::callback);
        EXPECT_EQ(capture.observers.size(), 5u);
        EXPECT_TRUE(NativeDrag::shared().monitor);
        EXPECT_EQ(home->eventMonitor->monitorCount(), 1u);
        EXPECT_EQ(home->userNotifications->delegate(), &NativeNotifications::shared());
        EXPECT_EQ(home->services->servicesProvider(), &capture);
        EXPECT_EQ(home->appShortcuts->parameterUpdates("Kivo3AppShortcuts"), 1u);
    });
    // The review capture is announced, byte for byte, once the scan has found it.
    settleReviewScans();
    for (auto& text : RawLog::take()) sent.push_back(std::move(text));
    EXPECT_EQ(sent, std::vector<std::string>{kCaptureText});
}

TEST_F(Boot, FromAnotherThreadItReturnsFirst) {
    writeEnvelope(std::nullopt, true);
    std::promise<void> gate;
    platform::MainActor::post([opened = gate.get_future().share()] { opened.wait(); });
    kivo_native_boot(&MessageLog::callback);
    EXPECT_EQ(MessageLog::instance().count(), 0u);
    gate.set_value();
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"capture"});
    onMain([] { EXPECT_EQ(NativeCapture::shared().observers.size(), 5u); });
}

// A callback that boots the library again from inside itself, and an event callback that counts
// the times it was called inside that one.
struct Reentry {
    static inline std::atomic<int> inside{0};
    static inline std::atomic<int> events{0};
    static inline std::atomic<int> nested{0};
    static void event(const char*) {
        if (inside > 0) ++nested;
        ++events;
    }
    static void bootFromHere(const char*) {
        ++inside;
        kivo_native_boot(&Reentry::event);
        --inside;
    }
};

// A host that holds a lock in its callback would wait on itself if another callback ran inside.
TEST_F(Boot, ABootFromInsideACallbackRunsOnceThatCallbackHasReturned) {
    writeEnvelope(std::nullopt, true);
    for (bool fromReply : {true, false}) {
        SCOPED_TRACE(fromReply ? "from a reply callback" : "from the event callback");
        Reentry::events = 0;
        Reentry::nested = 0;
        if (fromReply) kivo_native_request(R"({"id":"p","method":"notifications.permission"})", &Reentry::bootFromHere);
        else boot(&Reentry::bootFromHere);
        test::waitUntil(
            [] {
                drainMain();
                return Reentry::events != 0;
            },
            test::patience, std::chrono::milliseconds(5));
        drainMain();
        // The waiting review, announced once to the new callback, outside the one that booted.
        EXPECT_EQ(Reentry::events, 1);
        EXPECT_EQ(Reentry::nested, 0);
    }
}

TEST_F(Boot, ASecondBootTakesOverTheCallbackAndAddsNothingTwice) {
    writeEnvelope(std::nullopt, true);
    boot(&RawLog::callback);
    boot();
    // Each boot announced the waiting review to its own callback.
    EXPECT_EQ(RawLog::take().size(), 1u);
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"capture"});
    MessageLog::instance().clear();

    post(shared_defaults::openKivoOverlay);
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"capture"});
    home->distributed->post(inbox::inboxChanged, shared_defaults::suiteName());
    MessageLog::instance().waitCount("host", 2);
    EXPECT_EQ(hostEvents(), (std::vector<std::string>{"capture", "queue"}));
    EXPECT_TRUE(RawLog::take().empty());

    onMain([this] {
        EXPECT_EQ(NativeCapture::shared().observers.size(), 5u);
        EXPECT_EQ(home->eventMonitor->monitorCount(), 1u);
        EXPECT_EQ(home->appShortcuts->parameterUpdates("Kivo3AppShortcuts"), 2u);
    });
}

struct ScanCase {
    const char* name;
    std::optional<std::string> captureUser;
    // userId, review, holds a capture (else a mutation)
    std::vector<std::tuple<std::optional<std::string>, bool, bool>> envelopes;
    bool inboxInTheWay;
    std::size_t events;
};

void PrintTo(const ScanCase& scan, std::ostream* out) { *out << scan.name; }

class ReviewScan : public CaptureTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ReviewScan, AnnouncesOneWaitingReviewOfNobodyOrTheCaptureUser) {
    auto& scan = GetParam();
    if (scan.captureUser) shared_defaults::writeCaptureUserId(scan.captureUser);
    for (auto& [userId, review, capture] : scan.envelopes) writeEnvelope(userId, review, capture);
    if (scan.inboxInTheWay) {
        auto folder = inbox::directory();
        fs::remove_all(folder);
        std::ofstream(folder) << "not a folder";
    }
    boot();
    EXPECT_EQ(hostEvents(), std::vector<std::string>(scan.events, "capture"));
    onMain([] { EXPECT_EQ(NativeCapture::shared().observers.size(), 5u); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewScan,
    ::testing::Values(
        ScanCase{"UnownedReviewWithoutCaptureUser", std::nullopt, {{std::nullopt, true, true}}, false, 1},
        ScanCase{"CaptureUsersReview", "user-1", {{"user-1", true, true}}, false, 1},
        ScanCase{"AnotherUsersReview", "user-1", {{"user-2", true, true}}, false, 0},
        ScanCase{"OwnedReviewWithoutCaptureUser", std::nullopt, {{"user-2", true, true}}, false, 0},
        ScanCase{"NoReviewAsked", std::nullopt, {{std::nullopt, false, true}}, false, 0},
        ScanCase{"Mutation", std::nullopt, {{std::nullopt, true, false}}, false, 0},
        ScanCase{"SeveralMatching", "user-1",
                 {{"user-2", true, true}, {std::nullopt, true, true}, {"user-1", true, true}, {std::nullopt, true, true}},
                 false, 1},
        ScanCase{"UnreadableInbox", std::nullopt, {{std::nullopt, true, true}}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The scan reads the inbox in bounded slices, each going on after the last, until it has looked at
// every envelope: a review behind more envelopes than one slice may read is announced too.
TEST_F(Boot, TheReviewScanReachesAReviewBehindMoreThanOneSlice) {
    shared_defaults::writeCaptureUserId("user-1");
    auto place = [](int n, bool review) {
        char digits[13];
        std::snprintf(digits, sizeof digits, "%012d", n);
        lib::NativeInboxEnvelope envelope;
        envelope.id = "00000000-0000-4000-8000-" + std::string(digits);
        envelope.userId = "user-1";
        envelope.review = review;
        lib::Kivo3PendingKivo kivo;
        kivo.entityType = "note";
        envelope.capture = kivo;
        std::ofstream(inbox::file(envelope.id)) << envelope.encode();
    };
    // One slice opens at most 1,000 files, as the host's reference states.
    constexpr int sliceFiles = 1'000;
    const int ahead = sliceFiles + 100;
    for (int i = 0; i < ahead; ++i) place(i, false);
    place(ahead, true);
    auto first = inbox::findWaitingReview("user-1");
    EXPECT_TRUE(first.envelopes.empty());
    EXPECT_TRUE(first.cut);
    EXPECT_EQ(first.filesRead, static_cast<std::size_t>(sliceFiles));
    boot();
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"capture"});
}

TEST_F(Boot, InProcessPostsBecomeEventsInALaterTask) {
    boot();
    const std::pair<std::string_view, const char*> cases[] = {
        {shared_defaults::openKivoOverlay, "capture"},
        {shared_defaults::openSpecificKivo, "queue"},
        {inbox::reviewRequested, "capture"},
        {inbox::inboxChanged, "queue"},
    };
    for (auto& [name, event] : cases) {
        SCOPED_TRACE(std::string(name));
        MessageLog::instance().clear();
        onMain([name = name] {
            post(name, {{"kivoId", "ignored"}});
            EXPECT_EQ(MessageLog::instance().count(), 0u);
        });
        ASSERT_EQ(hostEvents(), std::vector<std::string>{event});
        auto message = MessageLog::instance().messages("host").front();
        if (message.at("event") == "queue")
            EXPECT_EQ(message.at("value"), (boost::json::object{{"syncIds", boost::json::array{}}}));
        else
            EXPECT_TRUE(message.at("value").is_null());
    }
}

TEST_F(Boot, DistributedPostsCountOnlyForTheSuite) {
    boot();
    auto& distributed = *home->distributed;
    distributed.post(inbox::inboxChanged, "group.someone.else");
    distributed.post(inbox::reviewRequested, "group.someone.else");
    distributed.post(inbox::inboxChanged, shared_defaults::suiteName());
    distributed.post(inbox::reviewRequested, shared_defaults::suiteName());
    MessageLog::instance().waitCount("host", 2);
    // A queue event goes out after the work queued when it was asked for, so the two may cross.
    auto events = hostEvents();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"capture", "queue"}));
}

TEST_F(Boot, LaunchEventTellsAnOrdinaryLaunch) {
    boot();
    const std::string key(platform::application::launchIsDefaultLaunchKey);
    const std::pair<boost::json::object, bool> cases[] = {
        {{}, true},
        {{{key, 0}}, false},
        {{{key, 1}}, true},
        {{{key, 0.0}}, false},
        {{{key, "0"}}, true},
        {{{"other", 0}}, true},
    };
    for (auto& [userInfo, ordinary] : cases) {
        SCOPED_TRACE(boost::json::serialize(userInfo));
        // Posted on the main thread the event is sent inline; from elsewhere it follows there.
        MessageLog::instance().clear();
        onMain([userInfo = userInfo] {
            platform::application::postDidFinishLaunching(userInfo);
            EXPECT_EQ(MessageLog::instance().count(), 1u);
        });
        platform::application::postDidFinishLaunching(userInfo);
        drainMain();
        auto messages = MessageLog::instance().messages("host");
        ASSERT_EQ(messages.size(), 2u);
        for (auto& message : messages)
            EXPECT_EQ(message, (boost::json::object{{"id", "host"}, {"event", "launch"}, {"value", ordinary}}));
    }
}

TEST_F(Boot, WithoutACallbackNothingIsSentAndALaterBootWorks) {
    writeEnvelope(std::nullopt, true);
    onMain([] { kivo_native_boot(nullptr); });
    post(shared_defaults::openKivoOverlay);
    post(shared_defaults::openSpecificKivo);
    platform::application::postDidFinishLaunching();
    home->userNotifications->simulateResponse({"reminder-1"});
    drainMain();
    EXPECT_EQ(MessageLog::instance().count(), 0u);

    boot();
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"capture"});
}

TEST_F(Boot, ANotificationOpenedByTheUserSendsTheInboxText) {
    boot(&RawLog::callback);
    home->userNotifications->simulateResponse({"reminder-1"});
    drainMain();
    EXPECT_EQ(RawLog::take(), std::vector<std::string>{std::string(NativeCapture::inboxEventText)});

    // Opens while the event waits to go out add nothing; one after it went out is told again.
    onMain([] {
        for (int i = 0; i < 3; ++i) NativeNotifications::shared().inboxOpened();
    });
    drainMain();
    EXPECT_EQ(RawLog::take(), std::vector<std::string>{std::string(NativeCapture::inboxEventText)});
    home->userNotifications->simulateResponse({"reminder-1"});
    drainMain();
    EXPECT_EQ(RawLog::take(), std::vector<std::string>{std::string(NativeCapture::inboxEventText)});
}

TEST_F(Boot, AnotherProcessWritingAReviewReachesTheHostOverTheSessionBus) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    // The child is forked before this process connects to the bus, and writes once it has booted.
    ChildProcesses child(1, [](int) {
        auto& platform = platform::Platform::current();
        // The parent's centres belong to its threads and its bus connection: leave them untouched.
        new std::shared_ptr(std::move(platform.distributed));
        new std::shared_ptr(std::move(platform.notifications));
        platform.notifications = std::make_shared<platform::NotificationCenter>();
        platform.distributed = platform::makeDbusDistributedNotificationCenter();
        try {
            lib::Kivo3PendingKivo kivo;
            kivo.entityType = "note";
            kivo.title = "Shared from elsewhere";
            inbox::append(kivo, true);
        } catch (...) {
            return 1;
        }
        return 0;
    });
    home->distributed = platform::makeDbusDistributedNotificationCenter();
    boot();
    auto codes = child.wait();
    ASSERT_EQ(codes, std::vector<int>{0});
    MessageLog::instance().waitCount("host", 2);
    auto events = hostEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "queue"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "capture"), events.end());
}

TEST_F(Boot, TakeReviewLaunchAnswersOnceForAFreshMarker) {
    using namespace std::chrono_literals;
    auto marker = inbox::directory() / ".review-launch";
    struct Case {
        const char* name;
        std::chrono::seconds age;
        std::vector<int> answers;
    };
    const Case cases[] = {
        {"30 s old", 30s, {1, 0}},
        {"60 s old", 60s, {0, 0}},
        {"in the future", -30s, {0, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        inbox::markReviewLaunch(std::nullopt, inbox::Clock::now() - c.age);
        ASSERT_TRUE(fs::exists(marker));
        for (int answer : c.answers) {
            EXPECT_EQ(kivo_native_take_review_launch(), answer);
            EXPECT_FALSE(fs::exists(marker));
        }
    }
    // A marker that cannot be read as one answers 0 as well.
    fs::create_directory(marker);
    EXPECT_EQ(kivo_native_take_review_launch(), 0);
}

}  // namespace
}  // namespace kivo::test
