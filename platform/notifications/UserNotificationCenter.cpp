/*
 * Fills the current platform context's centre slot with the desktop centre on first use and
 * returns it.
 */
#include "platform/notifications/DesktopNotifications.h"

#include "platform/core/Platform.h"

namespace kivo::platform {

std::shared_ptr<UserNotificationCenter> userNotificationCenter() {
    auto& slot = Platform::current().userNotifications;
    if (!slot) slot = makeDesktopUserNotificationCenter();
    return slot;
}

}  // namespace kivo::platform
