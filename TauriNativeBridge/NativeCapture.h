#pragma once
// The host's event channel outside requests: boot, the host events "launch", "capture", "queue"
// and "inbox", the waiting sync requests, and the Services entry that turns a selection of
// another program into an inbox envelope.

#include "Lib/NativeFailure.h"
#include "platform/core/ContinuousClock.h"
#include "platform/dbus/Services.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo::platform {
struct Notification;
}

namespace kivo::bridge {

class NativeCapture final : public platform::ServicesProvider {
public:
    using Notify = void (*)(const char*);

    static constexpr std::string_view captureEventText = R"({"id":"host","event":"capture","value":null})";
    static constexpr std::string_view inboxEventText = R"({"id":"host","event":"inbox","value":null})";

    // The one instance of the process, made on first use. Main actor.
    static NativeCapture& shared();
    // Replaces the process-wide instance (tests); the one replaced is kept alive, and so are the
    // observers it registered. Main actor.
    static void replaceShared(std::unique_ptr<NativeCapture> capture);

    // The host event callback of the latest boot; none before the first boot.
    Notify notify = nullptr;
    // Tokens of the in-process observers of the first boot.
    std::vector<std::uint64_t> observers;
    // The waiting sync requests by id.
    std::unordered_map<std::string, std::shared_ptr<platform::OneShot<std::int64_t>>> syncRequests;
    // How long a sync request waits for the host, on the continuous clock.
    std::chrono::nanoseconds syncTimeout = std::chrono::seconds(25);
    // How many sync requests may wait at once; a further one fails at once. Every queue event and
    // watch tick lists them all, so this bounds what each of those costs the host.
    static constexpr std::size_t syncLimit = 64;

    // The boot sequence. Main actor. A null callback leaves the host without events. The review
    // scan reads the inbox off the main actor: its capture event follows once it has found one.
    void install(Notify callback);
    // Whether a review scan of a boot is still reading. Main actor.
    bool reviewScanRunning() const { return reviewScans_ > 0; }

    // The one sequence in which the inbox is listed, off the main actor: listings neither overlap
    // (a claim of one could otherwise land after the host acknowledged what another listed) nor
    // hold more than one thread of the background pool however many requests wait.
    static const boost::asio::any_io_executor& inboxSequence();

    // Host events. Main actor; nothing is sent while no callback is stored. The queue and inbox
    // events are sent once the main actor has run what was queued before them (the queue event
    // with the ids waiting then): all the asks until one goes out share that one event.
    void wake();
    void queueWake();
    void inboxWake();

    // Sends a host event's text through `notify`; nothing while no callback is stored. Main actor.
    void send(std::string_view text);

    // Targets of the distributed notifications: any thread; the event follows on the main actor.
    void queueChanged(const platform::Notification& notification);
    void reviewRequested(const platform::Notification& notification);

    // Asks the host to deliver the queued captures and waits for its count. Main actor.
    // Fails with NativeFailure "not_signed_in" or "sync_failed".
    Awaitable<std::int64_t> requestSync();
    // The host's report for one sync request; ignored unless that request still waits. Main actor.
    void completeSync(const std::string& id, std::int64_t count, const std::optional<std::string>& error);

    // The Services entry. Main actor; the files are staged in the background while the request
    // waits.
    Awaitable<void> kivoSelection(const platform::Pasteboard& pasteboard, const std::optional<std::string>& userData,
                                  std::string* error) override;

private:
    void sendQueueEvent();
    // Looks for a waiting review in bounded slices, and announces it to `callback` while that is
    // still the host's.
    Awaitable<void> scanForReview(Notify callback);
    void launched(const platform::Notification& notification);

    // Removes a waiting sync request; only the path that found it may resume its wait.
    std::shared_ptr<platform::OneShot<std::int64_t>> takeSyncRequest(const std::string& id);
    // Points the one timer of all sync requests at the earliest deadline and waits for it.
    void armSyncTimer();
    void expireSyncRequests();

    bool queueEventDue_ = false;
    bool inboxEventDue_ = false;
    std::size_t reviewScans_ = 0;
    std::unordered_map<std::string, platform::ContinuousClock::time_point> syncDeadlines_;
    // Made with the first sync request and kept: a descriptor per request would let a burst of
    // requests use up the process's descriptors.
    std::unique_ptr<platform::ContinuousTimer> syncTimer_;
    bool syncTimerWaiting_ = false;
};

}  // namespace kivo::bridge
