#pragma once
// The user notification centre of the application: local notifications and the user's answers to
// them. Here a model; a test (or a host) answers in the user's place through `simulateResponse`.

#include <memory>
#include <string>

namespace kivo::platform {

// The user's answer to one delivered notification.
struct NotificationResponse {
    // The notification's request identifier.
    std::string identifier;
    // What the user did; opening the notification is the default action.
    std::string actionIdentifier = "com.apple.UNNotificationDefaultActionIdentifier";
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

    // Any thread: the user opens a notification; the delegate in place hears of it on the main
    // actor. Nothing happens without a delegate.
    virtual void simulateResponse(NotificationResponse response) = 0;
};

std::shared_ptr<UserNotificationCenter> makeModelUserNotificationCenter();

}  // namespace kivo::platform
