/*
 * Implements three centres that all share one process-wide mutex. The in-process centre and both
 * distributed centres keep observers under a token and deliver by copying the matching observers
 * under the lock, then calling them after it is released. The model distributed centre queues
 * posts and delivers them on a thread started by its first post. The D-Bus centre emits each post
 * as a signal on a sender connection it opens on first use, and starts a listener connection on
 * the first addObserver that feeds received signals into its registry. The defaultCenter functions
 * create their centre on first call and store it in the current platform context.
 */
#include "platform/dbus/NotificationCenter.h"

#include "platform/core/Platform.h"
#include "platform/core/Thread.h"
#include "platform/dbus/SessionBus.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <pthread.h>
#include <thread>
#include <vector>

namespace kivo::platform {
namespace {

// One lock for every centre, held across fork() so that a child process (the share program's
// tests fork writers) never inherits it locked by a thread that does not exist there.
std::mutex& centresMutex() {
    // The mutex is never deleted, so it is never destroyed; the static initialiser runs once, so
    // the fork handlers are registered only once.
    static std::mutex* mutex = [] {
        auto* m = new std::mutex;
        ::pthread_atfork([] { centresMutex().lock(); }, [] { centresMutex().unlock(); },
                         [] { centresMutex().unlock(); });
        return m;
    }();
    return *mutex;
}

struct Registration {
    std::string name;
    std::optional<std::string> object;
    std::shared_ptr<NotificationObserver> observer;
};

// Observers by token, shared by the distributed centres.
class Registry {
public:
    std::uint64_t add(Registration registration) {
        std::lock_guard lock(centresMutex());
        // Tokens start at 1 and only grow, so they are never reused; removing a token that was
        // already removed erases nothing.
        auto token = next_++;
        entries_.emplace(token, std::move(registration));
        return token;
    }
    void remove(std::uint64_t token) {
        std::lock_guard lock(centresMutex());
        entries_.erase(token);
    }
    bool empty() {
        std::lock_guard lock(centresMutex());
        return entries_.empty();
    }
    // Runs outside the lock, so observers may add and remove observers.
    void deliver(const Notification& notification) {
        std::vector<std::shared_ptr<NotificationObserver>> matching;
        {
            std::lock_guard lock(centresMutex());
            // A registration without an object matches any post of the name; one with an object
            // must equal the post's object exactly, letter case included.
            for (auto& [token, entry] : entries_)
                if (entry.name == notification.name && (!entry.object || entry.object == notification.object))
                    matching.push_back(entry.observer);
        }
        // The copied shared_ptrs keep each observer alive for this call even if it is removed
        // meanwhile.
        for (auto& observer : matching) (*observer)(notification);
    }

private:
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Registration> entries_;
};

class ModelDistributedCenter final : public ModelDistributedNotificationCenter {
public:
    // run keeps draining the queue after stopping_ is set, so posts already queued are still
    // delivered before the join returns.
    ~ModelDistributedCenter() override {
        {
            std::lock_guard lock(centresMutex());
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void post(std::string_view name, std::string_view object) override {
        {
            std::lock_guard lock(centresMutex());
            queue_.push_back(Notification{std::string(name), std::string(object), {}});
            // The delivery thread is started by the first post, under the lock, so at most one
            // thread is ever started.
            if (!thread_.joinable()) thread_ = startThread([this] { run(); });
        }
        wake_.notify_all();
    }

    std::uint64_t addObserver(std::string name, std::optional<std::string> object,
                              NotificationObserver observer) override {
        return registry_.add({std::move(name), std::move(object),
                              std::make_shared<NotificationObserver>(std::move(observer))});
    }

    void removeObserver(std::uint64_t token) override { registry_.remove(token); }

    void waitUntilDelivered() override {
        std::unique_lock lock(centresMutex());
        // delivering_ counts a post taken off the queue but still running, so an empty queue alone
        // does not end the wait.
        wake_.wait(lock, [&] { return (queue_.empty() && !delivering_) || stopping_; });
    }

private:
    void run() {
        std::unique_lock lock(centresMutex());
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // The queue can only be empty here when stopping_ is set, so the thread ends only
            // after every queued post has been delivered.
            if (queue_.empty()) return;
            auto next = std::move(queue_.front());
            queue_.pop_front();
            // delivering_ is set before the lock is released so that waitUntilDelivered cannot see
            // an empty queue mid-delivery and return early.
            delivering_ = true;
            lock.unlock();
            registry_.deliver(next);
            lock.lock();
            delivering_ = false;
            // Wakes waitUntilDelivered as well as this loop, since both wait on the same condition
            // variable.
            wake_.notify_all();
        }
    }

    Registry registry_;
    std::condition_variable_any wake_;
    std::deque<Notification> queue_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

constexpr const char* kPath = "/app/kivo/Notifications";
constexpr const char* kInterface = "app.kivo.Notifications";
constexpr const char* kMember = "Posted";

class DbusDistributedCenter final : public DistributedNotificationCenter {
public:
    ~DbusDistributedCenter() override {
        // The listener delivers into the registry: it stops first.
        listener_.stop();
        if (sender_) sd_bus_flush_close_unref(sender_);
    }

    void post(std::string_view name, std::string_view object) override {
        std::lock_guard lock(senderMutex_);
        // A failed open is remembered, so later posts return at once without trying the bus again.
        if (!sender_ && !senderFailed_) {
            sender_ = session_bus::open();
            senderFailed_ = !sender_;
        }
        if (!sender_) return;
        std::string n(name), o(object);
        // The flush runs only after a successful emit; a failed emit drops the post silently, so
        // post never reports an error.
        if (sd_bus_emit_signal(sender_, kPath, kInterface, kMember, "ss", n.c_str(), o.c_str()) >= 0)
            sd_bus_flush(sender_);
    }

    std::uint64_t addObserver(std::string name, std::optional<std::string> object,
                              NotificationObserver observer) override {
        auto token = registry_.add({std::move(name), std::move(object),
                                    std::make_shared<NotificationObserver>(std::move(observer))});
        // call_once counts startListener as done even when it returns early without a bus, so a
        // listener is never tried again.
        std::call_once(listenerStarted_, [this] { startListener(); });
        return token;
    }

    void removeObserver(std::uint64_t token) override { registry_.remove(token); }

private:
    void startListener() {
        sd_bus* bus = session_bus::open();
        if (!bus) return;
        // With kInterface and kMember this gives
        // "type='signal',interface='app.kivo.Notifications',member='Posted'"; no sender is named,
        // so this process's own posts match too.
        std::string rule = std::string("type='signal',interface='") + kInterface + "',member='" + kMember + "'";
        if (sd_bus_add_match(bus, nullptr, rule.c_str(), &DbusDistributedCenter::onSignal, this) < 0) {
            sd_bus_unref(bus);
            return;
        }
        // The match is in place before the first observer's addObserver returns.
        sd_bus_flush(bus);
        listener_.start(bus);
    }

    static int onSignal(sd_bus_message* message, void* self, sd_bus_error*) {
        const char* name = nullptr;
        const char* object = nullptr;
        // A signal whose body is not two strings is skipped; returning 0 keeps the connection
        // open.
        if (sd_bus_message_read(message, "ss", &name, &object) < 0) return 0;
        static_cast<DbusDistributedCenter*>(self)->registry_.deliver(
            Notification{name, std::string(object), {}});
        return 0;
    }

    std::mutex senderMutex_;
    sd_bus* sender_ = nullptr;
    bool senderFailed_ = false;
    Registry registry_;
    std::once_flag listenerStarted_;
    session_bus::EventLoop listener_;
};

}  // namespace

// Uses the same process-wide mutex as the distributed centres, so the fork handlers also cover
// this centre's map.
std::uint64_t NotificationCenter::addObserver(std::string name, NotificationObserver observer) {
    std::lock_guard lock(centresMutex());
    auto token = nextToken_++;
    observers_.emplace(token, std::pair{std::move(name), std::make_shared<NotificationObserver>(std::move(observer))});
    return token;
}

void NotificationCenter::removeObserver(std::uint64_t token) {
    std::lock_guard lock(centresMutex());
    observers_.erase(token);
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<NotificationObserver>> matching;
    {
        std::lock_guard lock(centresMutex());
        for (auto& [token, entry] : observers_)
            if (entry.first == notification.name) matching.push_back(entry.second);
    }
    // The map is ordered by token, and tokens increase, so observers run in the order they were
    // added.
    for (auto& observer : matching) (*observer)(notification);
}

NotificationCenter& NotificationCenter::defaultCenter() {
    auto& centre = Platform::current().notifications;
    // Later calls in the same platform context get the same centre.
    if (!centre) centre = std::make_shared<NotificationCenter>();
    return *centre;
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    auto& centre = Platform::current().distributed;
    // The default distributed centre is the D-Bus one; a model centre is used only when one is
    // placed in the context.
    if (!centre) centre = makeDbusDistributedNotificationCenter();
    return *centre;
}

std::shared_ptr<DistributedNotificationCenter> makeDbusDistributedNotificationCenter() {
    return std::make_shared<DbusDistributedCenter>();
}

std::shared_ptr<ModelDistributedNotificationCenter> makeModelDistributedNotificationCenter() {
    return std::make_shared<ModelDistributedCenter>();
}

}  // namespace kivo::platform
