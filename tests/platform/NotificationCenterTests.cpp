/*
 * Checks the in-process notification centre and the distributed ones. The local centre is driven
 * directly: post runs the matching observers on the calling thread, in the order they were added,
 * and observers may change the list during a post. The distributed centres deliver on a thread of
 * their own. The Inbox helper therefore records each delivery under its mutex and lets the test
 * thread wait, with a time limit, for a given count. The D-Bus cases fork a child, either to post
 * from another process or to hold an environment that points at no bus.
 */
#include "platform/dbus/NotificationCenter.h"

#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo {
namespace {

using platform::Notification;

TEST(NotificationCenter, DeliversSynchronouslyInOrderToObserversOfTheName) {
    platform::NotificationCenter centre;
    std::vector<std::string> seen;
    const auto thread = std::this_thread::get_id();
    centre.addObserver("A", [&](const Notification& n) {
        EXPECT_EQ(std::this_thread::get_id(), thread);
        // The user info value given in the post comes through unchanged, so the first observer
        // records "first A k1".
        seen.push_back("first " + n.name + " " + std::string(n.userInfo.at("kivoId").as_string()));
    });
    // This observer is registered for another name, so it must stay silent when "A" is posted.
    centre.addObserver("B", [&](const Notification&) { seen.push_back("other name"); });
    centre.addObserver("A", [&](const Notification&) { seen.push_back("second"); });
    centre.post({"A", std::nullopt, {{"kivoId", "k1"}}});
    // No wait comes before this check, so both observers must already have run inside post, in the
    // order they were added.
    EXPECT_EQ(seen, (std::vector<std::string>{"first A k1", "second"}));
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesAndAddOthersWhileRunning) {
    platform::NotificationCenter centre;
    int calls = 0;
    std::uint64_t self = 0;
    self = centre.addObserver("A", [&](const Notification&) {
        ++calls;
        centre.removeObserver(self);
        centre.addObserver("A", [&](const Notification&) { calls += 10; });
    });
    centre.post({"A", {}, {}});
    // The observer added during the first post is not run by that same post: only the first
    // observer counted.
    EXPECT_EQ(calls, 1);
    centre.post({"A", {}, {}});
    // The second post reaches only the added observer, giving 1 + 10 = 11; the observer that
    // removed itself no longer runs.
    EXPECT_EQ(calls, 11);
}

// Waits for notifications delivered on another thread.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Notification> received;

    // The observer captures this, so the Inbox must outlive every delivery made to it. It appends
    // and wakes waiters while holding the mutex.
    platform::NotificationObserver observer() {
        return [this](const Notification& n) {
            std::lock_guard lock(mutex);
            received.push_back(n);
            changed.notify_all();
        };
    }
    // Returns false if fewer than count notifications arrived within the limit; the predicate
    // makes spurious wake-ups harmless.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = test::patience) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return received.size() >= count; });
    }
};

TEST(DistributedNotificationCenter, ModelDeliversOnItsOwnThreadFilteredByNameAndObject) {
    auto centre = platform::makeModelDistributedNotificationCenter();
    Inbox any, group;
    centre->addObserver("Changed", std::nullopt, any.observer());
    centre->addObserver("Changed", std::string("group.a"), group.observer());
    centre->post("Changed", "group.b");
    centre->post("Other", "group.a");
    centre->post("Changed", "group.a");
    // Of the three posts, any accepts both "Changed" ones and group only the one whose object is
    // "group.a". The "Other" post matches neither, so the counts waited for are 2 and 1.
    ASSERT_TRUE(any.waitFor(2));
    ASSERT_TRUE(group.waitFor(1));
    EXPECT_EQ(any.received[0].object, "group.b");
    EXPECT_EQ(group.received[0].object, "group.a");
    // The short pause gives a wrongly delivered extra notification time to arrive before the count
    // is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(group.received.size(), 1u);
}

TEST(DistributedNotificationCenter, DbusCarriesAPostFromAnotherProcess) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    auto centre = platform::makeDbusDistributedNotificationCenter();
    Inbox inbox;
    // The process id in the object keeps concurrent runs that share the session bus from seeing
    // each other's posts.
    const std::string object = "group.test." + std::to_string(::getpid());
    centre->addObserver("KivoNativeInboxChanged", object, inbox.observer());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto sender = platform::makeDbusDistributedNotificationCenter();
        // This post uses a different object and must be filtered out, so the first thing received
        // has to be the matching post.
        sender->post("KivoNativeInboxChanged", "another group");
        sender->post("KivoNativeInboxChanged", object);
        // The sender is destroyed before _exit, because _exit skips the destructors of the forked
        // copy of the test process.
        sender.reset();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.received[0].name, "KivoNativeInboxChanged");
    EXPECT_EQ(inbox.received[0].object, object);
}

TEST(DistributedNotificationCenter, WithoutABusPostsAreLostAndObservingDoesNothing) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The environment change happens only in the child, so the test process keeps its own bus
    // settings.
    if (child == 0) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
        auto centre = platform::makeDbusDistributedNotificationCenter();
        // Any delivery ends the child with status 2, which the parent's check on the exit status
        // catches.
        centre->addObserver("A", std::nullopt, [](const Notification&) { ::_exit(2); });
        centre->post("A", "x");
        centre.reset();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit with 0 shows that construction, observing, posting and destruction all
    // returned without a bus, and that nothing was delivered.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kivo
