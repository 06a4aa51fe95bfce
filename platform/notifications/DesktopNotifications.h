#pragma once
// The user notification centre of the desktop: notifications shown through the desktop's
// notification service on the session bus, planned requests kept in the application's data
// folder and fired from timers on the main actor while the host runs, the badge as the
// launcher's count.

#include "platform/core/ContinuousClock.h"
#include "platform/notifications/UserNotifications.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kivo::platform {

class BundleInfo;

struct DesktopNotificationOptions {
    // The database of planned and shown requests; empty: "Notifications.sqlite" in the
    // application's data folder.
    std::filesystem::path database;
    // The bundle whose name, icon and desktop file notifications carry; null: the platform's.
    std::shared_ptr<BundleInfo> bundle;
    // The clocks the triggers are measured on; empty: the real ones.
    std::function<std::chrono::system_clock::time_point()> wallClock;
    std::function<ContinuousClock::time_point()> continuousClock;
    // Whether timers deliver what comes due; without them only deliverDue() does.
    bool timers = true;
    // How long a call on the session bus may wait for its answer; what waits is the notification,
    // never the main actor. A notification the service has not answered by then is told as
    // unanswered, and its answer is still awaited for ten minutes.
    std::chrono::milliseconds callTimeout{25'000};
    // Where a notification the service did not show or did not answer in time is told (the main
    // actor calls it); empty: the user's journal, written off the main actor.
    std::function<void(const std::string& message)> warn;
};

class DesktopUserNotificationCenter : public UserNotificationCenter {
public:
    // Main actor: shows every planned request that is due by the clocks now, as the timers do
    // when they expire.
    virtual void deliverDue() = 0;
};

// The centre in force: the platform context's, else the desktop's (made on first use).
std::shared_ptr<UserNotificationCenter> userNotificationCenter();

std::shared_ptr<DesktopUserNotificationCenter> makeDesktopUserNotificationCenter(DesktopNotificationOptions options);
std::shared_ptr<UserNotificationCenter> makeDesktopUserNotificationCenter();

}  // namespace kivo::platform
