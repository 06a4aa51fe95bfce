// The desktop's network path monitor: NetworkManager's word on a private system bus, else the
// kernel's routing table read over rtnetlink.

#include "platform/network/DesktopNetworkPath.h"
#include "platform/network/NetworkPath.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetworkManagerStandIn.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedVariable.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::platform {

// Lets gtest print a NetworkPath in failure messages; it is found by argument-dependent lookup in
// this namespace.
void PrintTo(const NetworkPath& path, std::ostream* out) {
    *out << "{satisfied " << path.satisfied << ", expensive " << path.expensive << ", constrained "
         << path.constrained << "}";
}

namespace {

using test::NetworkManagerStandIn;
using test::PrivateSystemBus;

// Set only in the child that `inNetworkNamespace` starts, so that the child runs the test body
// instead of starting another child.
constexpr const char* kInNamespace = "KIVO_IN_NETWORK_NAMESPACE";

// Runs the current test again, alone, as root of a user and network namespace of its own (where
// it may change links and routes) and tells how it went.
::testing::AssertionResult inNetworkNamespace() {
    auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A filter naming this suite and test only, so that the child runs just the current test.
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // `--map-root-user` makes the caller root inside the new user namespace without privileges on
    // the host, and `--net` gives that namespace its own links and routes.
    std::vector<std::string> args{"unshare", "--user", "--map-root-user", "--net", "--", self, filter};
    std::vector<std::string> env;
    // The child gets this process's environment plus the marker variable.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kInNamespace) + "=1");
    std::vector<char*> argv, envp;
    // The pointers point into `args` and `env`, which must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both the child's stdout and its stderr go to the write end, so the failure message shows
    // everything it printed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t child = -1;
    // `posix_spawnp` looks `unshare` up on PATH and returns an error number instead of setting
    // errno.
    int spawned = ::posix_spawnp(&child, "unshare", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    // Reads until end of file, retrying on EINTR; the loop is skipped when the spawn failed.
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    if (spawned != 0) return ::testing::AssertionFailure() << "cannot start unshare: " << std::strerror(spawned);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A filter that matched nothing would pass as well.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << output;
}

// The reports of one monitor, from its thread.
class Reports {
public:
    // Runs on the monitor's thread: it appends under the lock and wakes every waiter in
    // `settlesOn`, `settles` and `first`.
    std::function<void(NetworkPath)> handler() {
        return [this](NetworkPath path) {
            std::lock_guard lock(mutex_);
            paths_.push_back(path);
            changed_.notify_all();
        };
    }

    // Whether the latest report becomes `expected` within 10 s.
    ::testing::AssertionResult settlesOn(NetworkPath expected) {
        // With a predicate, `wait_for` rechecks after each notification and returns the
        // predicate's value at the timeout.
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, test::patience,
                              [&] { return !paths_.empty() && paths_.back() == expected; }))
            return ::testing::AssertionSuccess();
        // On timeout the message lists every report received, in order.
        auto failure = ::testing::AssertionFailure() << "reports:";
        for (const auto& path : paths_) failure << " " << ::testing::PrintToString(path);
        return failure;
    }

    // Whether the latest report satisfies `wanted` within 10 s.
    bool settles(const std::function<bool(NetworkPath)>& wanted) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::patience,
                                 [&] { return !paths_.empty() && wanted(paths_.back()); });
    }

    // The first report, once it has come.
    std::optional<NetworkPath> first() {
        std::unique_lock lock(mutex_);
        // The wait's result is ignored: an empty list after the timeout is caught on the next
        // line.
        changed_.wait_for(lock, test::patience, [&] { return !paths_.empty(); });
        if (paths_.empty()) return std::nullopt;
        return paths_.front();
    }

    std::vector<NetworkPath> all() {
        // Copies the reports under the lock, so the caller gets a snapshot unaffected by later
        // reports.
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Every report the handler received, in order of arrival.
    std::vector<NetworkPath> paths_;
};

TEST(DesktopNetworkPath, FollowsNetworkManagersStateAndThePrimaryConnectionsMetering) {
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.running());
    NetworkManagerStandIn manager(bus, NetworkManagerStandIn::connectedGlobal, NetworkManagerStandIn::meteredNo);
    ASSERT_TRUE(manager.running());
    Reports reports;
    auto monitor = makeDesktopNetworkPathMonitor();
    monitor->start(reports.handler());
    ASSERT_TRUE(reports.settlesOn({true, false, false}));

    // One change at a time, each one altering the path.
    struct Step {
        const char* name;
        std::function<void()> change;
        NetworkPath expected;
    };
    using NM = NetworkManagerStandIn;
    // Metering counts as expensive whether it is sure or guessed. Without a primary connection,
    // metering stops counting. Satisfaction follows the connection state: only global and site
    // connectivity satisfy.
    const Step steps[] = {
        {"metered", [&] { manager.setMetered(NM::meteredYes); }, {true, true, false}},
        {"guessed unmetered", [&] { manager.setMetered(NM::meteredGuessNo); }, {true, false, false}},
        {"guessed metered", [&] { manager.setMetered(NM::meteredGuessYes); }, {true, true, false}},
        {"no primary connection", [&] { manager.setPrimaryConnection("/"); }, {true, false, false}},
        {"primary connection back", [&] { manager.setPrimaryConnection(NM::kConnection); }, {true, true, false}},
        {"connecting", [&] { manager.setState(NM::connecting); }, {false, true, false}},
        // The device is followed again after the primary connection came back.
        {"unmetered", [&] { manager.setMetered(NM::meteredNo); }, {false, false, false}},
        {"connected to the site", [&] { manager.setState(NM::connectedSite); }, {true, false, false}},
        {"local link only", [&] { manager.setState(NM::connectedLocal); }, {false, false, false}},
        {"metering unknown", [&] { manager.setMetered(NM::meteredUnknown); }, {false, false, false}},
        {"connected", [&] { manager.setState(NM::connectedGlobal); }, {true, false, false}},
        {"disconnected", [&] { manager.setState(NM::disconnected); }, {false, false, false}},
    };
    // Seeded with the initial report, so that it mirrors the full list of reports that must
    // arrive.
    std::vector<NetworkPath> expected{{true, false, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // `settlesOn` looks only at the latest report; the comparison after the loop checks that
        // no extra reports arrived.
        EXPECT_TRUE(reports.settlesOn(step.expected));
        // A step whose expected path equals the previous one adds nothing. "metering unknown"
        // after "local link only" stays at {false, false, false}, so no report is expected for it.
        if (!(expected.back() == step.expected)) expected.push_back(step.expected);
    }
    // Every change is reported once; what changed nothing is not reported.
    EXPECT_EQ(reports.all(), expected);
}

TEST(DesktopNetworkPath, WithoutNetworkManagerTheKernelsRoutesDecideUntilItAppears) {
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.running());
    Reports reports;
    auto monitor = makeDesktopNetworkPathMonitor();
    monitor->start(reports.handler());
    // Only the route fallback answers here. Whether the path is satisfied depends on the host's
    // routes, so only `expensive` and `constrained` are checked.
    auto routes = reports.first();
    ASSERT_TRUE(routes);
    EXPECT_FALSE(routes->expensive);
    EXPECT_FALSE(routes->constrained);

    // Metered, so that NetworkManager's word differs from the routes' whatever the machine's are.
    std::optional<NetworkManagerStandIn> manager;
    // Started after the monitor, so the monitor must notice NetworkManager appearing on the bus.
    manager.emplace(bus, NetworkManagerStandIn::connectedGlobal, NetworkManagerStandIn::meteredYes);
    ASSERT_TRUE(manager->running());
    EXPECT_TRUE(reports.settlesOn({true, true, false}));
    manager.reset();
    EXPECT_TRUE(reports.settlesOn(*routes));
}

TEST(DesktopNetworkPath, NetworkManagerIsFollowedAgainAfterTheSystemBusRestarts) {
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.running());
    using NM = NetworkManagerStandIn;
    std::optional<NM> manager;
    manager.emplace(bus, NM::connectedGlobal, NM::meteredYes);
    ASSERT_TRUE(manager->running());
    Reports reports;
    // A 20 ms bus retry lets the monitor reconnect soon after the restart, within the test's
    // patience.
    auto monitor = makeDesktopNetworkPathMonitor({.busRetry = std::chrono::milliseconds(20)});
    monitor->start(reports.handler());
    ASSERT_TRUE(reports.settlesOn({true, true, false}));

    // Routes are never expensive: the path leaves NetworkManager's word while the bus is gone.
    manager.reset();
    bus.restart();
    ASSERT_TRUE(bus.running());
    // Only `expensive` is checked: satisfaction here depends on the host's routes.
    ASSERT_TRUE(reports.settles([](NetworkPath path) { return !path.expensive; }));
    manager.emplace(bus, NM::connectedGlobal, NM::meteredYes);
    ASSERT_TRUE(manager->running());
    EXPECT_TRUE(reports.settlesOn({true, true, false}));
}

// The routes' answer, in a network namespace of the test's own whose routes the test sets: its
// only link, loopback, starts down and without routes.
TEST(DesktopNetworkPath, WithoutASystemBusTheKernelsRoutesDecide) {
    // In the parent, the body runs in a child inside fresh namespaces, and the parent reports the
    // child's result.
    if (!std::getenv(kInNamespace)) {
        EXPECT_TRUE(inNetworkNamespace());
        return;
    }
    // A bus address that nothing listens on.
    test::ScopedVariable noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:abstract=kivo-no-bus-here");
    Reports reports;
    auto monitor = makeDesktopNetworkPathMonitor();
    monitor->start(reports.handler());
    // A fresh namespace has no routes, so nothing satisfies the path.
    ASSERT_TRUE(reports.settlesOn({false, false, false}));
    struct Step {
        const char* name;
        const char* command;
        NetworkPath expected;
    };
    // In the third step, the unreachable IPv4 default and the /16 route do not count, but the IPv6
    // default through `lo` does.
    const Step steps[] = {
        {"a default route", "ip link set lo up && ip route add default dev lo", {true, false, false}},
        {"the route removed", "ip route del default", {false, false, false}},
        {"an unreachable default and a route to one network", "ip route add unreachable default && "
                                                               "ip route add 10.1.0.0/16 dev lo && "
                                                               "ip -6 route add default dev lo",
         {true, false, false}},
        {"the link down", "ip link set lo down", {false, false, false}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // `std::system` runs the command through the shell and needs `ip` on PATH; a non-zero
        // status stops the test.
        ASSERT_EQ(std::system(step.command), 0) << step.command;
        EXPECT_TRUE(reports.settlesOn(step.expected));
    }
}

// Route messages as the kernel sends them.
class Datagram {
public:
    // The defaults describe an IPv4 unicast route in the main table with destination length 0,
    // meaning a route to everywhere.
    struct Route {
        std::uint16_t type = RTM_NEWROUTE;
        std::uint8_t family = AF_INET;
        std::uint8_t destinationLength = 0;
        std::uint8_t table = RT_TABLE_MAIN;
        std::uint8_t kind = RTN_UNICAST;
        std::uint32_t flags = 0;
        // When set, it adds an RTA_TABLE attribute; the header's table field is 8 bits wide, so a
        // table such as 1000 can be named only this way.
        std::optional<std::uint32_t> tableAttribute = std::nullopt;
    };

    Datagram& route(const Route& r) {
        rtmsg body{};
        body.rtm_family = r.family;
        body.rtm_dst_len = r.destinationLength;
        body.rtm_table = r.table;
        body.rtm_type = r.kind;
        body.rtm_protocol = RTPROT_BOOT;
        body.rtm_scope = RT_SCOPE_UNIVERSE;
        body.rtm_flags = r.flags;
        // The body's raw bytes come first, then the attributes appended after it.
        std::vector<std::byte> payload = bytes(body);
        // An output interface before the table, as the kernel orders them.
        attribute(payload, RTA_OIF, std::uint32_t{2});
        if (r.tableAttribute) attribute(payload, RTA_TABLE, *r.tableAttribute);
        return message(r.type, payload);
    }
    Datagram& link() { return message(RTM_NEWLINK, bytes(ifinfomsg{})); }
    // The payload of NLMSG_DONE is an int status, negative for an error.
    Datagram& done(int code = 0) { return message(NLMSG_DONE, bytes(code)); }
    // An error code of 0 encodes an acknowledgement rather than a failure.
    Datagram& error(int code) {
        nlmsgerr body{};
        body.error = code;
        return message(NLMSG_ERROR, bytes(body));
    }
    // Claims more than is there.
    Datagram& truncated() {
        // Appends a default route, then overwrites its header's length field, which is the
        // header's first field, with the true length plus 64.
        auto before = data_.size();
        route({});
        std::uint32_t length = std::uint32_t(data_.size() - before + 64);
        std::memcpy(data_.data() + before, &length, sizeof length);
        return *this;
    }

    // Scans every message appended so far.
    routes::Scan scan() const { return routes::scan(data_); }

private:
    template <class T>
    static std::vector<std::byte> bytes(const T& value) {
        std::vector<std::byte> out(sizeof value);
        std::memcpy(out.data(), &value, sizeof value);
        return out;
    }
    // Rounds the size up to a multiple of 4, the netlink alignment: 5 becomes 8, and 8 stays 8.
    static void pad(std::vector<std::byte>& out) { out.resize((out.size() + 3) & ~std::size_t{3}); }
    // For a 4-byte value, `rta_len` is 8 (a 4-byte header plus the value) and the space taken is
    // also 8. The value starts at RTA_LENGTH(0), right after the header.
    static void attribute(std::vector<std::byte>& out, std::uint16_t type, std::uint32_t value) {
        rtattr header{};
        header.rta_len = RTA_LENGTH(sizeof value);
        header.rta_type = type;
        auto at = out.size();
        out.resize(at + RTA_SPACE(sizeof value));
        std::memcpy(out.data() + at, &header, sizeof header);
        std::memcpy(out.data() + at + RTA_LENGTH(0), &value, sizeof value);
    }
    // Pads the payload, then writes the 16-byte header whose length counts the header and the
    // padded payload. The multi-part flag marks it as one part of a dump.
    Datagram& message(std::uint16_t type, std::vector<std::byte> payload) {
        pad(payload);
        nlmsghdr header{};
        header.nlmsg_len = std::uint32_t(NLMSG_LENGTH(payload.size()));
        header.nlmsg_type = type;
        header.nlmsg_flags = NLM_F_MULTI;
        auto at = data_.size();
        data_.resize(at + NLMSG_HDRLEN);
        std::memcpy(data_.data() + at, &header, sizeof header);
        data_.insert(data_.end(), payload.begin(), payload.end());
        return *this;
    }

    // The datagram so far: messages laid end to end.
    std::vector<std::byte> data_;
};

// `relevant` is false only for a route that is not to everywhere, a family other than IPv4 and
// IPv6, and a truncated message. `defaultRoute` needs a usable unicast route to everywhere in the
// main table.
TEST(RouteScan, OnlyAUsableUnicastRouteToEverywhereInTheMainTableCounts) {
    struct Case {
        const char* name;
        Datagram datagram;
        bool defaultRoute;
        bool relevant;
    };
    const Case cases[] = {
        {"IPv4 default", Datagram().route({}), true, true},
        {"IPv6 default", Datagram().route({.family = AF_INET6}), true, true},
        {"a network, not everywhere", Datagram().route({.destinationLength = 8}), false, false},
        {"another table", Datagram().route({.table = 100}), false, true},
        {"main table named by the attribute", Datagram().route({.table = RT_TABLE_COMPAT, .tableAttribute = 254}),
         true, true},
        {"a large table named by the attribute", Datagram().route({.tableAttribute = 1000}), false, true},
        {"unreachable", Datagram().route({.kind = RTN_UNREACHABLE}), false, true},
        {"blackhole", Datagram().route({.kind = RTN_BLACKHOLE}), false, true},
        {"link without carrier", Datagram().route({.flags = RTNH_F_LINKDOWN}), false, true},
        {"every next hop gone", Datagram().route({.flags = RTNH_F_DEAD}), false, true},
        {"removed", Datagram().route({.type = RTM_DELROUTE}), false, true},
        {"another family", Datagram().route({.family = AF_BRIDGE}), false, false},
        {"a link changed", Datagram().link(), false, true},
        {"among others",
         Datagram().route({.destinationLength = 24}).route({.family = AF_INET6}).route({.destinationLength = 16}),
         true, true},
        {"a message claiming more than the datagram holds", Datagram().truncated(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scanned = c.datagram.scan();
        EXPECT_EQ(scanned.defaultRoute, c.defaultRoute);
        EXPECT_EQ(scanned.relevant, c.relevant);
        // No row holds NLMSG_DONE or an error, so neither may be reported.
        EXPECT_FALSE(scanned.done);
        EXPECT_EQ(scanned.error, 0);
    }
}

TEST(RouteScan, ADumpEndsWithDoneOrAnError) {
    auto finished = Datagram().route({.destinationLength = 8}).route({}).done().route({.family = AF_INET6}).scan();
    EXPECT_TRUE(finished.done);
    EXPECT_TRUE(finished.defaultRoute);
    EXPECT_EQ(finished.error, 0);

    // The negative status in NLMSG_DONE comes back as the positive error number.
    auto failed = Datagram().done(-EINTR).scan();
    EXPECT_TRUE(failed.done);
    EXPECT_EQ(failed.error, EINTR);

    // A failure ends the dump: the route after it is not counted.
    auto refused = Datagram().error(-EPERM).route({}).scan();
    EXPECT_EQ(refused.error, EPERM);
    EXPECT_FALSE(refused.defaultRoute);

    // An acknowledgement is no failure.
    auto acknowledged = Datagram().error(0).route({}).scan();
    EXPECT_EQ(acknowledged.error, 0);
    EXPECT_TRUE(acknowledged.defaultRoute);

    // An empty datagram is no finished dump.
    EXPECT_FALSE(Datagram().scan().done);
}

}  // namespace
}  // namespace kivo::platform
