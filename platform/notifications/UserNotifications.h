#pragma once
// Notifications shown to the user: the application's notification centre, with local
// notifications planned with triggers, shown, answered by the user and withdrawn, the
// application's badge, and the permission to notify. The model here keeps everything in memory; a
// test (or a host) answers in the user's place through `simulateResponse` and delivers what is due
// through `deliverDue`. Real implementation: org.freedesktop.Notifications on the session bus with
// a scheduler of our own (DesktopNotifications.h).

#include "platform/core/Task.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::platform {

// The user's answer to one delivered notification.
struct NotificationResponse {
    // The notification's request identifier.
    std::string identifier;
    // What the user did; opening the notification is the default action.
    std::string actionIdentifier = "com.apple.UNNotificationDefaultActionIdentifier";
};

// The action of a click on the notification itself.
inline constexpr const char* kDefaultNotificationAction = "com.apple.UNNotificationDefaultActionIdentifier";

// The platform's authorisation values, in its numbering.
enum class NotificationAuthorizationStatus : int {
    notDetermined = 0,
    denied = 1,
    authorized = 2,
    provisional = 3,
    ephemeral = 4,
};

struct NotificationContent {
    std::string title;
    std::string body;
    // The platform's default sound.
    bool defaultSound = true;
    bool operator==(const NotificationContent&) const = default;
};

// Fires when the wall clock of the user's zone matches the given components (those absent
// match any value); once, or every time it matches.
struct CalendarTrigger {
    std::optional<int> year, month, day, hour, minute;
    // 1 = Sunday ... 7 = Saturday.
    std::optional<int> weekday;
    bool repeats = false;
    bool operator==(const CalendarTrigger&) const = default;
};

// Fires once (or every time) the interval has passed since the request was added.
struct TimeIntervalTrigger {
    double seconds = 0;
    bool repeats = false;
    bool operator==(const TimeIntervalTrigger&) const = default;
};

using NotificationTrigger = std::variant<CalendarTrigger, TimeIntervalTrigger>;

struct NotificationRequest {
    std::string identifier;
    NotificationContent content;
    NotificationTrigger trigger;
    bool operator==(const NotificationRequest&) const = default;
};

class UserNotificationCenter;

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    // Main actor: the user answered one of the application's notifications.
    virtual void userNotificationCenter(UserNotificationCenter& center, const NotificationResponse& response) = 0;
};

class UserNotificationCenter {
public:
    virtual ~UserNotificationCenter() = default;
    // Held without ownership, as a delegate is; the delegate outlives the centre's use of it.
    virtual void setDelegate(UserNotificationCenterDelegate* delegate) = 0;
    virtual UserNotificationCenterDelegate* delegate() const = 0;

    // Any thread: the user answers a notification; the delegate in place hears of it on the
    // main actor. Nothing happens without a delegate.
    virtual void simulateResponse(NotificationResponse response) = 0;

    // What the main actor uses; every operation reports back once, failures as PlatformError.
    virtual Awaitable<NotificationAuthorizationStatus> authorizationStatus() = 0;
    // Asks for alert, sound and badge; answers whether they were granted.
    virtual Awaitable<bool> requestAuthorization() = 0;
    // Plans the request; one with the identifier of a pending or delivered one replaces it.
    virtual Awaitable<void> add(NotificationRequest request) = 0;
    virtual Awaitable<std::vector<NotificationRequest>> pendingRequests() = 0;
    virtual void removePendingRequests(const std::vector<std::string>& identifiers) = 0;
    // The identifiers of the requests whose notifications are shown now.
    virtual Awaitable<std::vector<std::string>> deliveredNotifications() = 0;
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
    virtual Awaitable<void> setBadgeCount(int count) = 0;
    // Opens the desktop's notification settings where it has any; whether they opened is not told.
    virtual void openSettings() = 0;
};

// The model, with what tests script and read.
class ModelUserNotificationCenter : public UserNotificationCenter {
public:
    NotificationAuthorizationStatus status = NotificationAuthorizationStatus::authorized;
    // Answer to requestAuthorization: the status it leaves behind, or an error to throw.
    NotificationAuthorizationStatus statusAfterRequest = NotificationAuthorizationStatus::authorized;
    std::optional<std::string> requestError;
    int authorizationRequests = 0;
    // The next `failAddAfter` additions succeed, the one after fails with `addError` (once).
    std::optional<int> failAddAfter;
    std::string addError = "The notification could not be added.";
    std::optional<std::string> badgeError;
    int settingsOpened = 0;

    std::vector<NotificationRequest> pending;
    std::vector<NotificationRequest> delivered;
    std::optional<int> badge;

    // While set, every addition waits until it is resumed, as the platform's answers take their
    // time; the caller's task suspends meanwhile.
    std::shared_ptr<OneShot<void>> additionsWait;
    // The operations called so far, in order: "add <identifier>", "pendingRequests", ...
    std::vector<std::string> calls;

    // Moves the pending requests with a time-interval trigger to the delivered ones, as if their
    // time had come.
    void deliverDue();
};

std::shared_ptr<ModelUserNotificationCenter> makeModelUserNotificationCenter();

}  // namespace kivo::platform
