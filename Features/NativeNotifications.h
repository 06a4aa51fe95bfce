#pragma once
// The application's local notifications: the delegate of the user notification centre, which
// hears when the user opens one of them.

#include "platform/UserNotifications.h"

#include <memory>
#include <string_view>

namespace kivo::features {

class NativeNotifications final : public platform::UserNotificationCenterDelegate {
public:
    // Set when the user opened one of the application's notifications; cleared by whoever reads it.
    static constexpr std::string_view inboxOpenKey = "kivo.desktop.inbox.open";

    // The one handler of the process, made on first use. Main actor.
    static NativeNotifications& shared();
    // Replaces the process-wide handler (tests); the one replaced is kept alive. Main actor.
    static void replaceShared(std::unique_ptr<NativeNotifications> notifications);

    // Takes the application's notification centre of the platform context in force.
    NativeNotifications();

    // The user notification centre of the application.
    std::shared_ptr<platform::UserNotificationCenter> center;

    // Main actor: records the open in the standard defaults and tells the host ("inbox").
    void userNotificationCenter(platform::UserNotificationCenter& center,
                                const platform::NotificationResponse& response) override;
};

}  // namespace kivo::features
