#pragma once
// Notifications by name: the in-process centre of the default process, and the distributed centre
// that carries a name and an object text to every process of the user's session.

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

struct Notification {
    std::string name;
    std::optional<std::string> object;
    boost::json::object userInfo;
};

using NotificationObserver = std::function<void(const Notification&)>;

// The process's own centre. `post` calls every observer of the name synchronously on the calling
// thread, in the order they were added; observers that need the main actor hop there themselves.
// An observer may add or remove observers while it runs.
class NotificationCenter {
public:
    std::uint64_t addObserver(std::string name, NotificationObserver observer);
    void removeObserver(std::uint64_t token);
    void post(const Notification& notification);

    // The centre of the platform context in force.
    static NotificationCenter& defaultCenter();

private:
    std::uint64_t nextToken_ = 1;
    std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<NotificationObserver>>> observers_;
};

// Posts reach every observer of the name in the session, this process included, asynchronously.
// Without a session bus posts are lost and observing does nothing; neither ever fails.
class DistributedNotificationCenter {
public:
    virtual ~DistributedNotificationCenter() = default;
    // Sent at once, not coalesced.
    virtual void post(std::string_view name, std::string_view object) = 0;
    // `observer` runs on the centre's own thread for each post of `name` whose object equals
    // `object` (any object when none is given).
    virtual std::uint64_t addObserver(std::string name, std::optional<std::string> object,
                                      NotificationObserver observer) = 0;
    virtual void removeObserver(std::uint64_t token) = 0;

    // The centre of the platform context in force.
    static DistributedNotificationCenter& defaultCenter();
};

// Signals on the D-Bus session bus.
std::shared_ptr<DistributedNotificationCenter> makeDbusDistributedNotificationCenter();
// Delivers posts to its own observers only, on a thread of its own: for tests.
class ModelDistributedNotificationCenter : public DistributedNotificationCenter {
public:
    // Returns once every post made so far has reached its observers.
    virtual void waitUntilDelivered() = 0;
};
std::shared_ptr<ModelDistributedNotificationCenter> makeModelDistributedNotificationCenter();

}  // namespace kivo::platform
