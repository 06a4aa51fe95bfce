// The notifications.* methods through the C functions, on the user notification centre's model:
// permission, planning anew from the host's state, clearing, the test notification, the order of
// the mutating methods, and the user's click.

#include "tests/bridge/CaptureFixture.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/notifications/UserNotifications.h"
#include "tests/support/DefaultZone.h"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <thread>

namespace kivo::test {
namespace {

using boost::json::array;
using boost::json::object;
using platform::NotificationAuthorizationStatus;
using Notifications = features::NativeNotifications;

// Aliases for the fixture's message builders, so each expectation reads as result(value) or
// failure(code, text) and compares the whole final message.
constexpr auto& result = resultMessage;
constexpr auto& failure = errorMessage;

// Milliseconds since 1970 of `days` days before now.
double daysAgo(double days) {
    // The clock is read as a double count of milliseconds, so fractional days also work:
    // daysAgo(0.5) subtracts 43,200,000 ms and daysAgo(10) subtracts 864,000,000 ms.
    auto now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
    return now.count() - days * 86'400'000;
}

// Each test gets its own model centre, placed in the home before the capture handlers are built,
// and reads or changes it only through onMain, the actor the handlers use for it.
class NotificationMethodsTest : public CaptureTest {
protected:
    NotificationMethodsTest() {
        home->userNotifications = centre;
        // The handler takes the centre in force when it is made.
        installFreshCaptureHandlers();
    }

    // Sends one request through callAnew and returns its final message; methods that take no
    // arguments get an empty object.
    static object call(const std::string& id, const std::string& method, object args = {}) {
        return test::callAnew(id, method, args);
    }
    // The identifiers of the pending requests, read on the main actor.
    std::vector<std::string> pending() {
        std::vector<std::string> ids;
        onMain([&] {
            // The identifiers keep the order of the model's pending list, so the tests' vector
            // comparisons also check the order of additions.
            for (auto& r : centre->pending) ids.push_back(r.identifier);
        });
        return ids;
    }
    template <class Read>
    auto read(Read read) {
        // The result type is whatever Read returns for the centre, so it must be
        // default-constructible; it is assigned inside the main-actor callback and returned once
        // onMain comes back.
        std::invoke_result_t<Read, platform::ModelUserNotificationCenter&> value;
        onMain([&] { value = read(*centre); });
        return value;
    }
    template <class Change>
    void change(Change change) {
        // Changes to the model go through the main actor as well, never straight from the test
        // thread.
        onMain([&] { change(*centre); });
    }

    std::shared_ptr<platform::ModelUserNotificationCenter> centre = platform::makeModelUserNotificationCenter();
    DefaultZone zone{"Europe/Berlin"};
};

TEST_F(NotificationMethodsTest, PermissionTextsAndTheRequestAskOnlyWhenUndecided) {
    struct Case {
        NotificationAuthorizationStatus status;
        const char* text;
    };
    // Three statuses read as "granted"; only notDetermined reads as "default".
    const Case cases[] = {{NotificationAuthorizationStatus::authorized, "granted"},
                          {NotificationAuthorizationStatus::provisional, "granted"},
                          {NotificationAuthorizationStatus::ephemeral, "granted"},
                          {NotificationAuthorizationStatus::denied, "denied"},
                          {NotificationAuthorizationStatus::notDetermined, "default"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        change([&](auto& m) { m.status = c.status; });
        EXPECT_EQ(call("p", "notifications.permission"), result(c.text));
        EXPECT_EQ(call("r", "notifications.requestPermission"),
                  result(c.status == NotificationAuthorizationStatus::notDetermined ? "granted" : c.text));
    }
    // Of the five cases only notDetermined made a request, so exactly one authorization request is
    // counted.
    EXPECT_EQ(read([](auto& m) { return m.authorizationRequests; }), 1);
    change([](auto& m) {
        m.status = NotificationAuthorizationStatus::notDetermined;
        // An error set on the model comes back as native_error, with the model's message
        // unchanged.
        m.requestError = "The request failed.";
    });
    EXPECT_EQ(call("r", "notifications.requestPermission"), failure("native_error", "The request failed."));
    EXPECT_EQ(call("o", "notifications.openSettings"), result(nullptr));
    // openSettings answers null and counts one opening on the model.
    EXPECT_EQ(read([](auto& m) { return m.settingsOpened; }), 1);
    // An operation name the notifications group does not know is refused as unsupported, not as a
    // native error.
    EXPECT_EQ(call("u", "notifications.other"), failure("unsupported", "Unknown notification operation."));
}

TEST_F(NotificationMethodsTest, ASyncPlansRemindersANudgeAndTheBadgeFromScratch) {
    // Three capture times, two of them ten days old and 500 ms apart and one a day old; a weekly
    // reminder on three weekdays at 09:00; a nudge after 7 days; and the badge on.
    object state{{"createdAts", array{daysAgo(10), daysAgo(10) + 500, daysAgo(1)}},
                 {"reminder", object{{"enabled", true}, {"rule", "weekly;byday=MO,WE,FR"}, {"time", "09:00"}}},
                 {"staleNudge", object{{"enabled", true}, {"afterDays", 7}}},
                 {"badgeEnabled", true}};
    EXPECT_EQ(call("s", "notifications.sync", state), result(nullptr));
    // The three weekdays give three reminder requests numbered from 0. The ten-day-old captures
    // pass the 7-day threshold, so one stale nudge follows them.
    EXPECT_EQ(pending(), (std::vector<std::string>{"kivo.desktop.inbox.reminder.0", "kivo.desktop.inbox.reminder.1",
                                                   "kivo.desktop.inbox.reminder.2", "kivo.desktop.inbox.stale"}));
    auto reminder = read([](auto& m) { return m.pending.front(); });
    auto* trigger = std::get_if<platform::CalendarTrigger>(&reminder.trigger);
    ASSERT_TRUE(trigger);
    EXPECT_TRUE(trigger->repeats);
    // MO, the first day of the rule, is expected as weekday 2, so the numbering starts with Sunday
    // as 1.
    EXPECT_EQ(trigger->weekday, 2);
    EXPECT_EQ(trigger->hour, 9);
    // The badge counts the capture times: 3.
    EXPECT_EQ(read([](auto& m) { return m.badge; }), 3);
    double scheduled = 0;
    onMain([&] {
        auto value = platform::Platform::current().defaults->standard()->get(Notifications::scheduledKey);
        // The sync stores a time under scheduledKey in the standard defaults; it is read as a
        // double, and only its being positive is checked.
        if (value) scheduled = std::get<double>(*value);
    });
    EXPECT_GT(scheduled, 0);

    // A daily rule replaces the three with one; a test notification pending stays.
    change([](auto& m) { m.pending.push_back({"kivo.desktop.inbox.test.X", {"t", "b", true}, platform::TimeIntervalTrigger{1, false}}); });
    // Only the rule changes, so the nudge and badge settings carried over from the first sync
    // still apply.
    state["reminder"].as_object()["rule"] = "daily";
    EXPECT_EQ(call("s", "notifications.sync", state), result(nullptr));
    // The sync removes and re-adds only its own reminder and stale identifiers; the manually added
    // test request keeps its place at the front.
    EXPECT_EQ(pending(), (std::vector<std::string>{"kivo.desktop.inbox.test.X", "kivo.desktop.inbox.reminder.0",
                                                   "kivo.desktop.inbox.stale"}));

    // The badge reads a boolean, or the numbers 1 and 0; one text among the capture times
    // empties them all.
    struct Case {
        boost::json::value badgeEnabled;
        int badge;
    };
    // True and the number 1 enable the badge, giving 3. The number 0, the text "true" and an
    // absent key give 0.
    const Case cases[] = {{true, 3}, {1, 3}, {0, 0}, {"true", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.badgeEnabled));
        // Each case starts from a copy of state, so one case's badge setting never carries into
        // the next.
        auto args = state;
        // A null case stands for an absent key: the key is erased rather than stored as JSON null.
        if (c.badgeEnabled.is_null()) args.erase("badgeEnabled");
        else args["badgeEnabled"] = c.badgeEnabled;
        EXPECT_EQ(call("s", "notifications.sync", args), result(nullptr));
        EXPECT_EQ(read([](auto& m) { return m.badge; }), c.badge);
    }
    state["createdAts"] = array{daysAgo(10), "x"};
    EXPECT_EQ(call("s", "notifications.sync", state), result(nullptr));
    // The sync still answers a result and still removes its own requests; only the test
    // notification survives.
    EXPECT_EQ(pending(), std::vector<std::string>{"kivo.desktop.inbox.test.X"});
    EXPECT_EQ(read([](auto& m) { return m.badge; }), 0);
}

TEST_F(NotificationMethodsTest, WithoutPermissionASyncOnlyRemoves) {
    change([](auto& m) {
        m.pending.push_back({"kivo.desktop.inbox.reminder.0", {"t", "b", true}, platform::CalendarTrigger{}});
        m.status = NotificationAuthorizationStatus::denied;
        m.badge = 5;
    });
    // With permission, this state would set the badge to 1. The badge stays at 5, so a denied sync
    // leaves it alone and only removes.
    EXPECT_EQ(call("s", "notifications.sync", {{"createdAts", array{daysAgo(20)}}, {"badgeEnabled", true}}),
              result(nullptr));
    EXPECT_EQ(pending(), std::vector<std::string>{});
    EXPECT_EQ(read([](auto& m) { return m.badge; }), 5);
    // The test notification is refused before any request is made, and authorization is not asked
    // for either.
    EXPECT_EQ(call("t", "notifications.test"),
              failure("permission_denied", "Allow notifications on this device first."));
    EXPECT_EQ(read([](auto& m) { return m.authorizationRequests; }), 0);
}

TEST_F(NotificationMethodsTest, AFailedAdditionEndsTheSyncAndTheNextOneStartsClean) {
    // The weekly rule names three days, so a full sync adds three reminders.
    object state{{"createdAts", array{daysAgo(1)}},
                 {"reminder", object{{"enabled", true}, {"rule", "weekly;byday=MO,TU,WE"}}},
                 {"badgeEnabled", true}};
    // The model lets one addition through and fails the ones after it.
    change([](auto& m) { m.failAddAfter = 1; });
    EXPECT_EQ(call("s", "notifications.sync", state), failure("native_error", "The notification could not be added."));
    // The first reminder was already added when the second failed, and the failed sync does not
    // remove it.
    EXPECT_EQ(pending(), std::vector<std::string>{"kivo.desktop.inbox.reminder.0"});
    // An empty optional means setBadgeCount was never reached: the failure ended the sync before
    // its badge step.
    EXPECT_EQ(read([](auto& m) { return m.badge; }), std::nullopt);
    EXPECT_EQ(call("s", "notifications.sync", state), result(nullptr));
    // The next sync removes the leftover reminder and adds all three, so no identifier appears
    // twice; the badge becomes 1 for the single capture time.
    EXPECT_EQ(pending().size(), 3u);
    EXPECT_EQ(read([](auto& m) { return m.badge; }), 1);
}

TEST_F(NotificationMethodsTest, ClearWithdrawsWhatWasShownButNotAPendingTest) {
    // The test notification is planned one second ahead, without repeating, under an identifier
    // with a per-request suffix.
    EXPECT_EQ(call("t", "notifications.test"), result(nullptr));
    auto test = read([](auto& m) { return m.pending.front(); });
    EXPECT_TRUE(test.identifier.starts_with("kivo.desktop.inbox.test."));
    EXPECT_EQ(test.content, (platform::NotificationContent{"It\xE2\x80\x99s time to clear your Inbox",
                                                           "Your Kivo notifications are working.", true}));
    EXPECT_EQ(test.trigger, platform::NotificationTrigger(platform::TimeIntervalTrigger{1, false}));
    // The model's due requests are delivered, so the first test notification counts as shown and
    // clear has one of ours to withdraw.
    change([](auto& m) { m.deliverDue(); });
    EXPECT_EQ(call("t", "notifications.test"), result(nullptr));
    change([](auto& m) {
        // Another app's delivered notification must survive the clear, while our pending stale
        // nudge must go.
        m.delivered.push_back({"other.app", {}, platform::CalendarTrigger{}});
        m.pending.push_back({"kivo.desktop.inbox.stale", {}, platform::CalendarTrigger{}});
    });
    onMain([] {
        auto store = platform::Platform::current().defaults->standard();
        // The fired count and the open flag are set in the defaults, so the takeOpen below shows
        // that the clear reset the open flag.
        store->set(Notifications::firedKey, 5.0);
        store->set(Notifications::inboxOpenKey, true);
    });
    // The clear withdraws our delivered notification, removes our pending stale nudge, and sets
    // the badge to 0, even though a capture time is passed.
    EXPECT_EQ(call("c", "notifications.clear", {{"createdAts", array{1.0}}}), result(nullptr));
    auto delivered = read([](auto& m) {
        std::vector<std::string> ids;
        for (auto& r : m.delivered) ids.push_back(r.identifier);
        return ids;
    });
    EXPECT_EQ(delivered, std::vector<std::string>{"other.app"});
    EXPECT_EQ(pending().size(), 1u);
    // The only request left is the second test notification, still pending.
    EXPECT_TRUE(pending().front().starts_with("kivo.desktop.inbox.test."));
    EXPECT_EQ(read([](auto& m) { return m.badge; }), 0);
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(false));
}

TEST_F(NotificationMethodsTest, MutationsRunOneAfterAnotherAndEarlierErrorsAreIgnored) {
    // The centre takes its time over the test notification's addition, until the test releases it.
    auto additions = platform::OneShot<void>::make();
    change([&](auto& m) {
        // Every setBadgeCount now fails, which gives clear and sync an error at their badge step.
        m.badgeError = "No badge here.";
        m.additionsWait = additions;
    });
    // The three requests go out without waiting for answers, in this order.
    sendRequest("m1", "notifications.test");
    sendRequest("m2", "notifications.clear");
    sendRequest("m3", "notifications.sync", object{{"badgeEnabled", true}});
    auto calls = [&] { return read([](auto& m) { return m.calls; }); };
    // The loop polls until the stalled addition shows in the call list, giving up after the
    // fixture's patience.
    for (auto until = std::chrono::steady_clock::now() + test::patience;
         calls().size() < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The main actor is drained twice, so any work of m2 or m3 that was not queued behind m1 would
    // have reached the centre by now.
    drainMain();
    drainMain();
    // While the first waits, the others have not touched the centre.
    auto first = calls();
    ASSERT_EQ(first.size(), 2u) << ::testing::PrintToString(first);
    EXPECT_EQ(first[0], "authorizationStatus");
    EXPECT_TRUE(first[1].starts_with("add kivo.desktop.inbox.test.")) << first[1];
    // No message has come out, not even one for m1, while its addition waits.
    EXPECT_EQ(MessageLog::instance().count(), 0u);

    additions->resume();
    // The test notification sets no badge, so m1 succeeds despite the badge error.
    EXPECT_EQ(finalMessage("m1"), result(nullptr));
    EXPECT_EQ(finalMessage("m2"), failure("native_error", "No badge here."));
    // m3 still runs after m2 failed and gives its own badge error, so an earlier failure stops
    // nothing that is queued behind it.
    EXPECT_EQ(finalMessage("m3"), failure("native_error", "No badge here."));
    auto all = calls();
    all.erase(all.begin(), all.begin() + 2);
    // After m1's two calls, the first five are the clear and the last four are the sync. The sync
    // asks for the status only after removing, and it adds nothing because there are no capture
    // times.
    EXPECT_EQ(all, (std::vector<std::string>{"pendingRequests", "removePendingRequests", "deliveredNotifications",
                                             "removeDeliveredNotifications", "setBadgeCount", "pendingRequests",
                                             "removePendingRequests", "authorizationStatus", "setBadgeCount"}));
    // Only the test notification from m1 remains pending, since neither the clear nor the sync
    // removes it.
    EXPECT_EQ(pending().size(), 1u);
}

TEST_F(NotificationMethodsTest, AClickOnANotificationIsTakenOnce) {
    boot();
    // A response with the dismiss action is not an opening: no host event and no flag.
    centre->simulateResponse({"kivo.desktop.inbox.reminder.0", "dismiss"});
    drainMain();
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(false));
    // A response without an action is the default click: the host hears "inbox", and the flag is
    // taken once, then reads false.
    centre->simulateResponse({"kivo.desktop.inbox.reminder.0"});
    drainMain();
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"inbox"});
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(true));
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(false));
}

}  // namespace
}  // namespace kivo::test
