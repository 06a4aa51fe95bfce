/*
 * Implements the notifications.* methods of the bridge and the click delegate of the user
 * notification centre. `perform` answers the reading methods (permission, requestPermission,
 * openSettings, takeOpen) at once and chains the mutating ones (sync, clear, test) through
 * `mutation_`, so each starts only after the one before it has ended. `reconcile` first records a
 * stale nudge that came due and removes every pending request of ours except test ones. Then it
 * either wipes delivered notifications, flags and the badge (clear), or, when permission is
 * granted, adds the reminders, the next stale nudge and the badge again from the host's state.
 * State kept between calls lives in the standard user defaults under the header's keys.
 */
#include "Features/NativeNotifications.h"

#include "Features/Kivo3InboxReminder.h"
#include "Features/Kivo3StaleNudge.h"
#include "Lib/NativeFailure.h"
#include "platform/calendar/Zones.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/Uuid.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notifications/DesktopNotifications.h"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kivo::features {

using platform::Awaitable;
using platform::MainActor;
using platform::Platform;
namespace calendar = platform::calendar;
namespace json = boost::json;

namespace {

using Status = platform::NotificationAuthorizationStatus;

// Provisional and ephemeral authorization count as granted. Any status not listed maps to
// "default", and "default" is the only answer that makes requestPermission ask the user.
const char* permissionText(Status status) {
    switch (status) {
    case Status::authorized:
    case Status::provisional:
    case Status::ephemeral: return "granted";
    case Status::denied: return "denied";
    default: return "default";
    }
}

std::shared_ptr<platform::UserDefaults> defaults() { return Platform::current().defaults->standard(); }

// A missing key or a value that is neither double nor integer reads as 0, which `reconcile` takes
// as nothing scheduled or fired.
double doubleAt(std::string_view key) {
    auto value = defaults()->get(key);
    if (!value) return 0;
    if (auto* d = std::get_if<double>(&*value)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*i);
    return 0;
}

// Puts the prefix in front, so "reminder.0" becomes "kivo.desktop.inbox.reminder.0" and the prefix
// filters in `reconcile` find it again.
std::string identifier(std::string_view rest) {
    std::string id(NativeNotifications::prefix);
    id += rest;
    return id;
}

bool startsWith(const std::string& text, std::string_view start) { return std::string_view(text).starts_with(start); }

// A boolean, or a number that is exactly 1 or 0, as a plain conversion reads it; anything else is
// false.
bool readsAsTrue(const json::value* value) {
    if (!value) return false;
    if (value->is_bool()) return value->get_bool();
    if (value->is_number()) {
        boost::system::error_code error;
        double number = value->to_number<double>(error);
        return !error && number == 1;
    }
    return false;
}

// Wall-clock time cut to milliseconds; `reconcile` divides its count by 1000 to get the seconds it
// stores in defaults.
calendar::Instant now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

platform::NotificationContent contentOf(std::string title, std::string body) {
    return {std::move(title), std::move(body), true};
}

Awaitable<const char*> permission(platform::UserNotificationCenter& center) {
    auto reading = center.authorizationStatus();
    co_return permissionText(co_await std::move(reading));
}

// The work of notifications.sync (with the host's state) and notifications.clear (without).
Awaitable<void> reconcile(std::shared_ptr<platform::UserNotificationCenter> center,
                          std::optional<json::object> state) {
    auto store = defaults();
    auto started = now();
    // If the nudge scheduled by the last sync has a fire time at or before now, it came due and
    // its time is recorded as fired: scheduled 1000.0 with now 1000.5 records 1000.0. The
    // scheduled key is removed either way, because the pending nudge is removed below and is only
    // scheduled again if it still applies.
    double scheduled = doubleAt(NativeNotifications::scheduledKey);
    double nowSeconds = static_cast<double>(started.time_since_epoch().count()) / 1000;
    if (scheduled > 0 && scheduled <= nowSeconds) store->set(NativeNotifications::firedKey, scheduled);
    store->remove(NativeNotifications::scheduledKey);

    // Requests made by showTest are spared, so a test sent just before a sync or clear still
    // shows.
    const std::string testPrefix = identifier("test.");
    auto listing = center->pendingRequests();
    std::vector<std::string> stale;
    for (const auto& request : co_await std::move(listing)) {
        if (startsWith(request.identifier, NativeNotifications::prefix) && !startsWith(request.identifier, testPrefix))
            stale.push_back(request.identifier);
    }
    center->removePendingRequests(stale);

    // clear: also removes every delivered notification of ours, both flags, and sets the badge to
    // 0.
    if (!state) {
        auto deliveredListing = center->deliveredNotifications();
        std::vector<std::string> shown;
        for (auto& id : co_await std::move(deliveredListing))
            if (startsWith(id, NativeNotifications::prefix)) shown.push_back(std::move(id));
        center->removeDeliveredNotifications(shown);
        store->remove(NativeNotifications::firedKey);
        store->remove(NativeNotifications::inboxOpenKey);
        auto clearing = center->setBadgeCount(0);
        co_await std::move(clearing);
        co_return;
    }

    // Without granted permission nothing is added, although the pending requests are already gone,
    // and the badge is left as it was.
    auto reading = permission(*center);
    if (std::string_view(co_await std::move(reading)) != "granted") co_return;

    auto captured = Kivo3StaleNudge::captureTimes(state->if_contains("createdAts"));
    // The number of captured creation times; it feeds the reminder's text and the badge.
    auto count = static_cast<std::int64_t>(captured.size());

    auto reminder = Kivo3InboxReminder::sanitize(state->if_contains("reminder"));
    if (reminder.enabled) {
        if (auto content = Kivo3InboxReminder::notificationContent(count, reminder.minCount)) {
            // Each trigger component gets its own index, so three components make reminder.0,
            // reminder.1 and reminder.2. They repeat, and each add is awaited before the next.
            int i = 0;
            for (const auto& c : reminder.calendarTriggerComponents()) {
                platform::CalendarTrigger trigger;
                trigger.weekday = c.weekday;
                trigger.day = c.day;
                trigger.hour = c.hour;
                trigger.minute = c.minute;
                trigger.repeats = true;
                platform::NotificationRequest request{identifier("reminder." + std::to_string(i++)),
                                                      contentOf(content->title, content->body), trigger};
                auto adding = center->add(std::move(request));
                co_await std::move(adding);
            }
        }
    }

    auto nudge = Kivo3StaleNudge::sanitize(state->if_contains("staleNudge"));
    auto lastFired = Kivo3StaleNudge::lastFiredAt(doubleAt(NativeNotifications::firedKey));
    auto zone = calendar::zones::defaultZone();
    // The one "stale" request is added only when nextFire yields a time and the content for its
    // stale count exists.
    if (auto fire = nudge.nextFire(captured, lastFired, started, zone)) {
        auto staleCount = Kivo3StaleNudge::staleCount(captured, nudge.afterDays, *fire);
        if (auto content = Kivo3StaleNudge::notificationContent(staleCount, nudge.afterDays)) {
            // The trigger carries the local year, month, day, hour and minute of the fire instant
            // in the default zone and does not repeat, so it fires once.
            auto local = calendar::zones::localTime(*fire, zone);
            platform::CalendarTrigger trigger;
            trigger.year = local.year;
            trigger.month = local.month;
            trigger.day = local.day;
            trigger.hour = local.hour;
            trigger.minute = local.minute;
            platform::NotificationRequest request{identifier("stale"), contentOf(content->title, content->body),
                                                  trigger};
            auto adding = center->add(std::move(request));
            co_await std::move(adding);
            // Stored in seconds so that the next reconcile can tell whether this nudge came due.
            store->set(NativeNotifications::scheduledKey, static_cast<double>(fire->time_since_epoch().count()) / 1000);
        }
    }

    // The badge shows the count only when badgeEnabled reads as true, and it is capped at
    // INT32_MAX. An absent, false or other value gives 0.
    int badge = readsAsTrue(state->if_contains("badgeEnabled")) ? static_cast<int>(std::min<std::int64_t>(count, INT32_MAX)) : 0;
    auto setting = center->setBadgeCount(badge);
    co_await std::move(setting);
}

// Refuses with permission_denied unless permission is granted. The identifier takes a fresh UUID
// under "test.", so each test is distinct and is not removed by reconcile.
Awaitable<void> showTest(std::shared_ptr<platform::UserNotificationCenter> center) {
    auto reading = permission(*center);
    if (std::string_view(co_await std::move(reading)) != "granted")
        throw bridge::NativeFailure("permission_denied", "Allow notifications on this device first.");
    platform::NotificationRequest request{identifier("test." + platform::newUuidString()),
                                          contentOf("It\u2019s time to clear your Inbox",
                                                    "Your Kivo notifications are working."),
                                          platform::TimeIntervalTrigger{1, false}};
    auto adding = center->add(std::move(request));
    co_await std::move(adding);
}

// Runs `work` once `previous` has ended, however it ended.
Awaitable<void> after(std::shared_ptr<platform::SpawnedTask<void>> previous, Awaitable<void> work) {
    // A null `previous` (the first mutation) starts the work at once.
    if (previous) {
        auto waiting = previous->failure();
        co_await std::move(waiting);
    }
    co_await std::move(work);
}

}  // namespace

// Made on the first call by the main actor's shared holder.
NativeNotifications& NativeNotifications::shared() {
    return platform::MainActorShared<NativeNotifications>::get([] { return new NativeNotifications; });
}

void NativeNotifications::replaceShared(std::unique_ptr<NativeNotifications> notifications) {
    platform::MainActorShared<NativeNotifications>::replace(std::move(notifications));
}

// The handler hears the user's clicks from its making on, not only once boot has asserted it as
// the delegate: a click before boot is kept for notifications.takeOpen.
NativeNotifications::NativeNotifications() : center(platform::userNotificationCenter()) {
    if (center) center->setDelegate(this);
}

NativeNotifications::~NativeNotifications() {
    // Clears the delegate only while it still points here, so a handler set later keeps its place.
    if (center && center->delegate() == this) center->setDelegate(nullptr);
}

Awaitable<json::value> NativeNotifications::perform(std::string method, json::object args) {
    MainActor::assertOnMain();
    // The local copy of the shared pointer keeps the centre alive across every suspension below.
    auto centre = center;
    if (method == "notifications.permission") co_return co_await permission(*centre);
    if (method == "notifications.requestPermission") {
        auto first = permission(*centre);
        // The prompt appears only while undetermined; granted or denied skip it, and the answer is
        // read again afterwards.
        if (std::string_view(co_await std::move(first)) == "default") {
            auto asking = centre->requestAuthorization();
            co_await std::move(asking);
        }
        co_return co_await permission(*centre);
    }
    if (method == "notifications.openSettings") {
        centre->openSettings();
        co_return nullptr;
    }
    if (method == "notifications.takeOpen") {
        auto store = defaults();
        // Read and cleared together: the answer is true only for a stored boolean true, so a
        // second takeOpen answers false.
        auto value = store->get(inboxOpenKey);
        store->remove(inboxOpenKey);
        auto* flag = value ? std::get_if<bool>(&*value) : nullptr;
        co_return flag && *flag;
    }
    // The work is chosen before anything is spawned, so an unknown method throws here and leaves
    // `mutation_` unchanged.
    Awaitable<void> work = [&]() -> Awaitable<void> {
        if (method == "notifications.sync") return reconcile(centre, std::move(args));
        if (method == "notifications.clear") return reconcile(centre, std::nullopt);
        if (method == "notifications.test") return showTest(centre);
        throw bridge::NativeFailure("unsupported", "Unknown notification operation.");
    }();
    // Mutations run one after another in the order of their requests; a failed one does not stop
    // the next, and each request waits for its own work only.
    auto task = platform::SpawnedTask<void>::spawn(MainActor::executor(), after(mutation_, std::move(work)));
    // Set before awaiting, so a request that arrives meanwhile chains after this one.
    mutation_ = task;
    auto waiting = task->value();
    co_await std::move(waiting);
    co_return nullptr;
}

void NativeNotifications::userNotificationCenter(platform::UserNotificationCenter&,
                                                 const platform::NotificationResponse& response) {
    MainActor::assertOnMain();
    // Only the default action, a click on the notification itself, counts; any other action
    // returns without change.
    if (response.actionIdentifier != platform::kDefaultNotificationAction) return;
    // The flag is written before the callback, so notifications.takeOpen sees the open even when
    // the host is told at once.
    if (auto store = defaults()) store->set(inboxOpenKey, true);
    // Before boot there is no callback: the flag waits for notifications.takeOpen.
    if (inboxOpened) inboxOpened();
}

}  // namespace kivo::features
