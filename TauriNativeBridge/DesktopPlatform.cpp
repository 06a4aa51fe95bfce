#include "TauriNativeBridge/DesktopPlatform.h"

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
#include "platform/signin/Authorization.h"

namespace kivo::bridge {

platform::Platform makeDesktopPlatform() {
    using namespace platform;
    // Nothing here reaches the desktop yet: each connects on first use. The services left out
    // (user notifications, audio, speech, language, the calendar store, the file manager) are
    // made by their own folders on first use.
    return Platform{
        .bundle = BundleInfo::loadMain(),
        .defaults = makeSqliteUserDefaultsStore(),
        .pasteboard = makeXcbPasteboard(),
        .loginItem = makeAutostartLoginItem(),
        .network = makeDesktopNetworkPathMonitor(),
        .notifications = std::make_shared<NotificationCenter>(),
        .distributed = makeDbusDistributedNotificationCenter(),
        .eventMonitor = makeX11EventMonitor(),
        .appShortcuts = makeModelAppShortcutsRegistry(),
        .services = makeDbusServices(),
        .windowServer = makeX11WindowServer(),
        .dragSessions = makeX11DragSessions(),
        .authorization = authorization::makeDesktopAuthorizationServices(),
    };
}

}  // namespace kivo::bridge
