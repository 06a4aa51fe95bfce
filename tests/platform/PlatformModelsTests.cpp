/*
 * Exercises the model implementations of the desktop platform layer. These are the event monitor's
 * chain of local monitors, the user notification centre handing answers to its delegate on the
 * main actor, the shortcuts registry counting refreshes under concurrent calls, and the launch
 * notification posted on the process-wide default centre. Tests that touch main-actor state run
 * their body through onMain. Where an answer is given, they call drainMain before checking, so
 * that the queued delivery has run.
 */
#include "platform/core/MainActor.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/intents/AppShortcuts.h"
#include "platform/notifications/UserNotifications.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kivo::platform {
namespace {

using test::drainMain;
using test::onMain;

// Builds a mouse event with a fixed window number, so two events of the same type and x compare
// equal.
MouseEvent event(EventType type, double x = 0) {
    MouseEvent e;
    e.type = type;
    e.windowNumber = 7;
    e.x = x;
    return e;
}

TEST(EventMonitorModel, PassesEventsThroughMatchingMonitorsInOrderUntilSwallowed) {
    auto monitor = makeModelEventMonitor();
    std::vector<std::string> seen;
    onMain([&] {
        // Sees only mouse-down events and hands the next monitor a copy with x moved up by one.
        monitor->addLocalMonitor(eventMask(EventType::leftMouseDown), [&](const MouseEvent& e) {
            seen.push_back("down-only x=" + std::to_string(int(e.x)));
            auto moved = e;
            moved.x += 1;
            return std::optional(moved);
        });
        monitor->addLocalMonitor(eventMask(EventType::leftMouseDown) | eventMask(EventType::leftMouseUp),
                                 [&](const MouseEvent& e) {
                                     seen.push_back("down-up x=" + std::to_string(int(e.x)));
                                     return std::optional(e);
                                 });
        // Returning no event stops the chain: later monitors and the application get nothing.
        auto swallower = monitor->addLocalMonitor(eventMask(EventType::leftMouseUp),
                                                  [&](const MouseEvent&) -> std::optional<MouseEvent> {
                                                      seen.push_back("swallow");
                                                      return std::nullopt;
                                                  });
        monitor->addLocalMonitor(eventMask(EventType::leftMouseUp), [&](const MouseEvent& e) {
            seen.push_back("after-swallow");
            return std::optional(e);
        });
        EXPECT_EQ(monitor->monitorCount(), 4u);

        // The second monitor sees the first one's change, and so does the application.
        auto reached = monitor->dispatch(event(EventType::leftMouseDown, 10));
        ASSERT_TRUE(reached);
        // The down event at x=10 leaves the first monitor as 11; the second monitor sees 11 and
        // returns it unchanged.
        EXPECT_EQ(reached->x, 11);
        EXPECT_EQ(seen, (std::vector<std::string>{"down-only x=10", "down-up x=11"}));

        seen.clear();
        // The up event skips the down-only monitor, reaches the second with x=0 and then the
        // swallower. The fourth monitor never runs, and dispatch returns empty.
        EXPECT_FALSE(monitor->dispatch(event(EventType::leftMouseUp)));
        EXPECT_EQ(seen, (std::vector<std::string>{"down-up x=0", "swallow"}));

        // No monitor for drags: the event reaches the application as it was.
        seen.clear();
        EXPECT_EQ(monitor->dispatch(event(EventType::leftMouseDragged, 3)), event(EventType::leftMouseDragged, 3));
        EXPECT_TRUE(seen.empty());

        monitor->removeMonitor(swallower);
        monitor->removeMonitor(9999);  // unknown: ignored
        EXPECT_EQ(monitor->monitorCount(), 3u);
        seen.clear();
        // With the swallower removed, the up event runs through to the fourth monitor and reaches
        // the application.
        EXPECT_TRUE(monitor->dispatch(event(EventType::leftMouseUp)));
        EXPECT_EQ(seen, (std::vector<std::string>{"down-up x=0", "after-swallow"}));
    });
}

TEST(EventMonitorModel, MonitorRemovedByAnEarlierHandlerNoLongerSeesTheEvent) {
    auto monitor = makeModelEventMonitor();
    onMain([&] {
        // second is captured by reference and set before dispatch, so the first handler removes
        // the right monitor.
        std::uint64_t second = 0;
        bool secondRan = false;
        monitor->addLocalMonitor(eventMask(EventType::leftMouseDown), [&](const MouseEvent& e) {
            monitor->removeMonitor(second);
            return std::optional(e);
        });
        second = monitor->addLocalMonitor(eventMask(EventType::leftMouseDown), [&](const MouseEvent& e) {
            secondRan = true;
            return std::optional(e);
        });
        EXPECT_TRUE(monitor->dispatch(event(EventType::leftMouseDown)));
        // A removal made during a dispatch takes effect within that same dispatch, so the second
        // handler is skipped.
        EXPECT_FALSE(secondRan);
        EXPECT_EQ(monitor->monitorCount(), 1u);
    });
}

// Records each answer as identifier/action and notes whether any answer arrived off the main
// actor.
struct RecordingDelegate : UserNotificationCenterDelegate {
    std::vector<std::string> identifiers;
    bool offMain = false;
    void userNotificationCenter(UserNotificationCenter&, const NotificationResponse& response) override {
        if (!MainActor::isOnMain()) offMain = true;
        identifiers.push_back(response.identifier + "/" + response.actionIdentifier);
    }
};

TEST(UserNotificationCenterModel, AnswerReachesTheDelegateInPlaceWhenItArrivesOnTheMainActor) {
    auto centre = makeModelUserNotificationCenter();
    RecordingDelegate first, second;
    onMain([&] { centre->setDelegate(&first); });

    // The answer is given from another thread; drainMain then lets it reach the delegate, which
    // runs on the main actor, as offMain staying false shows.
    std::thread([&] { centre->simulateResponse({"n1"}); }).join();
    drainMain();
    // An answer built from an identifier alone carries the default action identifier.
    EXPECT_EQ(first.identifiers, std::vector<std::string>{"n1/com.apple.UNNotificationDefaultActionIdentifier"});
    EXPECT_FALSE(first.offMain);

    // The answer is given while the first delegate is in place but arrives after the change.
    onMain([&] {
        centre->simulateResponse({"n2", "other"});
        centre->setDelegate(&second);
    });
    drainMain();
    EXPECT_EQ(first.identifiers.size(), 1u);
    // The delegate is looked up when the answer is delivered, not when it was given, so n2 goes to
    // second.
    EXPECT_EQ(second.identifiers, std::vector<std::string>{"n2/other"});
    EXPECT_EQ(centre->delegate(), &second);

    onMain([&] { centre->setDelegate(nullptr); });
    // With no delegate set, n3 is delivered to nobody and second's count stays at one.
    centre->simulateResponse({"n3"});
    drainMain();
    EXPECT_EQ(second.identifiers.size(), 1u);
}

TEST(UserNotificationCenterModel, AnswerAfterTheCentreIsGoneIsDropped) {
    RecordingDelegate delegate;
    onMain([&] {
        auto centre = makeModelUserNotificationCenter();
        centre->setDelegate(&delegate);
        // The centre is destroyed when this block ends, before drainMain runs the queued delivery.
        centre->simulateResponse({"n1"});
    });
    drainMain();
    // That late delivery is dropped rather than reaching the delegate.
    EXPECT_TRUE(delegate.identifiers.empty());
}

TEST(AppShortcutsModel, CountsRefreshesByProviderAcrossThreads) {
    auto registry = makeModelAppShortcutsRegistry();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j) registry->updateParameters("A");
        });
    for (auto& t : threads) t.join();
    registry->updateParameters("B");
    // Four threads of 100 calls each must give exactly 400, so no update is lost; a provider never
    // updated counts 0.
    EXPECT_EQ(registry->parameterUpdates("A"), 400u);
    EXPECT_EQ(registry->parameterUpdates("B"), 1u);
    EXPECT_EQ(registry->parameterUpdates("C"), 0u);
}

TEST(ApplicationLaunch, PostsOnTheDefaultCentreWithItsUserInfo) {
    test::TemporaryHome home;
    std::vector<Notification> seen;
    NotificationCenter::defaultCenter().addObserver(std::string(application::didFinishLaunching),
                                                    [&](const Notification& n) { seen.push_back(n); });

    // The key constant carries the name shown in the check below, with the value 0.
    application::postDidFinishLaunching({{application::launchIsDefaultLaunchKey, 0}});
    application::postDidFinishLaunching();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "NSApplicationDidFinishLaunchingNotification");
    // The launch post attaches no object.
    EXPECT_FALSE(seen[0].object);
    EXPECT_EQ(seen[0].userInfo, (boost::json::object{{"NSApplicationLaunchIsDefaultLaunchKey", 0}}));
    // Called with no argument, the post carries an empty user info.
    EXPECT_TRUE(seen[1].userInfo.empty());
}

}  // namespace
}  // namespace kivo::platform
