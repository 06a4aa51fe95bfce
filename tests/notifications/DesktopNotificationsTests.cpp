/*
 * Tests the desktop notification centre against a scripted notification daemon on a private
 * session bus, with a temporary home and a SQLite store for the centre. Unless real timers are
 * asked for, the fixture gives each centre hand-moved wall and continuous clocks and collects its
 * warnings in memory; the helpers run the centre's coroutines on the main actor and block the test
 * thread until they finish. A typical test adds requests, moves a clock, calls deliverDue, and
 * then checks the daemon's logged Notify and CloseNotification calls, the centre's delivered and
 * pending lists, and the store's numbered entries. Signals the daemon emits check that clicks
 * reach the delegate on the main actor and that closings are forgotten. Other tests make a second
 * centre on the same database to check what survives a restart, and cover authorisation, the badge
 * and the settings panel.
 */
#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/files/Bundle.h"
#include "platform/notifications/DesktopNotifications.h"
#include "platform/notifications/NotificationStore.h"
#include "tests/support/DefaultZone.h"
#include "tests/support/Files.h"
#include "tests/support/NotifyDaemon.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestEnvironment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NotifyDaemon;
using test::onMain;

// Waits (polling) until `done` holds.
bool eventually(const std::function<bool()>& done) { return test::waitUntil(done, test::patience, 10ms); }

// Spawns the work on the main actor's executor and blocks the calling thread on a future. A
// timeout only records a failure, and get() then still waits. get() rethrows whatever the
// coroutine threw, which is how the EXPECT_THROW checks below see a PlatformError.
template <class T>
T await(Awaitable<T> work) {
    auto future = boost::asio::co_spawn(MainActor::executor(), std::move(work), boost::asio::use_future);
    EXPECT_EQ(future.wait_for(test::patience), std::future_status::ready);
    return future.get();
}

// Records each response as "identifier action", with a suffix when it arrived off the main actor.
// Comparing against an exact vector therefore checks the count, the content and the thread at
// once.
struct Recorder : UserNotificationCenterDelegate {
    std::mutex mutex;
    std::vector<std::string> answers;
    // The lock is needed because responses are appended while the test thread polls get() from
    // another thread.
    void userNotificationCenter(UserNotificationCenter&, const NotificationResponse& response) override {
        std::lock_guard lock(mutex);
        answers.push_back(response.identifier + " " + response.actionIdentifier +
                          (MainActor::isOnMain() ? "" : " (off the main actor)"));
    }
    // Returns a copy taken under the lock, so the polling thread never reads the vector while a
    // response is being appended.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return answers;
    }
};

// The body is always "Body". A false sound shows up as the suppress-sound hint in the Notify call,
// where a true one gives a sound-name hint.
NotificationRequest request(std::string id, NotificationTrigger trigger, std::string title = "Title",
                            bool sound = true) {
    return {std::move(id), {std::move(title), "Body", sound}, trigger};
}

// The warnings a centre writes, in place of the journal.
struct Warnings {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The lambda keeps a pointer to this Warnings. Centres made in a test are locals, so they are
    // gone before the fixture's member is destroyed.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The actions array, as the daemon's log prints it: the default action key paired with the label
// Open.
const std::string kActions = " [\"default\", \"Open\"] ";

class DesktopNotificationsTest : public ::testing::Test {
protected:
    // A fixed wall-clock instant (2026-03-10 12:00 UTC) and the continuous clock, both moved by hand.
    std::atomic<long long> wallSeconds{1773144000};
    // Starts at an arbitrary nonzero base. Within one process, interval triggers come due by
    // adding to this value. Across processes the wall clock decides, as the test of planned
    // requests outliving the process shows.
    std::atomic<long long> continuousSeconds{1000};
    // Root for the database, daemon logs and per-case folders. Each test gets a fresh one.
    test::TemporaryHome home;
    // The bus the daemon and the centre meet on. Two tests point the centre elsewhere: one through
    // the environment, one with a second, activating bus.
    test::PrivateSessionBus bus;
    // Calendar expectations are worked out in UTC unless a test sets another zone on top of this
    // one.
    test::DefaultZone zone{"UTC"};
    // Tests that loop over cases reassign this before make(), so each case's centre starts from an
    // empty store.
    fs::path database = home.root() / "data" / "Notifications.sqlite";
    // Read by options() when a centre is made, so a test must change it before calling make().
    std::chrono::milliseconds callTimeout{25'000};
    Warnings warnings;

    // Draining the main actor after making lets the centre's first task finish. That task reads
    // stored plans and fires any that were missed, so tests see its effects right away.
    // addRightAfterMaking skips this drain on purpose.
    std::shared_ptr<DesktopUserNotificationCenter> make(bool timers = false) {
        auto center = makeDesktopUserNotificationCenter(options(timers));
        test::drainMain();
        return center;
    }

    // With timers off, both clocks read the atomics, so time moves only when a test adds to them
    // and notifications are shown only through deliverDue. With timers on, the clocks are left
    // unset.
    DesktopNotificationOptions options(bool timers = false) {
        DesktopNotificationOptions options;
        options.database = database;
        options.bundle = std::make_shared<BundleInfo>(
            boost::json::object{{"BundleIdentifier", "app.kivo.test"}, {"BundleName", "Kivo Test"}});
        if (!timers) {
            options.wallClock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(wallSeconds.load())); };
            options.continuousClock = [this] { return ContinuousClock::time_point(std::chrono::seconds(continuousSeconds.load())); };
        }
        options.timers = timers;
        options.callTimeout = callTimeout;
        options.warn = warnings.sink();
        return options;
    }

    // deliverDue is run on the main actor through onMain.
    void deliverDue(DesktopUserNotificationCenter& center) {
        onMain([&] { center.deliverDue(); });
    }

    // Identifiers the centre lists as delivered, read through its own coroutine.
    std::vector<std::string> delivered(DesktopUserNotificationCenter& center) {
        return await(center.deliveredNotifications());
    }

    // Asks the test support about the store file itself rather than about the centre's view of it.
    bool numbered(std::size_t count) { return test::numberedIn(database, count); }

    // Keeps only the identifiers, in the order the centre returns them.
    std::vector<std::string> pending(DesktopUserNotificationCenter& center) {
        std::vector<std::string> ids;
        for (const auto& r : await(center.pendingRequests())) ids.push_back(r.identifier);
        return ids;
    }
};

// One request is shown, then shown again under the same identifier. The second Notify must carry
// the first one's service id as its replaces id.
TEST_F(DesktopNotificationsTest, ShowsDueRequestsAndReplacesWhatTheSameIdentifierShowed) {
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    auto center = make();
    await(center->add(request("a", TimeIntervalTrigger{5, false})));
    deliverDue(*center);
    EXPECT_TRUE(daemon.calls("Notify").empty()) << "not due yet";

    // The request was added at 1000, so 1000 + 5 reaches the 5-second trigger exactly. The
    // deliverDue just before it, at 1000, showed nothing.
    continuousSeconds += 5;
    deliverDue(*center);
    // The fields follow Notify's arguments: the bundle name, replaces id 0 for a new notification,
    // the bundle identifier as icon, summary, body, actions, hints, and an expire timeout of -1.
    // The desktop-entry hint carries the bundle identifier.
    EXPECT_EQ(daemon.calls("Notify", 1),
              std::vector<std::string>{"Notify \"Kivo Test\" 0 \"app.kivo.test\" \"Title\" \"Body\"" + kActions +
                                       "{\"desktop-entry\": \"app.kivo.test\", \"sound-name\": \"message-new-instant\"} -1"});
    EXPECT_EQ(delivered(*center), std::vector<std::string>{"a"});
    // A non-repeating trigger leaves the pending list once it has been shown.
    EXPECT_TRUE(pending(*center).empty());

    // Added again under the same identifier, it replaces the notification shown (id 1).
    await(center->add(request("a", TimeIntervalTrigger{1, false}, "Second", false)));
    continuousSeconds += 1;
    deliverDue(*center);
    auto calls = daemon.calls("Notify", 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], "Notify \"Kivo Test\" 1 \"app.kivo.test\" \"Second\" \"Body\"" + kActions +
                            "{\"desktop-entry\": \"app.kivo.test\", \"suppress-sound\": True} -1");
    EXPECT_EQ(delivered(*center), std::vector<std::string>{"a"});
}

// A notification the service did not show is told with the service's own words: the host was
// answered when it was planned. A service that does not answer in its time delays that notification
// only.
TEST_F(DesktopNotificationsTest, ANotificationTheServiceDidNotShowIsToldWithItsError) {
    // Each case gets its own folder, database and daemon. Only the refusal cases go on to show a
    // second notification.
    struct Case {
        const char* name;
        // What the service refuses with (a Python string literal); none: it stops answering.
        std::optional<std::string> refusal;
        // The centre's call timeout for this case. The unanswered case shortens it so its warning
        // comes quickly.
        std::chrono::milliseconds timeout;
        std::string warning;
    };
    // 2000 "é" is 4000 bytes in UTF-8, far past the cap.
    std::string accents;
    for (int i = 0; i < 2000; ++i) accents += "\u00e9";
    std::string cut;
    // The kept message starts "Line?break!", 11 bytes. 11 + 494 × 2 = 999 bytes, and one more
    // two-byte "é" would pass 1,000, so the cut falls at 494 of them, followed by the ellipsis.
    for (int i = 0; i < 494; ++i) cut += "\u00e9";
    const std::string prefix = "The notification \"a\" was not shown: ";
    // The warning joins the D-Bus error name and the service's message with ": ".
    const std::string refused = "org.freedesktop.Notifications.MaxNotificationsExceeded: ";
    const Case cases[] = {
        {"refused", "Exceeded maximum number of notifications", 25'000ms,
         prefix + refused + "Exceeded maximum number of notifications"},
        // Without its control characters, and cut at a character's start after 1,000 bytes.
        {"refused at length", "Line\\nbreak!" + accents, 25'000ms, prefix + refused + "Line?break!" + cut + "\u2026"},
        // Every control and format character, beyond ASCII's too: none breaks the journal's line
        // or turns it around on a terminal.
        {"refused with controls beyond ASCII's",
         "Next\\u0085line, CSI\\u009b2J, separator\\u2028and\\u2029paragraph, \\u202egnirts, zero\\u200bwidth, "
         "isolate\\u2066x\\u2069, accents \u00e9\u00e8 stay",
         25'000ms,
         prefix + refused +
             "Next?line, CSI?2J, separator?and?paragraph, ?gnirts, zero?width, isolate?x?, accents \u00e9\u00e8 stay"},
        // Of many characters that each become one, enough is kept to tell that it was cut.
        {"refused at length with controls", std::string("\\u202e") + [] {
             std::string many;
             for (int i = 0; i < 1500; ++i) many += "\\u2028";
             return many;
         }(),
         25'000ms, prefix + refused + std::string(1000, '?') + "\u2026"},
        {"unanswered in its time", std::nullopt, 300ms,
         "The notification \"a\" was not answered within 300 ms; it may still be shown"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = home.root() / std::to_string(++n);
        fs::create_directories(folder);
        database = folder / "Notifications.sqlite";
        // Set before make(), since options() reads it there.
        callTimeout = c.timeout;
        // Cleared so that each case's exact expectation holds only that case's warning.
        warnings.lines.clear();
        NotifyDaemon daemon(bus, folder / "notify.log");
        ASSERT_TRUE(daemon.running());
        auto center = make();
        // The daemon is made to refuse, or stopped, only after the centre exists.
        if (c.refusal) daemon.refuseNotify("org.freedesktop.Notifications.MaxNotificationsExceeded", *c.refusal);
        else daemon.stop();
        await(center->add(request("a", TimeIntervalTrigger{1, false})));
        continuousSeconds += 1;
        deliverDue(*center);
        // The warning is written after deliverDue returns, so the test polls for it.
        ASSERT_TRUE(eventually([&] { return !warnings.get().empty(); }));
        EXPECT_EQ(warnings.get(), std::vector<std::string>{c.warning});
        // Neither a refusal nor a missing answer gives the store a service id.
        EXPECT_TRUE(numbered(0));
        // For the unanswered case, this is where the daemon gets to answer. That case then ends,
        // and a late answer is covered by the next test.
        daemon.resume();
        if (!c.refusal) continue;

        // The service takes notifications again: the next one under the identifier is shown.
        daemon.acceptNotify();
        // The refused notification left no id behind, so this one is shown fresh and becomes the
        // only numbered entry.
        await(center->add(request("a", TimeIntervalTrigger{1, false})));
        continuousSeconds += 1;
        deliverDue(*center);
        EXPECT_TRUE(numbered(1));
    }
}

// A service stopped past the time limit shows the notification when it goes on: told as
// unanswered, not as refused, and once its answer comes late a click and a clear reach it.
TEST_F(DesktopNotificationsTest, ANotificationAnsweredAfterTheTimeLimitIsStillClickedAndCleared) {
    // Short, yet far above what the bus needs to answer the centre's other calls on a busy machine.
    callTimeout = 2s;
    // The call timeout lowered to 2 s just above is what the expected warning quotes.
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    Recorder delegate;
    auto center = make();
    center->setDelegate(&delegate);
    // Stopped before the request comes due, so its Notify waits past the 2-second limit.
    daemon.stop();
    await(center->add(request("a", TimeIntervalTrigger{1, false})));
    continuousSeconds += 1;
    deliverDue(*center);
    ASSERT_TRUE(eventually([&] { return !warnings.get().empty(); }));
    EXPECT_EQ(warnings.get(),
              std::vector<std::string>{"The notification \"a\" was not answered within 2 s; it may still be shown"});
    // Though unanswered, the notification is listed as delivered, since it may still be shown.
    EXPECT_EQ(delivered(*center), std::vector<std::string>{"a"});

    // The late answer gives the id 1, which the store then holds.
    daemon.resume();
    ASSERT_TRUE(numbered(1));
    // A click on id 1 only reaches the delegate if the late answer was recorded against "a".
    daemon.emit("ActionInvoked", "us", 1, "default", 0);
    ASSERT_TRUE(eventually([&] { return !delegate.get().empty(); }));
    EXPECT_EQ(delegate.get(), std::vector<std::string>{"a " + std::string(kDefaultNotificationAction)});
    onMain([&] { center->removeDeliveredNotifications({"a"}); });
    // The close uses the id from the late answer.
    EXPECT_EQ(daemon.calls("CloseNotification", 1), std::vector<std::string>{"CloseNotification 1"});
    // Only the timeout warning remains; the late answer adds no refusal warning.
    EXPECT_EQ(warnings.get().size(), 1u);
    center->setDelegate(nullptr);
}

// While notifications are on their way to a service that does not answer yet, a newer one under the
// same identifier waits to replace its predecessor, and one removed meanwhile is closed once the
// service has numbered it.
TEST_F(DesktopNotificationsTest, OneOnItsWayIsReplacedOrClosedOnceNumbered) {
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    auto center = make();
    // While the daemon is stopped, every Notify waits unanswered.
    daemon.stop();
    await(center->add(request("a", TimeIntervalTrigger{1, false}, "First")));
    await(center->add(request("b", TimeIntervalTrigger{1, false}, "Removed")));
    continuousSeconds += 1;
    deliverDue(*center);
    // Due while the first "a" is still unanswered, so it has no id yet to replace.
    await(center->add(request("a", TimeIntervalTrigger{1, false}, "Second")));
    continuousSeconds += 1;
    deliverDue(*center);
    // Both are listed as delivered although neither has been answered.
    EXPECT_EQ(delivered(*center), (std::vector<std::string>{"a", "b"}));
    // Removed before it has an id, so the close must wait for the daemon's answer.
    onMain([&] { center->removeDeliveredNotifications({"b"}); });
    daemon.resume();

    // The three calls are first "a", then "b", then the second "a". The daemon numbered the first
    // "a" 1 and "b" 2, so the third call replaces 1 and "b" is closed as 2.
    auto calls = daemon.calls("Notify", 3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].rfind("Notify \"Kivo Test\" 1 \"app.kivo.test\" \"Second\"", 0), 0u) << calls[2];
    EXPECT_EQ(daemon.calls("CloseNotification", 1), std::vector<std::string>{"CloseNotification 2"});
    // Only "a" stays numbered, because "b"'s entry went with its close.
    EXPECT_TRUE(numbered(1));
    EXPECT_EQ(delivered(*center), std::vector<std::string>{"a"});
}

// A repeating 60-second trigger stays pending after each firing. Non-positive or NaN intervals are
// refused.
TEST_F(DesktopNotificationsTest, RepeatingIntervalStaysPlannedAndRefusesNonPositiveIntervals) {
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    auto center = make();
    await(center->add(request("r", TimeIntervalTrigger{60, true})));
    // Two steps of 60 seconds give two Notify calls.
    for (int i = 0; i < 2; ++i) {
        continuousSeconds += 60;
        deliverDue(*center);
    }
    EXPECT_EQ(daemon.calls("Notify", 2).size(), 2u);
    EXPECT_EQ(pending(*center), std::vector<std::string>{"r"});

    // Each value is refused with a PlatformError thrown through await. Pending is unchanged
    // afterwards, so nothing was stored for "bad".
    for (double seconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(await(center->add(request("bad", TimeIntervalTrigger{seconds, false}))), PlatformError);
    }
    EXPECT_EQ(pending(*center), std::vector<std::string>{"r"});
}

// Whether the service tells everyone of a click and a closing or only the connection that showed
// the notification (as dunst does), both reach the centre.
TEST_F(DesktopNotificationsTest, ClickReachesTheDelegateOnTheMainActorAndClosingForgetsIt) {
    // Each delivery style gets its own folder and database, so the second pass starts from an
    // empty store.
    for (auto signals : {NotifyDaemon::Signals::toEveryone, NotifyDaemon::Signals::toCaller}) {
        SCOPED_TRACE(signals == NotifyDaemon::Signals::toCaller ? "to the caller" : "to everyone");
        const auto folder = home.root() / (signals == NotifyDaemon::Signals::toCaller ? "caller" : "everyone");
        fs::create_directories(folder);
        database = folder / "Notifications.sqlite";
        NotifyDaemon daemon(bus, folder / "notify.log", signals);
        ASSERT_TRUE(daemon.running());
        Recorder delegate;
        auto center = make();
        center->setDelegate(&delegate);
        await(center->add(request("a", TimeIntervalTrigger{1, false})));
        continuousSeconds += 1;
        deliverDue(*center);
        ASSERT_TRUE(numbered(1));
        ASSERT_EQ(delivered(*center), std::vector<std::string>{"a"});

        // Another application's notification (id 7) is not ours; an action other than the default is none of ours.
        daemon.emit("ActionInvoked", "us", 7, "default", 0);
        daemon.emit("ActionInvoked", "us", 1, "other", 0);
        daemon.emit("ActionInvoked", "us", 1, "default", 0);
        ASSERT_TRUE(eventually([&] { return !delegate.get().empty(); }));
        // Drained so that a response from any of the earlier signals would have landed before the
        // exact comparison.
        test::drainMain();
        EXPECT_EQ(delegate.get(), std::vector<std::string>{"a " + std::string(kDefaultNotificationAction)});

        // Once the service reports id 1 as closed, "a" drops out of the delivered list.
        daemon.emit("NotificationClosed", "uu", 1, nullptr, 2);
        EXPECT_TRUE(eventually([&] { return delivered(*center).empty(); }));
        // Cleared before the local Recorder is destroyed.
        center->setDelegate(nullptr);
    }
}

// Clicks that come while the main actor is busy wait for it together: a flood of them on one
// notification reaches the delegate once.
TEST_F(DesktopNotificationsTest, AFloodOfClicksReachesTheDelegateOnce) {
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    auto center = make();
    Recorder delegate;
    center->setDelegate(&delegate);
    await(center->add(request("a", TimeIntervalTrigger{1, false})));
    continuousSeconds += 1;
    deliverDue(*center);
    ASSERT_EQ(delivered(*center), std::vector<std::string>{"a"});
    {
        // While the main actor is held, clicks can only queue. Waiting until the connections have
        // caught up makes sure every click arrived before the hold ends.
        test::MainActorHeld busy;
        daemon.flood(1, 20'000);
        test::waitOwnConnectionsCaughtUp();
    }
    // After the hold ends, draining runs whatever queued. The flood must reach the delegate as
    // exactly one response.
    test::drainMain();
    EXPECT_EQ(delegate.get(), std::vector<std::string>{"a " + std::string(kDefaultNotificationAction)});
    center->setDelegate(nullptr);
}

// A second centre on the same store and daemon maps ids to identifiers from what the first centre
// stored.
TEST_F(DesktopNotificationsTest, ALaterProcessClosesAndRecognisesWhatAnEarlierOneShowed) {
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    {
        auto earlier = make();
        for (const char* id : {"a", "b"}) await(earlier->add(request(id, TimeIntervalTrigger{1, false})));
        continuousSeconds += 1;
        deliverDue(*earlier);
        ASSERT_TRUE(numbered(2));
    }
    Recorder delegate;
    auto later = make();
    later->setDelegate(&delegate);
    EXPECT_EQ(delivered(*later), (std::vector<std::string>{"a", "b"}));
    // Id 2 was given to "b", so this click names "b".
    daemon.emit("ActionInvoked", "us", 2, "default", 0);
    ASSERT_TRUE(eventually([&] { return !delegate.get().empty(); }));
    EXPECT_EQ(delegate.get().front(), "b " + std::string(kDefaultNotificationAction));

    // "unknown" was never shown, so it gives no close. Only "a"'s id 1 is closed.
    onMain([&] { later->removeDeliveredNotifications({"a", "unknown"}); });
    EXPECT_EQ(daemon.calls("CloseNotification", 1), std::vector<std::string>{"CloseNotification 1"});
    EXPECT_EQ(delivered(*later), std::vector<std::string>{"b"});
    later->setDelegate(nullptr);
}

// What an earlier instance of the service showed, as a centre finds it stored.
enum class Earlier { restartedWithinOneProcess, restartedBetweenTwoProcesses, earlierVersionsDatabase, anotherLogin };

// The service numbers from 1 again when it restarts (and with every login): an id that another
// instance gave, or that was stored without its instance, names someone else's notification now.
TEST_F(DesktopNotificationsTest, IdsAnotherInstanceOfTheServiceGaveAreForgottenNeverActedOn) {
    // Each case prepares a store that an earlier daemon instance numbered, then checks that a new
    // instance's ids are never taken for them.
    struct Case {
        const char* name;
        Earlier earlier;
    };
    const Case cases[] = {{"restarted within one process", Earlier::restartedWithinOneProcess},
                          {"restarted between two processes", Earlier::restartedBetweenTwoProcesses},
                          {"an earlier version's database", Earlier::earlierVersionsDatabase},
                          {"another login's bus", Earlier::anotherLogin}};
    // Matches the calendar request written in JSON into the older-format table below.
    CalendarTrigger nineDaily;
    nineDaily.hour = 9;
    nineDaily.minute = 0;
    nineDaily.repeats = true;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = home.root() / std::to_string(++n);
        database = folder / "Notifications.sqlite";
        fs::create_directories(folder);
        std::shared_ptr<DesktopUserNotificationCenter> center;
        // Held by pointer so the restart cases can replace the daemon with a fresh instance.
        auto daemon = std::make_unique<NotifyDaemon>(bus, folder / "earlier.log");
        ASSERT_TRUE(daemon->running());
        switch (c.earlier) {
        // Both restart cases first show "a" and "b" for real, numbered 1 and 2 by this instance.
        case Earlier::restartedWithinOneProcess:
        case Earlier::restartedBetweenTwoProcesses:
            center = make();
            for (const char* id : {"a", "b"}) await(center->add(request(id, TimeIntervalTrigger{1, false})));
            continuousSeconds += 1;
            deliverDue(*center);
            ASSERT_TRUE(numbered(2));
            ASSERT_EQ(delivered(*center), (std::vector<std::string>{"a", "b"}));
            break;
        case Earlier::earlierVersionsDatabase: {
            // Its planned requests are still read.
            sqlite3* db = nullptr;
            // Older-format tables: the shown rows pair identifiers with ids but record no instance
            // of the service. The planned row's since value is the fixture's starting wall time in
            // milliseconds.
            ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db,
                                   "CREATE TABLE planned (identifier TEXT PRIMARY KEY NOT NULL, request TEXT NOT NULL, "
                                   "since INTEGER NOT NULL, position INTEGER NOT NULL);"
                                   "CREATE TABLE shown (identifier TEXT PRIMARY KEY NOT NULL, id INTEGER NOT NULL);"
                                   "INSERT INTO planned VALUES ('daily', '{\"title\":\"Title\",\"body\":\"Body\","
                                   "\"sound\":true,\"trigger\":{\"kind\":\"calendar\",\"hour\":9,\"minute\":0,"
                                   "\"repeats\":true}}', 1773144000000, 1);"
                                   "INSERT INTO shown VALUES ('a', 1), ('b', 2)",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
            break;
        }
        // Stored against a key other than the current bus's, paired with the current daemon's
        // unique name.
        case Earlier::anotherLogin:
            // The same unique name on another bus: a new login's bus hands names out afresh.
            for (auto [identifier, id] : {std::pair{"a", 1u}, std::pair{"b", 2u}})
                notifications::NotificationStore(database).putShown(
                    identifier, id, notifications::serverKey("0123456789abcdef0123456789abcdef", daemon->uniqueName()));
            break;
        }
        // The replacement daemon numbers from 1 again, so "a"'s stored id 1 can now belong to
        // anyone.
        if (c.earlier == Earlier::restartedWithinOneProcess || c.earlier == Earlier::restartedBetweenTwoProcesses) {
            daemon.reset();
            daemon = std::make_unique<NotifyDaemon>(bus, folder / "later.log");
            ASSERT_TRUE(daemon->running());
        }
        // Only restartedWithinOneProcess keeps its centre; every other case reads the store
        // through a new one.
        if (c.earlier != Earlier::restartedWithinOneProcess) {
            // The old centre is released before the new one is made, so only one centre uses the
            // database at a time.
            center.reset();
            center = make();
        }
        if (c.earlier == Earlier::earlierVersionsDatabase) {
            EXPECT_EQ(await(center->pendingRequests()), std::vector<NotificationRequest>{request("daily", nineDaily)});
        }
        Recorder delegate;
        center->setDelegate(&delegate);

        // Another application's notification now has the id "a" had.
        const auto others = daemon->notifyAsAnotherApplication();
        ASSERT_EQ(others, 1u);
        daemon->emit("ActionInvoked", "us", others, "default", 0);
        // Neither the click on 1 nor the stale stored ids make "a" or "b" count as delivered.
        EXPECT_TRUE(delivered(*center).empty());

        // Shown again while the earlier instance's id of it is still stored, "b" replaces nothing.
        await(center->add(request("b", TimeIntervalTrigger{1, false})));
        continuousSeconds += 1;
        deliverDue(*center);
        auto shown = daemon->calls("Notify", 2);
        ASSERT_EQ(shown.size(), 2u);
        // Replaces id 0 means "b" was not taken as replacing the stale id 2.
        EXPECT_EQ(shown[1].rfind("Notify \"Kivo Test\" 0 ", 0), 0u) << shown[1];
        EXPECT_EQ(delivered(*center), std::vector<std::string>{"b"});

        // Removing "a" closes nothing: its id is the other application's now.
        onMain([&] { center->removeDeliveredNotifications({"a"}); });
        // The calls list is empty: no close was sent for "a".
        EXPECT_TRUE(daemon->calls("CloseNotification").empty());

        // A click on "b" as shown now is heard.
        daemon->emit("ActionInvoked", "us", 2, "default", 0);
        ASSERT_TRUE(eventually([&] { return !delegate.get().empty(); }));
        test::drainMain();
        EXPECT_EQ(delegate.get(), std::vector<std::string>{"b " + std::string(kDefaultNotificationAction)});
        center->setDelegate(nullptr);
    }
}

// A daily 09:00 calendar request and a one-hour interval are stored; a request removed before the
// centre closes must not come back.
TEST_F(DesktopNotificationsTest, PlannedRequestsOutliveTheProcessAndFireOnTheUsersWallClock) {
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    test::DefaultZone berlin("Europe/Berlin");
    CalendarTrigger nineDaily;
    nineDaily.hour = 9;
    nineDaily.minute = 0;
    nineDaily.repeats = true;
    std::vector<NotificationRequest> planned{request("daily", nineDaily),
                                             request("interval", TimeIntervalTrigger{3600, false}, "Later", false)};
    {
        auto earlier = make();
        for (const auto& r : planned) await(earlier->add(r));
        await(earlier->add(request("removed", TimeIntervalTrigger{1, false})));
        onMain([&] { earlier->removePendingRequests({"removed"}); });
    }
    // The new centre returns both requests, equal and in the order they were added, and without
    // "removed".
    EXPECT_EQ(await(make()->pendingRequests()), planned);

    // The hour of the interval passes while no process runs: it fires at start. 09:00 in Berlin
    // the next day is 08:00 UTC, a second later.
    wallSeconds += 20 * 3600 - 1;
    auto later = make();
    auto calls = daemon.calls("Notify", 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("\"Later\""), std::string::npos);
    // The interval fired once at start and left. Only the repeating daily request remains.
    EXPECT_EQ(await(later->pendingRequests()), std::vector<NotificationRequest>{planned[0]});

    // The one remaining second reaches 08:00 UTC, which is 09:00 in Berlin.
    wallSeconds += 1;
    deliverDue(*later);
    calls = daemon.calls("Notify", 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1].find("\"Title\""), std::string::npos);
    EXPECT_EQ(pending(*later), std::vector<std::string>{"daily"});
}

// Made and used at once on the main actor, before the task that reads the planned requests runs.
Awaitable<std::vector<std::string>> addRightAfterMaking(DesktopNotificationOptions options) {
    auto center = makeDesktopUserNotificationCenter(std::move(options));
    co_await center->add(request("a", TimeIntervalTrigger{30, false}, "Again"));
    std::vector<std::string> ids;
    for (const auto& r : co_await center->pendingRequests()) ids.push_back(r.identifier);
    co_return ids;
}

// The earlier centre stores "a" and "b" and is gone before addRightAfterMaking runs. Its "a" and
// the new one share an identifier, so the expected list has "a" once, ahead of "b".
TEST_F(DesktopNotificationsTest, UsedBeforeItsFirstTaskRanItStillKnowsWhatWasPlanned) {
    {
        auto earlier = make();
        for (const char* id : {"a", "b"}) await(earlier->add(request(id, TimeIntervalTrigger{60, false})));
    }
    EXPECT_EQ(await(addRightAfterMaking(options())), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DesktopNotificationsTest, AOnceTriggerMissedWhileNoProcessRanFiresOnceAtStart) {
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    CalendarTrigger once;
    once.year = 2026;
    once.month = 3;
    once.day = 11;
    once.hour = 7;
    once.minute = 15;
    { await(make()->add(request("once", once))); }
    // Three days on, the once trigger is long past. It fires once at start and leaves the pending
    // list.
    wallSeconds += 3 * 86400;
    auto later = make();
    EXPECT_EQ(daemon.calls("Notify", 1).size(), 1u);
    EXPECT_TRUE(pending(*later).empty());
    ASSERT_TRUE(numbered(1));
    // A third centre on the same store sends no second Notify, so the missed trigger is not fired
    // again.
    later.reset();
    make();
    EXPECT_EQ(daemon.calls("Notify").size(), 1u);
}

TEST_F(DesktopNotificationsTest, TimersFireIntervalTriggersOnTheirOwn) {
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    auto center = make(true);
    // With real timers, a 0.05-second interval fires without deliverDue.
    await(center->add(request("soon", TimeIntervalTrigger{0.05, false})));
    EXPECT_TRUE(eventually([&] { return daemon.calls("Notify").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return pending(*center).empty(); }));
}

// The same centre answers denied while no service is on the bus and authorized once the daemon
// joins.
TEST_F(DesktopNotificationsTest, AuthorisedOnlyWhileTheServiceIsOnTheBus) {
    auto center = make();
    EXPECT_EQ(await(center->authorizationStatus()), NotificationAuthorizationStatus::denied);
    EXPECT_FALSE(await(center->requestAuthorization()));
    NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    EXPECT_EQ(await(center->authorizationStatus()), NotificationAuthorizationStatus::authorized);
    EXPECT_TRUE(await(center->requestAuthorization()));
}

// A session bus of its own that could start the service on demand, though nothing runs it yet.
TEST_F(DesktopNotificationsTest, AuthorisedWhenTheServiceCanBeStartedOnTheBus) {
    // The service file's Exec is /bin/false, so activation could never succeed. The name being
    // activatable is what the authorized status rests on.
    auto folder = home.root() / "activatable";
    fs::create_directories(folder / "services");
    test::writeFile(folder / "services" / "org.freedesktop.Notifications.service",
                    "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n");
    test::PrivateSessionBus activating(folder / "services");
    ASSERT_TRUE(activating.running());
    auto center = make();
    EXPECT_EQ(await(center->authorizationStatus()), NotificationAuthorizationStatus::authorized);
}

TEST_F(DesktopNotificationsTest, BadgeIsTheLauncherEntrysCount) {
    // Setting 0 hides the count rather than showing zero. The application URI is the bundle
    // identifier plus ".desktop".
    test::LauncherUpdates updates;
    auto center = make();
    await(center->setBadgeCount(3));
    await(center->setBadgeCount(0));
    EXPECT_EQ(updates.wait(2), (std::vector<std::string>{
                                   "application://app.kivo.test.desktop count=x:3 count-visible=b:true @/app/kivo/LauncherEntry",
                                   "application://app.kivo.test.desktop count=x:0 count-visible=b:false @/app/kivo/LauncherEntry"}));
}

TEST_F(DesktopNotificationsTest, BadgeFailsWithoutASessionBus) {
    // Saved so the real private bus can be restored after pointing the centre at a socket that
    // doesn't exist.
    const std::string address = bus.address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-bus", 1);
    auto center = make();
    EXPECT_THROW(await(center->setBadgeCount(1)), PlatformError);
    // Without a bus, the badge call throws, while the authorisation status is reported as denied.
    EXPECT_EQ(await(center->authorizationStatus()), NotificationAuthorizationStatus::denied);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

TEST_F(DesktopNotificationsTest, SettingsOpenTheDesktopsPanelWhereOneIsKnown) {
    auto tools = home.root() / "bin";
    fs::create_directories(tools);
    auto record = home.root() / "opened";
    for (const char* program : {"gnome-control-center", "systemsettings"}) {
        // Each fake tool appends "$0 $*" to the record. $0 is the script's full path, so the
        // expected line also shows which program on the prefixed PATH was run.
        test::writeFile(tools / program, "#!/bin/sh\necho \"$0 $*\" >> " + record.string() + "\n");
        // owner_all makes the scripts executable.
        fs::permissions(tools / program, fs::perms::owner_all);
    }
    // Both variables are saved so they can be restored at the end, or unset if XDG_CURRENT_DESKTOP
    // was not set.
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
    const char* desktop = ::getenv("XDG_CURRENT_DESKTOP");
    const std::string savedDesktop = desktop ? desktop : "";
    ::setenv("PATH", (tools.string() + ":" + path).c_str(), 1);
    auto center = make();
    struct Case {
        const char* desktop;
        const char* opened;
    };
    // XFCE opens nothing. "ubuntu:GNOME" is a colon-separated list that contains GNOME. KDE opens
    // its own module.
    for (const auto& c : {Case{"XFCE", ""}, Case{"ubuntu:GNOME", "gnome-control-center notifications"},
                          Case{"KDE", "systemsettings kcm_notifications"}}) {
        const char* session = c.desktop;
        const std::string opened = c.opened;
        fs::remove(record);
        ::setenv("XDG_CURRENT_DESKTOP", session, 1);
        // The tool may run after openSettings returns, so the record is polled for.
        center->openSettings();
        if (!opened.empty()) {
            EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << session;
            EXPECT_TRUE(eventually([&] { return test::readFile(record) == (tools / opened).string() + "\n"; }))
                << session << ": " << (fs::exists(record) ? test::readFile(record) : "");
        } else {
            // With nothing expected, a short wait gives a mistaken launch the chance to write
            // before the record is checked for absence.
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(fs::exists(record)) << session;
        }
    }
    ::setenv("PATH", path.c_str(), 1);
    if (desktop) ::setenv("XDG_CURRENT_DESKTOP", savedDesktop.c_str(), 1);
    else ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace kivo::platform
