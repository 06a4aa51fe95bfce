/*
 * An in-memory event monitor that a host or a test feeds by hand. Handlers sit in a map under a
 * mutex, keyed by tokens that only grow. `dispatch` passes one event through each handler whose
 * mask holds the event's type bit, in the order they were added. Each handler gets what the one
 * before it returned, until a handler swallows the event.
 */
#include "platform/desktop/EventMonitor.h"

#include "platform/core/MainActor.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kivo::platform {
namespace {

class ModelEventMonitor final : public EventMonitor {
public:
    std::uint64_t addLocalMonitor(std::uint64_t mask, LocalEventHandler handler) override {
        MainActor::assertOnMain();
        std::lock_guard lock(mutex_);
        auto token = next_++;
        // The handler sits behind a shared_ptr so that `dispatch` can call it outside the lock,
        // and it stays alive even if it removes its own monitor during the call.
        monitors_.emplace(token, Monitor{mask, std::make_shared<LocalEventHandler>(std::move(handler))});
        return token;
    }

    void removeMonitor(std::uint64_t token) override {
        std::lock_guard lock(mutex_);
        // An unknown or already removed token erases nothing.
        monitors_.erase(token);
    }

    std::size_t monitorCount() const override {
        std::lock_guard lock(mutex_);
        return monitors_.size();
    }

    std::optional<MouseEvent> dispatch(MouseEvent event) override {
        MainActor::assertOnMain();
        // For example, leftMouseDragged (6) gives the bit 1 << 6 = 64.
        auto bit = eventMask(event.type);
        // Handlers run outside the lock: one may add or remove monitors. One removed by an earlier
        // handler of this event no longer sees it.
        std::vector<std::pair<std::uint64_t, std::shared_ptr<LocalEventHandler>>> matching;
        {
            // This snapshot is taken under the lock, so a monitor added by a handler during this
            // dispatch does not see the current event.
            std::lock_guard lock(mutex_);
            for (auto& [token, monitor] : monitors_)
                if (monitor.mask & bit) matching.emplace_back(token, monitor.handler);
        }
        std::optional<MouseEvent> current = std::move(event);
        for (auto& [token, handler] : matching) {
            {
                std::lock_guard lock(mutex_);
                // Skip a handler whose monitor an earlier handler removed after the snapshot was
                // taken.
                if (!monitors_.contains(token)) continue;
            }
            // Each handler is passed the output of the previous one, so a changed event reaches
            // the monitors after it; the first one to return none ends the chain, and none is
            // returned.
            current = (*handler)(*current);
            if (!current) break;
        }
        return current;
    }

private:
    struct Monitor {
        std::uint64_t mask;
        std::shared_ptr<LocalEventHandler> handler;
    };
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    // Tokens grow, so the map's order is the order of addition.
    std::map<std::uint64_t, Monitor> monitors_;
};

}  // namespace

std::shared_ptr<EventMonitor> makeModelEventMonitor() { return std::make_shared<ModelEventMonitor>(); }

}  // namespace kivo::platform
