#include "Features/NativeNotifications.h"

#include "TauriNativeBridge/NativeCapture.h"
#include "platform/MainActor.h"
#include "platform/Platform.h"
#include "platform/UserDefaults.h"

#include <string>
#include <vector>

namespace kivo::features {

using platform::MainActor;
using platform::Platform;

namespace {

NativeNotifications*& sharedSlot() {
    static NativeNotifications* notifications = nullptr;
    return notifications;
}

}  // namespace

NativeNotifications& NativeNotifications::shared() {
    MainActor::assertOnMain();
    auto& notifications = sharedSlot();
    if (!notifications) notifications = new NativeNotifications;
    return *notifications;
}

void NativeNotifications::replaceShared(std::unique_ptr<NativeNotifications> notifications) {
    MainActor::assertOnMain();
    // Kept: a centre may still hold the old handler as its delegate.
    static auto* retired = new std::vector<std::unique_ptr<NativeNotifications>>;
    if (sharedSlot()) retired->emplace_back(sharedSlot());
    sharedSlot() = notifications.release();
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
