// The event monitor on a private X display: the host's left-button press and drag reach the
// monitors on the main actor, whatever grab the host holds; other windows' and buttons' do not.

#include "platform/core/MainActor.h"
#include "platform/desktop/EventMonitor.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/X11Host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kivo {
namespace {

using platform::EventType;
using platform::MouseEvent;

class X11EventMonitor : public ::testing::Test {
protected:
    X11EventMonitor() {
        test::onMain([this] {
            auto mask = platform::eventMask(EventType::leftMouseDown) | platform::eventMask(EventType::leftMouseDragged);
            monitor->addLocalMonitor(mask, [this](const MouseEvent& event) {
                platform::MainActor::assertOnMain();
                std::lock_guard lock(mutex);
                seen.push_back(event);
                return std::optional(event);
            });
        });
        window = host.map({.x = 100, .y = 50, .width = 300, .height = 200});
        // The monitor's connection reads from its thread: a press made before it listens is lost.
        waitForListener();
    }

    ~X11EventMonitor() override {
        monitor.reset();
        test::drainMain();
    }

    // Presses until the monitor hands the press on, then releases.
    void waitForListener() {
        host.moveTo(110, 60);
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (std::chrono::steady_clock::now() < deadline) {
            host.press();
            host.release();
            if (!events().empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(events().empty());
        // Presses made before the first arrived may follow it.
        settle();
        clear();
    }

    // The events so far once `count` have arrived (or after 20 s), then a moment longer to show
    // that no more follow.
    std::vector<MouseEvent> eventsAfter(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (events().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        settle();
        return events();
    }

    // Everything the monitor's thread has posted so far has run: a marker press on a window of
    // the host arrives behind it.
    void settle() {
        std::size_t before = [&] {
            std::lock_guard lock(mutex);
            return seen.size();
        }();
        auto marker = host.map({.x = 700, .y = 500, .width = 50, .height = 50});
        host.moveTo(710, 510);
        host.press();
        host.release();
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                for (std::size_t i = before; i < seen.size(); ++i)
                    if (seen[i].windowNumber == std::int64_t(marker)) {
                        seen.erase(seen.begin() + std::ptrdiff_t(i), seen.end());
                        host.destroy(marker);
                        return;
                    }
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The events from the server's time `since` on. A raw event carries no position, so the
    // monitor places a press where the pointer is when it reads it: one it reads late (the test
    // does not wait for it) lands wherever the test has moved on to. Its time tells it apart.
    std::vector<MouseEvent> events() {
        std::lock_guard lock(mutex);
        std::vector<MouseEvent> after;
        for (auto& event : seen)
            if (std::llround(event.timestamp * 1000) >= std::int64_t(since)) after.push_back(event);
        return after;
    }
    void clear() {
        std::lock_guard lock(mutex);
        seen.clear();
    }

    std::mutex mutex;
    std::vector<MouseEvent> seen;
    test::TemporaryHome home;
    test::VirtualDisplay display{"800x600x24"};
    test::X11Host host{display.name()};
    std::shared_ptr<platform::EventMonitor> monitor = platform::makeX11EventMonitor(display.name());
    xcb_window_t window = XCB_NONE;
    xcb_timestamp_t since = 0;
};

TEST_F(X11EventMonitor, APressAndDragOnTheHostsWindowUnderItsGrab) {
    since = host.timeAfterAllSoFar();
    host.moveTo(150, 100);
    host.press();
    // The toolkit's active grab, besides the press's own.
    xcb_grab_pointer(host.connection(), 0, window, XCB_EVENT_MASK_POINTER_MOTION, XCB_GRAB_MODE_ASYNC,
                     XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
    host.sync();
    // The press's position is where the monitor finds the pointer: the test waits for it.
    for (auto deadline = std::chrono::steady_clock::now() + test::patience;
         events().empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    host.moveTo(160, 90);
    // Outside the window the drag still belongs to it.
    host.moveTo(50, 30);
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    auto isLast = [](const MouseEvent& event) { return event.x == -50; };
    while ((events().empty() || !isLast(events().back())) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    host.release();
    auto events = this->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().type, EventType::leftMouseDown);
    EXPECT_EQ(events.front().windowNumber, std::int64_t(window));
    // From the window's lower left: 150 - 100, 200 - (100 - 50).
    EXPECT_EQ(events.front().x, 50);
    EXPECT_EQ(events.front().y, 150);
    EXPECT_GT(events.front().timestamp, 0);
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, EventType::leftMouseDragged);
        EXPECT_EQ(events[i].windowNumber, std::int64_t(window));
    }
    EXPECT_EQ(events.back().x, -50);
    EXPECT_EQ(events.back().y, 220);
}

TEST_F(X11EventMonitor, NothingOfOtherWindowsOtherButtonsOrMovesWithTheButtonUp) {
    host.map({.x = 500, .y = 50, .width = 100, .height = 100, .pid = 1});
    struct Case {
        const char* what;
        int x, y;
        std::uint8_t button;
    };
    for (auto [what, x, y, button] : {Case{"another program's window", 550, 100, 1}, Case{"the root", 20, 20, 1},
                                      Case{"the right button", 150, 100, 3}}) {
        since = host.timeAfterAllSoFar();
        host.moveTo(x, y);
        host.press(button);
        host.moveTo(x + 10, y + 10);
        host.release(button);
        host.moveTo(x + 20, y + 20);
        for (auto& event : eventsAfter(0))
            ADD_FAILURE() << what << ": " << int(event.type) << " at " << event.x << "," << event.y;
        clear();
    }
}

}  // namespace
}  // namespace kivo
