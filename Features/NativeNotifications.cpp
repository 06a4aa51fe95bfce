#include "Features/NativeNotifications.h"

#include "TauriNativeBridge/NativeCapture.h"
#include "platform/MainActor.h"
#include "platform/Platform.h"
#include "platform/UserDefaults.h"

#include <string>

namespace kivo::features {

using platform::MainActor;
using platform::Platform;

NativeNotifications& NativeNotifications::shared() {
    return platform::MainActorShared<NativeNotifications>::get([] { return new NativeNotifications; });
}

void NativeNotifications::replaceShared(std::unique_ptr<NativeNotifications> notifications) {
    platform::MainActorShared<NativeNotifications>::replace(std::move(notifications));
}

NativeNotifications::NativeNotifications() : center(Platform::current().userNotifications) {}

void NativeNotifications::userNotificationCenter(platform::UserNotificationCenter&,
                                                 const platform::NotificationResponse&) {
    MainActor::assertOnMain();
    if (auto defaults = Platform::current().defaults->standard()) defaults->set(inboxOpenKey, true);
    if (auto notify = bridge::NativeCapture::shared().notify) {
        static const std::string text(bridge::NativeCapture::inboxEventText);
        notify(text.c_str());
    }
}

}  // namespace kivo::features
