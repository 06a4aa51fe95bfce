// The host's windows and the pointer on a private X display: which windows are the host's, their
// order, key, main, visible and sheet, frames with the origin at the lower left, and the pointer.

#include "platform/desktop/Windows.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/WindowFlood.h"
#include "tests/support/X11Host.h"

#include <gtest/gtest.h>

#include <future>

namespace kivo {
namespace {

using platform::Point;
using platform::Rect;
using platform::WindowInfo;

class X11Windows : public ::testing::Test {
protected:
    test::ScopedVariable x11Session{"WAYLAND_DISPLAY", std::nullopt};
    test::VirtualDisplay display{"800x600x24"};
    test::X11Host host{display.name()};
    // Answers given all the time they take: a loaded display may take longer than the 100 ms the
    // main actor allows, and these tests are about what the answers say.
    std::shared_ptr<platform::WindowServer> server = platform::makeX11WindowServer(display.name(), test::patience);

    std::vector<std::int64_t> numbers() {
        std::vector<std::int64_t> list;
        for (auto& info : server->windows()) list.push_back(info.number);
        return list;
    }
};

TEST_F(X11Windows, TheHostsWindowsFrontToBackWithTheirFramesAndKinds) {
    auto back = host.map({.x = 10, .y = 20, .width = 300, .height = 200});
    auto foreign = host.map({.width = 50, .height = 50, .pid = 1});
    auto hidden = host.map({.width = 40, .height = 40, .mapped = false});
    auto sheet = host.map({.x = 100, .y = 100, .width = 200, .dialogFor = back});
    EXPECT_EQ(numbers(), (std::vector<std::int64_t>{sheet, hidden, back}));
    (void)foreign;

    auto info = server->window(back);
    ASSERT_TRUE(info);
    // 600 - 20 - 200: the lower-left origin.
    EXPECT_EQ(info->frame, (Rect{{10, 380}, {300, 200}}));
    EXPECT_EQ(info->contentView, (Rect{{0, 0}, {300, 200}}));
    EXPECT_TRUE(info->visible);
    EXPECT_FALSE(info->isSheet);
    EXPECT_TRUE(server->window(sheet)->isSheet);
    EXPECT_FALSE(server->window(hidden)->visible);
    EXPECT_FALSE(server->window(foreign));

    // A window manager's stacking list decides the order; its foreign windows are left out.
    host.setRootWindows("_NET_CLIENT_LIST_STACKING", {sheet, foreign, back});
    EXPECT_EQ(numbers(), (std::vector<std::int64_t>{back, sheet}));
}

TEST_F(X11Windows, TheKeyWindowIsTheActiveOneWhenItIsOursAndASheetsOwnerIsMain) {
    auto window = host.map({.x = 10, .y = 20, .width = 300, .height = 200});
    auto sheet = host.map({.x = 100, .y = 100, .width = 200, .dialogFor = window});
    auto foreign = host.map({.width = 50, .height = 50, .pid = 1});
    EXPECT_FALSE(server->keyWindow());
    EXPECT_FALSE(server->mainWindow());

    host.setRootWindows("_NET_ACTIVE_WINDOW", {window});
    EXPECT_EQ(server->keyWindow(), window);
    EXPECT_EQ(server->mainWindow(), window);
    host.setRootWindows("_NET_ACTIVE_WINDOW", {sheet});
    EXPECT_EQ(server->keyWindow(), sheet);
    EXPECT_EQ(server->mainWindow(), window);
    host.setRootWindows("_NET_ACTIVE_WINDOW", {foreign});
    EXPECT_FALSE(server->keyWindow());
    EXPECT_FALSE(server->mainWindow());
}

TEST_F(X11Windows, ThePointerAndTheLeftButton) {
    auto window = host.map({.x = 10, .y = 20, .width = 300, .height = 200});
    host.moveTo(110, 70);
    EXPECT_EQ(server->mouseLocation(), (Point{110, 530}));
    EXPECT_EQ(server->pressedMouseButtons(), 0u);
    host.press();
    EXPECT_EQ(server->pressedMouseButtons(), platform::leftMouseButton);
    host.press(3);
    EXPECT_EQ(server->pressedMouseButtons(), platform::leftMouseButton | 2u);
    host.release(3);
    host.release();
    EXPECT_EQ(server->pressedMouseButtons(), 0u);

    auto info = *server->window(window);
    auto inView = platform::convertToContentView(info, platform::convertFromScreen(info, server->mouseLocation()));
    EXPECT_EQ(inView, (Point{100, 150}));
}

TEST_F(X11Windows, AHostTheDisplayDoesNotShowCountsAsOpenWithNoButtonDown) {
    auto unreachable = platform::makeX11WindowServer(":65000");
    EXPECT_TRUE(unreachable->keyWindow());
    EXPECT_EQ(unreachable->windows().size(), 1u);
    EXPECT_EQ(unreachable->pressedMouseButtons(), 0u);

    // On a Wayland session a host without X windows is a native Wayland client.
    test::ScopedVariable wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(server->keyWindow());
    EXPECT_EQ(server->windows().size(), 1u);
    auto window = host.map({.width = 300, .height = 200});
    EXPECT_FALSE(server->keyWindow());
    EXPECT_EQ(numbers(), (std::vector<std::int64_t>{window}));
}

// Any X client can make windows that claim this process and fill the window manager's list; the
// server knows which process each client is.
TEST_F(X11Windows, WindowsOfAnotherProcessClaimingOursAreNotTheHosts) {
    auto window = host.map({.x = 10, .y = 20, .width = 300, .height = 200});
    test::WindowFlood flood(display.name(), {.windows = 300, .stacking = 65536, .among = window});
    EXPECT_EQ(numbers(), (std::vector<std::int64_t>{window}));
    EXPECT_TRUE(server->window(window));
}

TEST_F(X11Windows, AClientHoldingTheServerDoesNotHoldTheAnswers) {
    auto window = host.map({.width = 300, .height = 200});
    EXPECT_EQ(numbers(), (std::vector<std::int64_t>{window}));
    // The main actor's limit, its connection made (and its extensions looked up) before the
    // server is held.
    auto limited = platform::makeX11WindowServer(display.name());
    limited->windows();
    xcb_grab_server(host.connection());
    host.sync();
    auto answer = std::async(std::launch::async, [&] {
        limited->windows();
        limited->window(window);
        limited->mainWindow();
        return limited->pressedMouseButtons();
    });
    bool answered = answer.wait_for(test::patience) == std::future_status::ready;
    xcb_ungrab_server(host.connection());
    host.sync();
    EXPECT_TRUE(answered);
    answer.wait();
    // Once the server is free again, so are the answers.
    EXPECT_EQ(numbers(), (std::vector<std::int64_t>{window}));
}

}  // namespace
}  // namespace kivo
