#include "platform/core/Platform.h"

#include "platform/clipboard/Pasteboard.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/dbus/Services.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/Dragging.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Windows.h"
#include "platform/files/Bundle.h"
#include "platform/intents/AppShortcuts.h"
#include "platform/network/NetworkPath.h"
#include "platform/notifications/UserNotifications.h"
#include "platform/signin/Authorization.h"

namespace kivo::platform {

Platform& Platform::current() {
    static Platform* platform = new Platform{
        BundleInfo::loadMain(),
        makeSqliteUserDefaultsStore(),
        makeXcbPasteboard(),
        makeAutostartLoginItem(),
        makeDesktopNetworkPathMonitor(),
        std::make_shared<NotificationCenter>(),
        makeDbusDistributedNotificationCenter(),
        makeX11EventMonitor(),
        nullptr,
        makeModelAppShortcutsRegistry(),
        makeDbusServices(),
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        makeX11WindowServer(),
        makeX11DragSessions(),
        authorization::makeDesktopAuthorizationServices(),
    };
    return *platform;
}

ScopedPlatform::ScopedPlatform() : saved_(Platform::current()) {}

ScopedPlatform::~ScopedPlatform() { Platform::current() = saved_; }

}  // namespace kivo::platform
