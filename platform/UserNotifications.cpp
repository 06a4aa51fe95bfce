/*
 * Supplies a model notification centre that keeps its delegate in an atomic pointer. It passes
 * each simulated answer to the main actor by posting a task, and that task reads the delegate only
 * when it runs.
 */
#include "platform/UserNotifications.h"

#include "platform/MainActor.h"

#include <atomic>

namespace kivo::platform {
namespace {

class ModelUserNotificationCenter final : public UserNotificationCenter,
                                          public std::enable_shared_from_this<ModelUserNotificationCenter> {
public:
    void setDelegate(UserNotificationCenterDelegate* delegate) override { delegate_.store(delegate); }
    UserNotificationCenterDelegate* delegate() const override { return delegate_.load(); }

    void simulateResponse(NotificationResponse response) override {
        // The delegate is read on the main actor when the answer arrives there, not when it is given.
        MainActor::post([weak = weak_from_this(), response = std::move(response)] {
            // If the centre was destroyed before the task ran, the weak reference fails to lock
            // and the answer is dropped, so no freed object is touched.
            auto self = weak.lock();
            if (!self) return;
            if (auto* delegate = self->delegate_.load()) delegate->userNotificationCenter(*self, response);
        });
    }

private:
    std::atomic<UserNotificationCenterDelegate*> delegate_{nullptr};
};

}  // namespace

std::shared_ptr<UserNotificationCenter> makeModelUserNotificationCenter() {
    // Made with make_shared so that weak_from_this in simulateResponse yields a reference that can
    // be locked.
    return std::make_shared<ModelUserNotificationCenter>();
}

}  // namespace kivo::platform
