#pragma once
// The application's local notifications: the handler of the notifications.* methods, which
// rebuilds the inbox reminders, the stale-inbox nudge and the badge from the host's state, and
// the delegate of the user notification centre, which hears when the user opens one of them.

#include "platform/core/SpawnedTask.h"
#include "platform/notifications/UserNotifications.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::features {

class NativeNotifications final : public platform::UserNotificationCenterDelegate {
public:
    // Set when the user opened one of the application's notifications; cleared by whoever reads it.
    static constexpr std::string_view inboxOpenKey = "kivo.desktop.inbox.open";
    // Every identifier of a notification of ours begins with it.
    static constexpr std::string_view prefix = "kivo.desktop.inbox.";
    // When the pending stale nudge fires, and when the last one came due (seconds since 1970).
    static constexpr std::string_view scheduledKey = "kivo.desktop.stale.scheduled";
    static constexpr std::string_view firedKey = "kivo.desktop.stale.fired";

    // The one handler of the process, made on first use. Main actor.
    static NativeNotifications& shared();
    // Replaces the process-wide handler (tests); the one replaced is kept alive. Main actor.
    static void replaceShared(std::unique_ptr<NativeNotifications> notifications);

    // Takes the application's notification centre of the platform context in force, and becomes
    // its delegate.
    NativeNotifications();
    ~NativeNotifications() override;
    NativeNotifications(const NativeNotifications&) = delete;
    NativeNotifications& operator=(const NativeNotifications&) = delete;

    // The user notification centre of the application.
    std::shared_ptr<platform::UserNotificationCenter> center;
    // Tells the host that the user opened the inbox; the bridge sets it at boot. Main actor.
    std::function<void()> inboxOpened;

    // A notifications.* method. Main actor.
    platform::Awaitable<boost::json::value> perform(std::string method, boost::json::object args);

    // Main actor: a click on the notification records the open in the standard defaults and
    // tells the host ("inbox"); other answers change nothing.
    void userNotificationCenter(platform::UserNotificationCenter& center,
                                const platform::NotificationResponse& response) override;

private:
    // The most recent mutating method (sync, clear, test); the next one waits for it.
    std::shared_ptr<platform::SpawnedTask<void>> mutation_;
};

}  // namespace kivo::features
