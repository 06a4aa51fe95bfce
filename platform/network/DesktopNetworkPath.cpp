#include "platform/network/DesktopNetworkPath.h"

#include "platform/network/NetworkPath.h"
#include "platform/core/Thread.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::platform {

namespace routes {
namespace {

// Copies rather than casts: a datagram's messages need not be aligned for their structures.
template <class T>
bool readAt(std::span<const std::byte> data, std::size_t offset, T& out) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, data.data() + offset, sizeof(T));
    return true;
}

bool usableDefault(const rtmsg& route, std::span<const std::byte> attributes) {
    // Tables past 255 are named only by the attribute.
    std::uint32_t table = route.rtm_table;
    for (std::size_t at = 0; at < attributes.size();) {
        rtattr attribute{};
        if (!readAt(attributes, at, attribute) || attribute.rta_len < sizeof(rtattr) ||
            attribute.rta_len > attributes.size() - at)
            break;
        if (attribute.rta_type == RTA_TABLE)
            readAt(attributes.first(at + attribute.rta_len), at + RTA_LENGTH(0), table);
        at += RTA_ALIGN(attribute.rta_len);
    }
    // Blackhole, unreachable and prohibit routes lead nowhere; a route over a link without carrier
    // (or whose every next hop is gone) stays in the table but carries nothing.
    return table == RT_TABLE_MAIN && route.rtm_type == RTN_UNICAST &&
           (route.rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0;
}

}  // namespace

Scan scan(std::span<const std::byte> datagram) {
    Scan result;
    for (std::size_t at = 0; at < datagram.size();) {
        nlmsghdr header{};
        if (!readAt(datagram, at, header) || header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size() - at)
            break;
        auto body = datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        switch (header.nlmsg_type) {
        case NLMSG_DONE: {
            int code = 0;
            if (readAt(body, 0, code) && code < 0) result.error = -code;
            result.done = true;
            return result;
        }
        case NLMSG_ERROR: {
            // nlmsgerr's first member.
            int code = 0;
            if (!readAt(body, 0, code)) result.error = EPROTO;
            else if (code < 0) result.error = -code;
            // An acknowledgement (error 0) ends nothing.
            if (result.error != 0) return result;
            break;
        }
        case RTM_NEWLINK:
        case RTM_DELLINK:
            result.relevant = true;
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            rtmsg route{};
            if (!readAt(body, 0, route) || (route.rtm_family != AF_INET && route.rtm_family != AF_INET6) ||
                route.rtm_dst_len != 0)
                break;
            result.relevant = true;
            if (header.nlmsg_type == RTM_NEWROUTE && usableDefault(route, body.subspan(NLMSG_ALIGN(sizeof(rtmsg)))))
                result.defaultRoute = true;
            break;
        }
        default:
            break;
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return result;
}

}  // namespace routes

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kActiveConnectionInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
// NMState: connected-site and connected-global reach beyond the local link.
constexpr std::uint32_t kConnectedSite = 60;
// NMMetered.
constexpr std::uint32_t kMeteredYes = 1;
constexpr std::uint32_t kMeteredGuessYes = 3;
// A dump's parts are at most 32 KiB; a larger buffer tells a truncated datagram apart.
constexpr std::size_t kDatagram = 64 * 1024;
// A call the service does not answer must not stall the watch for sd-bus's default 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// One datagram from the kernel (another process's is skipped); its size, or -1 with errno
// (EMSGSIZE: it did not fit and is lost).
ssize_t receiveFromKernel(int fd, std::vector<std::byte>& buffer, int flags) {
    for (;;) {
        sockaddr_nl from{};
        socklen_t length = sizeof from;
        ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), flags | MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&from), &length);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return -1;
        if (std::size_t(size) > buffer.size()) {
            errno = EMSGSIZE;
            return -1;
        }
        if (from.nl_pid == 0) return size;
    }
}

// Whether the kernel's routing table holds a usable way out; nullopt when it cannot be read.
std::optional<bool> readDefaultRoute(std::vector<std::byte>& buffer) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<bool> answer;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof request)) {
        bool found = false;
        for (;;) {
            auto size = receiveFromKernel(fd, buffer, 0);
            if (size < 0) break;
            auto scanned = routes::scan({buffer.data(), std::size_t(size)});
            found = found || scanned.defaultRoute;
            if (scanned.error != 0) break;
            if (scanned.done) {
                answer = found;
                break;
            }
        }
    }
    ::close(fd);
    return answer;
}

// A socket told of every change of links and of IPv4 and IPv6 routes; -1 when none can be had.
int openRouteNotifications() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Links too: a link that loses its carrier makes its routes unusable without a route message.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Follows NetworkManager, or the kernel's routes while it is absent, on the monitor's thread.
// Without a system bus it tries the bus again now and then: a bus that restarts (or starts after
// the session) brings NetworkManager back.
class Watch {
public:
    Watch(const std::function<void(NetworkPath)>& report, std::chrono::milliseconds busRetry)
        : report_(report), busRetry_(busRetry) {}
    ~Watch() {
        closeRoutes();
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Until `stopFd` is readable.
    void run(int stopFd) {
        openBus();
        for (;;) {
            if (bus_) {
                int processed;
                while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
                }
                if (processed < 0) dropBus();
            }
            if (stale_) {
                stale_ = false;
                refresh();
                // The calls may have queued signals that the bus's descriptor no longer shows.
                continue;
            }
            if (!bus_ && Clock::now() >= retryAt_) {
                openBus();
                if (bus_) stale_ = true;
                continue;
            }
            int events = bus_ ? sd_bus_get_events(bus_) : 0;
            if (events < 0) {
                dropBus();
                continue;
            }
            pollfd fds[3] = {{stopFd, POLLIN, 0},
                             {bus_ ? sd_bus_get_fd(bus_) : -1, static_cast<short>(events), 0},
                             {routes_, POLLIN, 0}};
            if (::poll(fds, 3, bus_ ? busTimeout() : untilRetry()) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            if (routes_ >= 0 && fds[2].revents != 0) followRoutes();
        }
    }

private:
    void openBus() {
        retryAt_ = Clock::now() + busRetry_;
        if (sd_bus_open_system(&bus_) < 0) {
            bus_ = nullptr;
            return;
        }
        sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
        // Floating matches: they end with the connection.
        if (sd_bus_add_match(bus_, nullptr,
                             "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                             "arg0='org.freedesktop.NetworkManager'",
                             &Watch::onOwnerChanged, this) < 0 ||
            // The standard signal and NetworkManager's older one of each interface alike.
            sd_bus_add_match(bus_, nullptr,
                             "type='signal',sender='org.freedesktop.NetworkManager',member='PropertiesChanged'",
                             &Watch::onPropertiesChanged, this) < 0) {
            dropBus();
            return;
        }
        networkManager_ = networkManagerReachable();
    }

    void dropBus() {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        retryAt_ = Clock::now() + busRetry_;
        networkManager_ = false;
        stale_ = true;
    }

    // On the bus, or startable there: a call then starts it.
    bool networkManagerReachable() {
        sd_bus_message* reply = nullptr;
        int owned = 0;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", kService) >= 0)
            sd_bus_message_read(reply, "b", &owned);
        reply = sd_bus_message_unref(reply);
        if (owned) return true;
        char** names = nullptr;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListActivatableNames", nullptr, &reply, "") >= 0)
            sd_bus_message_read_strv(reply, &names);
        sd_bus_message_unref(reply);
        bool activatable = false;
        for (char** name = names; name && *name; ++name) {
            activatable = activatable || std::strcmp(*name, kService) == 0;
            std::free(*name);
        }
        std::free(names);
        return activatable;
    }

    static int onOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*) {
        const char* name = nullptr;
        const char* previous = nullptr;
        const char* owner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &previous, &owner) < 0) return 0;
        auto& watch = *static_cast<Watch*>(self);
        watch.networkManager_ = owner && *owner;
        watch.stale_ = true;
        return 0;
    }

    static int onPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error*) {
        auto& watch = *static_cast<Watch*>(self);
        const char* path = sd_bus_message_get_path(message);
        if (!path) return 0;
        // Access points, addresses and statistics change all the time; only these objects count.
        if (std::strcmp(path, kManagerPath) == 0 || path == watch.connection_ || path == watch.device_) {
            watch.networkManager_ = true;
            watch.stale_ = true;
        }
        return 0;
    }

    int busTimeout() const {
        std::uint64_t until = 0;
        if (!bus_ || sd_bus_get_timeout(bus_, &until) <= 0 || until == UINT64_MAX) return -1;
        // An absolute time on the monotonic clock.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        auto nowUsec = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1'000;
        return until <= nowUsec ? 0 : int(std::min<std::uint64_t>((until - nowUsec + 999) / 1'000, INT_MAX));
    }

    int untilRetry() const {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(retryAt_ - Clock::now()).count();
        return int(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }

    void refresh() {
        std::optional<NetworkPath> path;
        if (bus_ && networkManager_) path = readNetworkManager();
        if (path) {
            closeRoutes();
        } else {
            // Subscribed before the table is read, so that no change falls in between.
            if (routes_ < 0) routes_ = openRouteNotifications();
            path = routePath();
        }
        deliver(*path);
    }

    // nullopt when NetworkManager does not answer.
    std::optional<NetworkPath> readNetworkManager() {
        connection_.clear();
        device_.clear();
        std::uint32_t state = 0;
        if (sd_bus_get_property_trivial(bus_, kService, kManagerPath, kManagerInterface, "State", nullptr, 'u',
                                        &state) < 0)
            return std::nullopt;
        // Metered lives on the devices: the primary connection's first device speaks for it.
        std::uint32_t metered = 0;
        auto primary = readPaths(kManagerPath, kManagerInterface, "PrimaryConnection", "o");
        if (!primary.empty() && primary.front() != "/") {
            connection_ = primary.front();
            auto devices = readPaths(connection_.c_str(), kActiveConnectionInterface, "Devices", "ao");
            if (!devices.empty()) {
                device_ = devices.front();
                sd_bus_get_property_trivial(bus_, kService, device_.c_str(), kDeviceInterface, "Metered", nullptr, 'u',
                                            &metered);
            }
        }
        return NetworkPath{state >= kConnectedSite, metered == kMeteredYes || metered == kMeteredGuessYes, false};
    }

    // An object path property ("o") or a list of them ("ao"); empty when it cannot be read.
    std::vector<std::string> readPaths(const char* path, const char* interface, const char* member, const char* type) {
        std::vector<std::string> paths;
        sd_bus_message* reply = nullptr;
        if (sd_bus_get_property(bus_, kService, path, interface, member, nullptr, &reply, type) >= 0) {
            bool list = type[0] == 'a';
            if (!list || sd_bus_message_enter_container(reply, 'a', "o") > 0) {
                const char* item = nullptr;
                while ((list || paths.empty()) && sd_bus_message_read(reply, "o", &item) > 0) paths.emplace_back(item);
            }
        }
        sd_bus_message_unref(reply);
        return paths;
    }

    NetworkPath routePath() { return NetworkPath{readDefaultRoute(buffer_).value_or(false), false, false}; }

    // Reads what the kernel sent; reads the table again when something may have changed.
    void followRoutes() {
        bool relevant = false;
        for (;;) {
            auto size = receiveFromKernel(routes_, buffer_, MSG_DONTWAIT);
            if (size >= 0) {
                relevant = relevant || routes::scan({buffer_.data(), std::size_t(size)}).relevant;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Messages were lost (ENOBUFS, EMSGSIZE): only the table itself tells what they said.
            relevant = true;
            if (errno != ENOBUFS && errno != EMSGSIZE) {
                closeRoutes();
                break;
            }
        }
        if (relevant) deliver(routePath());
    }

    void closeRoutes() {
        if (routes_ >= 0) ::close(routes_);
        routes_ = -1;
    }

    // Only a change is reported, and the first path.
    void deliver(NetworkPath path) {
        if (last_ == path) return;
        last_ = path;
        if (report_) report_(path);
    }

    using Clock = std::chrono::steady_clock;

    const std::function<void(NetworkPath)>& report_;
    const std::chrono::milliseconds busRetry_;
    sd_bus* bus_ = nullptr;
    // When a missing bus is tried next.
    Clock::time_point retryAt_;
    bool networkManager_ = false;
    bool stale_ = true;
    // The objects whose changes count: the primary connection and its first device.
    std::string connection_;
    std::string device_;
    int routes_ = -1;
    std::vector<std::byte> buffer_ = std::vector<std::byte>(kDatagram);
    std::optional<NetworkPath> last_;
};

class DesktopNetworkPathMonitor final : public NetworkPathMonitor {
public:
    explicit DesktopNetworkPathMonitor(DesktopNetworkPathOptions options) : options_(options) {}
    ~DesktopNetworkPathMonitor() override {
        if (!thread_.joinable()) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(stopFd_);
    }
    DesktopNetworkPathMonitor(const DesktopNetworkPathMonitor&) = delete;
    DesktopNetworkPathMonitor& operator=(const DesktopNetworkPathMonitor&) = delete;

    // Call at most once, or again after it threw.
    void start(std::function<void(NetworkPath)> handler) override {
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        handler_ = std::move(handler);
        try {
            thread_ = startThread([this] { Watch(handler_, options_.busRetry).run(stopFd_); });
        } catch (...) {
            // Not started: a later start begins afresh.
            ::close(stopFd_);
            stopFd_ = -1;
            throw;
        }
    }

private:
    const DesktopNetworkPathOptions options_;
    std::function<void(NetworkPath)> handler_;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<NetworkPathMonitor> makeDesktopNetworkPathMonitor(DesktopNetworkPathOptions options) {
    return std::make_shared<DesktopNetworkPathMonitor>(options);
}

}  // namespace kivo::platform
