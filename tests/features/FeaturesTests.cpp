/*
 * Tests three native features against the model platform inside a temporary home. NativeDrag
 * installs one local mouse monitor and keeps the last down or dragged event. NativeNotifications
 * records an opened notification in user defaults and forwards a host event when a capture
 * callback is installed. Refreshing the app shortcuts counts one provider update. Work on the
 * shared singletons runs through onMain, and drainMain lets queued main-thread work finish before
 * the checks.
 */
#include "Features/NativeDrag.h"
#include "Features/NativeNotifications.h"
#include "Kivo3Intents/Kivo3AppShortcuts.h"
#include "TauriNativeBridge/NativeCapture.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/intents/AppShortcuts.h"
#include "platform/notifications/UserNotifications.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::features {
namespace {

using platform::EventType;
using platform::MouseEvent;
using test::drainMain;
using test::onMain;

// The model, and the masks it was asked for.
class RecordingMonitor final : public platform::EventMonitor {
public:
    // Records each requested mask, then forwards to the model so that dispatch still reaches the
    // installed handler.
    std::uint64_t addLocalMonitor(std::uint64_t mask, platform::LocalEventHandler handler) override {
        masks.push_back(mask);
        return model->addLocalMonitor(mask, std::move(handler));
    }
    void removeMonitor(std::uint64_t token) override { model->removeMonitor(token); }
    std::size_t monitorCount() const override { return model->monitorCount(); }
    std::optional<MouseEvent> dispatch(MouseEvent event) override { return model->dispatch(event); }

    std::shared_ptr<platform::EventMonitor> model = platform::makeModelEventMonitor();
    std::vector<std::uint64_t> masks;
};

MouseEvent mouse(EventType type, double x, double timestamp) {
    MouseEvent event;
    event.type = type;
    // A fixed window and a y derived from x mean events differ only in type, x and timestamp, and
    // equality compares whole events.
    event.windowNumber = 3;
    event.x = x;
    event.y = 2 * x;
    event.timestamp = timestamp;
    return event;
}

TEST(NativeDrag, InstallAddsOneMonitorThatRemembersDownAndDraggedEventsAndSwallowsNone) {
    test::TemporaryHome home;
    auto monitor = std::make_shared<RecordingMonitor>();
    home->eventMonitor = monitor;
    onMain([&] {
        // A fresh instance for each test, so an earlier install cannot leave a monitor behind.
        NativeDrag::replaceShared(std::make_unique<NativeDrag>());
        auto& drag = NativeDrag::shared();
        EXPECT_FALSE(drag.monitor);
        drag.install();
        auto token = drag.monitor;
        // A second install must reuse the existing monitor: the same token, one mask and one
        // monitor.
        drag.install();
        ASSERT_TRUE(token);
        EXPECT_EQ(drag.monitor, token);
        EXPECT_EQ(monitor->masks, std::vector<std::uint64_t>{0x42});
        EXPECT_EQ(monitor->monitorCount(), 1u);

        auto down = mouse(EventType::leftMouseDown, 10, 1.5);
        // The event comes back unchanged, so the handler passed it on instead of swallowing it.
        EXPECT_EQ(monitor->dispatch(down), down);
        EXPECT_EQ(drag.lastEvent, down);

        auto dragged = mouse(EventType::leftMouseDragged, 12, 1.75);
        EXPECT_EQ(monitor->dispatch(dragged), dragged);
        EXPECT_EQ(drag.lastEvent, dragged);

        // A release is not the monitor's business: it passes and the last drag stays.
        auto up = mouse(EventType::leftMouseUp, 14, 2);
        EXPECT_EQ(monitor->dispatch(up), up);
        EXPECT_EQ(drag.lastEvent, dragged);
    });
}

std::vector<std::string>& hostEvents() {
    // A function-local static outlives each test, which is why the fixture's SetUp clears it.
    static std::vector<std::string> events;
    return events;
}

void recordHostEvent(const char* text) { hostEvents().emplace_back(text); }

class NativeNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostEvents().clear();
        onMain([&] {
            bridge::NativeCapture::replaceShared(std::make_unique<bridge::NativeCapture>());
            // Made inside the test home: it takes that home's notification centre.
            NativeNotifications::replaceShared(std::make_unique<NativeNotifications>());
            // Making the shared instance its centre's delegate lets simulated responses reach it.
            NativeNotifications::shared().center->setDelegate(&NativeNotifications::shared());
        });
    }

    std::optional<bool> inboxOpen() {
        // The value stays absent until something writes the key, so nullopt means the open was not
        // recorded.
        return home->defaults->standard()->boolean(NativeNotifications::inboxOpenKey);
    }

    test::TemporaryHome home;
};

TEST_F(NativeNotificationsTest, OpeningANotificationRecordsItAndTellsTheHost) {
    onMain([&] {
        EXPECT_EQ(NativeNotifications::shared().center, home->userNotifications);
        bridge::NativeCapture::shared().install(&recordHostEvent);
    });
    home->userNotifications->simulateResponse({"inbox-1"});
    // The response is handled on the main queue, and draining it first lets the checks see its
    // effects.
    drainMain();
    EXPECT_EQ(inboxOpen(), true);
    EXPECT_EQ(hostEvents(), std::vector<std::string>{R"({"id":"host","event":"inbox","value":null})"});
}

TEST_F(NativeNotificationsTest, WithoutAHostCallbackTheOpenIsStillRecorded) {
    // No capture callback was installed after SetUp replaced the capture, so only the defaults
    // change.
    home->userNotifications->simulateResponse({"inbox-1"});
    drainMain();
    EXPECT_EQ(inboxOpen(), true);
    EXPECT_TRUE(hostEvents().empty());
}

TEST(Kivo3AppShortcuts, RefreshCountsOneUpdateOfTheProvider) {
    test::TemporaryHome home;
    intents::Kivo3AppShortcuts::updateAppShortcutParameters();
    EXPECT_EQ(home->appShortcuts->parameterUpdates("Kivo3AppShortcuts"), 1u);
}

}  // namespace
}  // namespace kivo::features
