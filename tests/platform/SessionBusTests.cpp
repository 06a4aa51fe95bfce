#include "platform/dbus/SessionBus.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

// The bus drops the connection (its daemon ended): the loop says it serves no more, and work posted
// from then on is refused and destroyed unrun, never left waiting for a thread that has ended.
TEST(SessionBusLoop, ALoopTheBusEndedRefusesWorkAndSaysSo) {
    test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    session_bus::EventLoop loop;
    EXPECT_FALSE(loop.serving());
    sd_bus* connection = session_bus::open();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(loop.start(connection));
    EXPECT_TRUE(loop.serving());
    std::promise<void> ran;
    EXPECT_TRUE(loop.poster().post([&ran] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);

    bus.restart();
    for (auto until = std::chrono::steady_clock::now() + 30s; loop.serving() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(loop.serving());
    auto destroyed = std::make_shared<int>(0);
    std::weak_ptr<int> watch = destroyed;
    bool later = false;
    EXPECT_FALSE(loop.poster().post([destroyed = std::move(destroyed), &later] { later = true; }));
    EXPECT_TRUE(watch.expired());
    loop.stop();
    EXPECT_FALSE(later);
    EXPECT_FALSE(loop.serving());
}

// A forked child has neither the loop's thread nor its connection: there the loop serves nothing,
// so that its owner opens a connection of the child's own.
TEST(SessionBusLoop, InAForkedChildTheLoopServesNothing) {
    test::PrivateSessionBus bus;
    session_bus::EventLoop loop;
    sd_bus* connection = session_bus::open();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(loop.start(connection));
    EXPECT_TRUE(loop.serving());
    EXPECT_EQ(test::inProcesses(1, [&loop](int) { return loop.serving() ? 1 : 0; }), std::vector<int>{0});
    EXPECT_TRUE(loop.serving());
}

}  // namespace
}  // namespace kivo::platform
