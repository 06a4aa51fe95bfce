// The notifications.* methods through the C functions on the desktop's notification centre, with
// the notification service stood in for on a private session bus and clocks the test moves.

#include "tests/bridge/CaptureFixture.h"

#include "platform/files/Bundle.h"
#include "platform/notifications/DesktopNotifications.h"
#include "tests/support/DefaultZone.h"
#include "tests/support/NotifyDaemon.h"
#include "tests/support/PrivateBus.h"

#include <atomic>
#include <chrono>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using platform::ContinuousClock;

constexpr auto& result = resultMessage;

class NotificationsDesktopTest : public CaptureTest {
protected:
    NotificationsDesktopTest() { start(); }

    // A library as a fresh process makes it: a centre on the same database and service, a new
    // handler, booted.
    void start() {
        // The earlier process is gone: its centre hears nothing any more.
        if (centre) onMain([&] { centre->setDelegate(nullptr); });
        platform::DesktopNotificationOptions options;
        options.database = database();
        options.bundle = std::make_shared<platform::BundleInfo>(
            object{{"BundleIdentifier", "app.kivo.test"}, {"BundleName", "Kivo"}});
        options.wallClock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())); };
        options.continuousClock = [this] { return ContinuousClock::time_point(std::chrono::seconds(continuous.load())); };
        options.timers = false;
        options.callTimeout = callTimeout;
        centre = platform::makeDesktopUserNotificationCenter(options);
        home->userNotifications = centre;
        installFreshCaptureHandlers();
        boot();
    }

    static object call(const std::string& id, const std::string& method, object args = {}) {
        return test::callAnew(id, method, args);
    }
    void deliverDue() {
        onMain([&] { centre->deliverDue(); });
    }
    // Shows the test notification: the one notification of ours, which the service numbers 1.
    void showTestNotification() {
        ASSERT_TRUE(daemon.running());
        EXPECT_EQ(call("t", "notifications.test"), result(nullptr));
        continuous += 1;
        deliverDue();
        ASSERT_EQ(shown(1).size(), 1u);
        ASSERT_TRUE(numberedIn(database(), 1));
    }
    fs::path database() const { return home.root() / "data" / "Notifications.sqlite"; }
    // The titles and bodies of the notifications shown so far, once there are at least `count`.
    std::vector<std::string> shown(std::size_t count = 0) {
        std::vector<std::string> texts;
        for (auto& call : daemon.calls("Notify", count)) {
            // Notify "app" replaces "icon" "title" "body" [actions] {hints} timeout
            std::vector<std::string> quoted;
            for (std::size_t at = 0; (at = call.find('"', at)) != std::string::npos && quoted.size() < 5;) {
                auto end = call.find('"', at + 1);
                quoted.push_back(call.substr(at + 1, end - at - 1));
                at = end + 1;
            }
            if (quoted.size() >= 4) texts.push_back(quoted[2] + " | " + quoted[3]);
        }
        return texts;
    }

    // 2026-03-09 08:00 UTC, a Monday; the continuous clock anywhere.
    std::atomic<long long> wall{1773043200};
    std::atomic<long long> continuous{1000};
    std::chrono::milliseconds callTimeout{25'000};
    DefaultZone zone{"UTC"};
    PrivateSessionBus bus;
    NotifyDaemon daemon{bus, home.root() / "notify.log"};
    std::shared_ptr<platform::DesktopUserNotificationCenter> centre;
};

TEST_F(NotificationsDesktopTest, TheTestNotificationShowsASecondLater) {
    ASSERT_TRUE(daemon.running());
    EXPECT_EQ(call("p", "notifications.permission"), result("granted"));
    EXPECT_EQ(call("t", "notifications.test"), result(nullptr));
    deliverDue();
    EXPECT_EQ(shown(), std::vector<std::string>{});
    continuous += 1;
    deliverDue();
    EXPECT_EQ(shown(1), std::vector<std::string>{"It\xE2\x80\x99s time to clear your Inbox | Your Kivo notifications are working."});
}

TEST_F(NotificationsDesktopTest, RemindersFireOnTheClockSurviveARestartAndAClickIsTakenOnce) {
    ASSERT_TRUE(daemon.running());
    object state{{"createdAts", array{1.7e12}},
                 {"reminder", object{{"enabled", true}, {"rule", "daily"}, {"time", "09:00"}}},
                 {"badgeEnabled", true}};
    LauncherUpdates badge;
    EXPECT_EQ(call("s", "notifications.sync", state), result(nullptr));
    EXPECT_EQ(badge.wait(1), std::vector<std::string>{
                                 "application://app.kivo.test.desktop count=x:1 count-visible=b:true @/app/kivo/LauncherEntry"});
    deliverDue();
    EXPECT_EQ(shown().size(), 0u);
    wall += 3600;  // 09:00
    deliverDue();
    auto texts = shown(1);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_TRUE(numberedIn(database(), 1));

    // A new process re-arms the reminder from storage: it fires again the next day, in place of
    // the one the earlier process showed.
    start();
    wall += 86'400;
    deliverDue();
    EXPECT_EQ(shown(2).size(), 2u);
    EXPECT_EQ(daemon.calls("Notify").back().find("Notify \"Kivo\" 1 "), 0u);

    // The user clicks what the earlier process showed: the flag is set and the host told.
    daemon.emit("ActionInvoked", "us", 1, "default", 0);
    test::waitUntil([&] { return !hostEvents().empty(); }, test::patience, std::chrono::milliseconds(5));
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"inbox"});
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(true));
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(false));

    // A clear closes what is shown, by the id the earlier process was given.
    EXPECT_EQ(call("c", "notifications.clear"), result(nullptr));
    EXPECT_EQ(daemon.calls("CloseNotification", 1), std::vector<std::string>{"CloseNotification 1"});
}

// A flood of clicks on one notification while the host is busy: the clicks wait for the main
// actor together, and the host hears of them once.
TEST_F(NotificationsDesktopTest, AFloodOfClicksIsOneInboxEvent) {
    ASSERT_NO_FATAL_FAILURE(showTestNotification());

    {
        MainActorHeld busy;
        daemon.flood(1, 20'000);
        waitOwnConnectionsCaughtUp();
    }

    EXPECT_EQ(hostEvents(), std::vector<std::string>{"inbox"});
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(true));
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(false));
}

// Clicks the service reports while the main actor is busy wait for it, at most 64 distinct
// notifications at once, as the host's reference states: a click past them is dropped, one within
// them is heard.
TEST_F(NotificationsDesktopTest, AtMostSixtyFourDistinctClicksWait) {
    ASSERT_NO_FATAL_FAILURE(showTestNotification());
    // The others the service tells of are other programs'.
    const std::uint32_t ours = 1;
    constexpr std::uint32_t waitingClicks = 64;

    for (std::uint32_t others : {waitingClicks, waitingClicks - 1}) {
        SCOPED_TRACE(others);
        MessageLog::instance().clear();
        {
            MainActorHeld busy;
            for (std::uint32_t i = 0; i < others; ++i) daemon.emit("ActionInvoked", "us", 1000 + i, "default", 0);
            daemon.emit("ActionInvoked", "us", ours, "default", 0);
            waitOwnConnectionsCaughtUp();
        }
        bool heard = others < waitingClicks;
        EXPECT_EQ(hostEvents(), heard ? std::vector<std::string>{"inbox"} : std::vector<std::string>{});
        EXPECT_EQ(call("o", "notifications.takeOpen"), result(heard));
    }
}

// A service that keeps its name but stops answering (hung, or swapping) holds the notifications on
// their way to it, never the host: a request is answered while four calls to the stopped service
// wait, and once it goes on the four are shown and numbered.
TEST_F(NotificationsDesktopTest, AServiceThatStopsAnsweringNeverHoldsTheHost) {
    // Far longer than the test takes: the four calls still wait when the host is answered, and a
    // main actor that waited for even one of them could not answer before its limit.
    callTimeout = std::chrono::minutes(3);
    start();
    ASSERT_TRUE(daemon.running());
    daemon.stop();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(call("t", "notifications.test"), result(nullptr));
    continuous += 1;
    // As the timer does when the four come due; the test does not wait for it.
    platform::MainActor::post([centre = centre] { centre->deliverDue(); });

    // Answered at once; the bound is far above what a busy machine needs for a request that waits
    // on nothing, and far below the 20 s that four calls of 5 s held the host before.
    const auto asked = std::chrono::steady_clock::now();
    sendRequest("permission", "notifications.permission");
    EXPECT_EQ(finalMessage("permission", std::chrono::minutes(1)), result("granted"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));

    daemon.resume();
    EXPECT_EQ(shown(4).size(), 4u);
    EXPECT_TRUE(numberedIn(database(), 4));
}

}  // namespace
}  // namespace kivo::test
