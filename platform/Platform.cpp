/*
 * Holds the process-wide Platform, built once with the desktop implementation of its services.
 * current() returns a mutable reference, so a test can replace members. A ScopedPlatform copies
 * the whole set on construction and puts it back when it ends.
 */
#include "platform/Platform.h"

#include "platform/AppShortcuts.h"
#include "platform/Authorization.h"
#include "platform/Bundle.h"
#include "platform/Dragging.h"
#include "platform/EventMonitor.h"
#include "platform/LoginItem.h"
#include "platform/NetworkPath.h"
#include "platform/NotificationCenter.h"
#include "platform/Pasteboard.h"
#include "platform/Services.h"
#include "platform/UserDefaults.h"
#include "platform/UserNotifications.h"
#include "platform/Windows.h"

namespace kivo::platform {

Platform& Platform::current() {
    // Built on the first call and never destroyed. The null entries leave those members unset.
    static Platform* platform = new Platform{
        BundleInfo::loadMain(),
        makeSqliteUserDefaultsStore(),
        makeXcbPasteboard(),
        makeAutostartLoginItem(),
        makeDesktopNetworkPathMonitor(),
        std::make_shared<NotificationCenter>(),
        makeDbusDistributedNotificationCenter(),
        makeModelEventMonitor(),
        nullptr,
        makeModelAppShortcutsRegistry(),
        makeDbusServices(),
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        makeHostWindowServer(),
        makeModelDragSessions(),
        authorization::makeDesktopAuthorizationServices(),
    };
    return *platform;
}

ScopedPlatform::ScopedPlatform() : saved_(Platform::current()) {}

// Assigns the saved copy back over whatever was changed while the scope lived.
ScopedPlatform::~ScopedPlatform() { Platform::current() = saved_; }

}  // namespace kivo::platform
