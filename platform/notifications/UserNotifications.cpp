/*
 * A centre held wholly in memory, whose results and failures come from public fields set
 * beforehand. Each call appends its name to calls. Errors are thrown as PlatformError in the
 * "NotificationCenter" domain, with codes 1 to 3. Responses reach the delegate through the main
 * actor. deliverDue moves pending interval requests to delivered.
 */
#include "platform/notifications/UserNotifications.h"

#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"

#include <algorithm>
#include <atomic>

namespace kivo::platform {
namespace {

constexpr const char* kModelDomain = "NotificationCenter";

class Model final : public ModelUserNotificationCenter, public std::enable_shared_from_this<Model> {
public:
    // The delegate pointer is atomic because setDelegate may run on another thread than the
    // main-actor task that reads it.
    void setDelegate(UserNotificationCenterDelegate* delegate) override { delegate_.store(delegate); }
    UserNotificationCenterDelegate* delegate() const override { return delegate_.load(); }

    void simulateResponse(NotificationResponse response) override {
        // The delegate is read on the main actor when the answer arrives there, not when it is given.
        MainActor::post([weak = weak_from_this(), response = std::move(response)] {
            // If the model is destroyed before the posted task runs, the response is dropped.
            auto self = weak.lock();
            if (!self) return;
            if (auto* delegate = self->delegate_.load()) delegate->userNotificationCenter(*self, response);
        });
    }

    Awaitable<NotificationAuthorizationStatus> authorizationStatus() override {
        calls.emplace_back("authorizationStatus");
        co_return status;
    }

    Awaitable<bool> requestAuthorization() override {
        calls.emplace_back("requestAuthorization");
        ++authorizationRequests;
        // The throw comes before status changes, so a failed request still counts in
        // authorizationRequests but keeps the old status.
        if (requestError) throw PlatformError(kModelDomain, 1, *requestError);
        status = statusAfterRequest;
        co_return status == NotificationAuthorizationStatus::authorized;
    }

    Awaitable<void> add(NotificationRequest request) override {
        calls.push_back("add " + request.identifier);
        if (auto wait = additionsWait) {
            auto waiting = wait->wait();
            co_await std::move(waiting);
        }
        // failAddAfter counts the adds that succeed before one fails. With 2, two adds succeed and
        // the third throws addError and clears the counter, so later adds succeed again.
        if (failAddAfter) {
            if (*failAddAfter == 0) {
                failAddAfter.reset();
                throw PlatformError(kModelDomain, 2, addError);
            }
            --*failAddAfter;
        }
        // Adding an identifier that is already pending replaces it and moves it to the end.
        removeFrom(pending, request.identifier);
        pending.push_back(std::move(request));
        co_return;
    }

    Awaitable<std::vector<NotificationRequest>> pendingRequests() override {
        calls.emplace_back("pendingRequests");
        co_return pending;
    }

    void removePendingRequests(const std::vector<std::string>& identifiers) override {
        calls.emplace_back("removePendingRequests");
        for (const auto& id : identifiers) removeFrom(pending, id);
    }

    Awaitable<std::vector<std::string>> deliveredNotifications() override {
        calls.emplace_back("deliveredNotifications");
        std::vector<std::string> ids;
        for (const auto& request : delivered) ids.push_back(request.identifier);
        co_return ids;
    }

    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override {
        calls.emplace_back("removeDeliveredNotifications");
        for (const auto& id : identifiers) removeFrom(delivered, id);
    }

    Awaitable<void> setBadgeCount(int count) override {
        calls.emplace_back("setBadgeCount");
        // On error the badge keeps its previous count.
        if (badgeError) throw PlatformError(kModelDomain, 3, *badgeError);
        badge = count;
        co_return;
    }

    void openSettings() override { ++settingsOpened; }

private:
    static void removeFrom(std::vector<NotificationRequest>& list, const std::string& id) {
        std::erase_if(list, [&](const NotificationRequest& r) { return r.identifier == id; });
    }

    std::atomic<UserNotificationCenterDelegate*> delegate_{nullptr};
};

}  // namespace

// Every pending interval request counts as due, whatever its seconds. Calendar requests stay
// pending, and both lists keep their relative order.
void ModelUserNotificationCenter::deliverDue() {
    std::vector<NotificationRequest> kept;
    for (auto& request : pending) {
        if (std::holds_alternative<TimeIntervalTrigger>(request.trigger)) delivered.push_back(std::move(request));
        else kept.push_back(std::move(request));
    }
    pending = std::move(kept);
}

std::shared_ptr<ModelUserNotificationCenter> makeModelUserNotificationCenter() { return std::make_shared<Model>(); }

}  // namespace kivo::platform
