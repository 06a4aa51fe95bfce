#include "TauriNativeBridge/HostCallback.h"
#include "TauriNativeBridge/NativeCapture.h"
#include "TauriNativeBridge/NativeIntents.h"

#include "Features/NativeDrag.h"
#include "Features/NativeNotifications.h"
#include "Kivo3Intents/Kivo3AppShortcuts.h"
#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/NativeReviewPreparation.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Background.h"
#include "platform/core/ContinuousClock.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Uuid.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/dbus/Services.h"
#include "platform/desktop/Application.h"
#include "platform/notifications/UserNotifications.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::bridge {

using platform::MainActor;
using platform::Notification;
using platform::Platform;
namespace inbox = lib::Kivo3NativeInbox;
namespace shared_defaults = lib::KivoSharedDefaults;

namespace {

const NativeFailure& syncCancelled() {
    // Never destroyed: a sync may still end while the process exits.
    static const auto* failure = new NativeFailure("sync_failed", "Sync cancelled.");
    return *failure;
}

NativeFailure syncTimedOut() {
    return NativeFailure("sync_failed", "Kivo did not finish syncing in time. Queued captures are retained.");
}

// The launch's "ordinary launch" flag; any number counts, a missing one means an ordinary launch.
bool isDefaultLaunch(const boost::json::object& userInfo) {
    auto* value = userInfo.if_contains(platform::application::launchIsDefaultLaunchKey);
    if (!value) return true;
    if (auto* b = value->if_bool()) return *b;
    if (auto* i = value->if_int64()) return *i != 0;
    if (auto* u = value->if_uint64()) return *u != 0;
    if (auto* d = value->if_double()) return *d != 0;
    return true;
}

}  // namespace

NativeCapture& NativeCapture::shared() {
    return platform::MainActorShared<NativeCapture>::get([] { return new NativeCapture; });
}

void NativeCapture::replaceShared(std::unique_ptr<NativeCapture> capture) {
    // The old instance no longer talks to the host, so late signals meant for it cannot reach the
    // callback of the new one.
    if (auto* old = platform::MainActorShared<NativeCapture>::replace(std::move(capture))) old->notify = nullptr;
}

void NativeCapture::send(std::string_view text) {
    MainActor::assertOnMain();
    if (!notify) return;
    // The callback needs a NUL-terminated text; a view does not promise one.
    std::string terminated(text);
    host_callback::invoke(notify, terminated.c_str());
}

void NativeCapture::wake() { send(captureEventText); }

void NativeCapture::queueWake() {
    MainActor::assertOnMain();
    if (!notify || queueEventDue_) return;
    // Each event lists every waiting id, so a burst of asks must not cost one event each.
    queueEventDue_ = true;
    MainActor::post([this] { sendQueueEvent(); });
}

void NativeCapture::inboxWake() {
    MainActor::assertOnMain();
    if (!notify || inboxEventDue_) return;
    // The user's clicks while one event waits to go out add nothing: a flood of them is one event.
    inboxEventDue_ = true;
    MainActor::post([this] {
        inboxEventDue_ = false;
        send(inboxEventText);
    });
}

void NativeCapture::sendQueueEvent() {
    MainActor::assertOnMain();
    queueEventDue_ = false;
    if (!notify) return;
    boost::json::array ids;
    ids.reserve(syncRequests.size());
    for (const auto& [id, wait] : syncRequests) ids.emplace_back(id);
    boost::json::object value;
    value["syncIds"] = std::move(ids);
    boost::json::object message{{"id", "host"}, {"event", "queue"}, {"value", std::move(value)}};
    send(boost::json::serialize(message));
}

void NativeCapture::launched(const Notification& notification) {
    MainActor::assertOnMain();
    boost::json::object message{
        {"id", "host"}, {"event", "launch"}, {"value", isDefaultLaunch(notification.userInfo)}};
    send(boost::json::serialize(message));
}

void NativeCapture::queueChanged(const Notification&) {
    MainActor::post([this] { queueWake(); });
}

void NativeCapture::reviewRequested(const Notification&) {
    MainActor::post([this] { wake(); });
}

void NativeCapture::install(Notify callback) {
    MainActor::assertOnMain();
    notify = callback;

    features::NativeDrag::shared().install();

    auto& notifications = features::NativeNotifications::shared();
    notifications.inboxOpened = [] { NativeCapture::shared().inboxWake(); };
    if (notifications.center) notifications.center->setDelegate(&notifications);

    if (auto& services = Platform::current().services) {
        services->setServicesProvider(this);
        services->setIntentProvider(&NativeIntents::shared());
        services->updateDynamicServices();
    }

    if (observers.empty()) {
        auto& center = platform::NotificationCenter::defaultCenter();
        observers.push_back(center.addObserver(
            std::string(platform::application::didFinishLaunching), [](const Notification& notification) {
                if (MainActor::isOnMain()) {
                    NativeCapture::shared().launched(notification);
                } else {
                    MainActor::post([notification] { NativeCapture::shared().launched(notification); });
                }
            }));

        auto suite = shared_defaults::suiteName();
        auto& distributed = platform::DistributedNotificationCenter::defaultCenter();
        distributed.addObserver(std::string(inbox::inboxChanged), suite,
                                [this](const Notification& notification) { queueChanged(notification); });
        distributed.addObserver(std::string(inbox::reviewRequested), suite,
                                [this](const Notification& notification) { reviewRequested(notification); });

        for (std::string_view name : {shared_defaults::openKivoOverlay, shared_defaults::openSpecificKivo,
                                      inbox::reviewRequested, inbox::inboxChanged}) {
            bool capture = name == shared_defaults::openKivoOverlay || name == inbox::reviewRequested;
            observers.push_back(center.addObserver(std::string(name), [capture](const Notification&) {
                MainActor::post([capture] {
                    if (capture) NativeCapture::shared().wake();
                    else NativeCapture::shared().queueWake();
                });
            }));
        }
    }

    intents::Kivo3AppShortcuts::updateAppShortcutParameters();

    ++reviewScans_;
    boost::asio::co_spawn(MainActor::executor(), scanForReview(callback), boost::asio::detached);
}

const boost::asio::any_io_executor& NativeCapture::inboxSequence() {
    static const auto* sequence = new boost::asio::any_io_executor(platform::backgroundSequence());
    return *sequence;
}

Awaitable<void> NativeCapture::scanForReview(Notify callback) {
    MainActor::assertOnMain();
    auto captureUser = shared_defaults::captureUserId();
    // Each slice is one bounded listing; the next goes on after it, so the whole inbox is looked
    // at while other listings take their turns in between.
    std::string after;
    for (;;) {
        inbox::Listing listing;
        try {
            // Made before the co_await, not as its temporaries: g++ 12 destroys those twice.
            auto slice = [captureUser, after] { return inbox::findWaitingReview(captureUser, after); };
            auto reading = platform::inSequence(inboxSequence(), std::move(slice));
            listing = co_await std::move(reading);
        } catch (...) {
            // An unreadable inbox ends the scan without a word.
            break;
        }
        if (!listing.envelopes.empty()) {
            // A later boot has its own scan, for its own callback.
            if (notify == callback) wake();
            break;
        }
        if (!listing.cut || listing.last.empty() || listing.last == after) break;
        after = listing.last;
    }
    --reviewScans_;
}

Awaitable<std::int64_t> NativeCapture::requestSync() {
    MainActor::assertOnMain();
    if (!shared_defaults::captureUserId()) throw NativeFailure("not_signed_in", "Sign in to Kivo first.");
    if (syncRequests.size() >= syncLimit)
        throw NativeFailure("sync_failed", "Too many sync requests are waiting. Try again once Kivo has answered them.");

    auto id = platform::newUuidString();
    auto wait = platform::OneShot<std::int64_t>::make();
    syncRequests[id] = wait;
    // The limit keeps running while the machine sleeps.
    syncDeadlines_[id] = platform::ContinuousClock::now() + syncTimeout;
    try {
        armSyncTimer();
    } catch (...) {
        // A timer the kernel refuses must not leave an id registered for ever.
        takeSyncRequest(id);
        throw;
    }
    queueWake();

    try {
        // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
        std::function<void()> onCancel = [this, id] {
            MainActor::post([this, id] {
                if (auto taken = takeSyncRequest(id)) taken->fail(syncCancelled());
            });
        };
        co_return co_await wait->wait(std::move(onCancel));
    } catch (...) {
        // A task cancelled before it could wait leaves by Asio's own abort; its id goes now.
        if (auto taken = takeSyncRequest(id)) {
            taken->fail(syncCancelled());
            throw syncCancelled();
        }
        throw;
    }
}

std::shared_ptr<platform::OneShot<std::int64_t>> NativeCapture::takeSyncRequest(const std::string& id) {
    MainActor::assertOnMain();
    auto found = syncRequests.find(id);
    if (found == syncRequests.end()) return nullptr;
    auto taken = std::move(found->second);
    syncRequests.erase(found);
    syncDeadlines_.erase(id);
    return taken;
}

void NativeCapture::armSyncTimer() {
    if (syncDeadlines_.empty()) return;
    auto earliest = syncDeadlines_.begin()->second;
    for (const auto& [id, deadline] : syncDeadlines_) earliest = std::min(earliest, deadline);
    if (!syncTimer_) {
        syncTimer_ = std::make_unique<platform::ContinuousTimer>(MainActor::executor(),
                                                                 earliest - platform::ContinuousClock::now());
    } else if (!syncTimerWaiting_ || earliest < syncTimer_->expiry()) {
        // A wait in progress ends at its expiry and looks again then; only an earlier one moves it.
        syncTimer_->expireAt(earliest);
    }
    if (syncTimerWaiting_) return;
    syncTimerWaiting_ = true;
    // Instances are never destroyed (see replaceShared), so `this` outlives the wait.
    syncTimer_->async_wait([this](const boost::system::error_code&) {
        syncTimerWaiting_ = false;
        expireSyncRequests();
    });
}

void NativeCapture::expireSyncRequests() {
    MainActor::assertOnMain();
    auto now = platform::ContinuousClock::now();
    std::vector<std::string> due;
    for (const auto& [id, deadline] : syncDeadlines_)
        if (deadline <= now) due.push_back(id);
    for (const auto& id : due)
        if (auto taken = takeSyncRequest(id))
            taken->fail(syncTimedOut());
    try {
        armSyncTimer();
    } catch (...) {
        // The timer could not be moved: the requests still waiting end now rather than never.
        std::vector<std::string> left;
        for (const auto& [id, deadline] : syncDeadlines_) left.push_back(id);
        for (const auto& id : left)
            if (auto taken = takeSyncRequest(id))
                taken->fail(syncTimedOut());
    }
}

void NativeCapture::completeSync(const std::string& id, std::int64_t count, const std::optional<std::string>& error) {
    MainActor::assertOnMain();
    auto wait = takeSyncRequest(id);
    if (!wait) return;
    if (error) wait->fail(NativeFailure("sync_failed", *error));
    else wait->resume(count);
}

// What the Services entry takes in one call must be able to make an envelope the inbox reads.
static_assert(platform::services_bus::maxCallBytes == inbox::envelopeLimit);

Awaitable<void> NativeCapture::kivoSelection(const platform::Pasteboard& pasteboard,
                                             const std::optional<std::string>&, std::string* error) {
    MainActor::assertOnMain();
    std::optional<std::string> failed;
    auto root = shared_defaults::sharedCapturesDirectory();
    if (!root) failed = platform::PlatformError::file(platform::file_error::writeNoPermission).what();
    auto preparation = std::make_shared<lib::NativeReviewPreparation>();
    if (!failed) {
        try {
            // Copies and image conversions take as long as the files are large: never on the main
            // actor. The preparation touches nothing but its own pasteboard and files.
            auto prepare = [preparation, items = pasteboard.items(), root = *root] {
                auto copy = platform::makeModelPasteboard();
                copy->writeItems(items);
                return preparation->prepare(*copy, root);
            };
            auto capture = co_await platform::inBackground(std::move(prepare));
            try {
                inbox::append(std::move(capture), true);
            } catch (...) {
                preparation->discard();
                throw;
            }
        } catch (const std::exception& failure) {
            failed = failure.what();
        }
    }
    if (failed && error) *error = std::move(*failed);
}

}  // namespace kivo::bridge
