// The host's windows and the pointer as the X server has them. Without a display, and on a Wayland
// session when none of the host's windows is an X window (a native Wayland host), the stand-in of
// makeHostWindowServer answers for the windows, so that a host the library cannot see still
// counts as open.

#include "platform/desktop/Windows.h"
#include "platform/desktop/X11Connection.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace kivo::platform {

namespace {

class X11WindowServer final : public WindowServer {
public:
    X11WindowServer(std::optional<std::string> display, std::chrono::milliseconds answerTime)
        : display_(std::move(display)), answerTime_(answerTime) {}

    std::optional<std::int64_t> keyWindow() const override {
        std::lock_guard lock(mutex_);
        auto* x = connection();
        if (!x) return fallback_->keyWindow();
        x11::Connection::Limit limit(*x, answerTime_);
        auto ours = x11::hostWindows(*x);
        if (unseen(ours)) return fallback_->keyWindow();
        return keyAmong(*x, ours);
    }

    // The key window, or the window a key dialog of ours belongs to.
    std::optional<std::int64_t> mainWindow() const override {
        std::lock_guard lock(mutex_);
        auto* x = connection();
        if (!x) return fallback_->mainWindow();
        x11::Connection::Limit limit(*x, answerTime_);
        auto ours = x11::hostWindows(*x);
        if (unseen(ours)) return fallback_->mainWindow();
        auto key = keyAmong(*x, ours);
        if (!key) return std::nullopt;
        if (!isSheet(*x, *key)) return key;
        auto owner = x->words(*key, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
        if (owner && !owner->empty() && std::find(ours.begin(), ours.end(), (*owner)[0]) != ours.end())
            return (*owner)[0];
        return std::nullopt;
    }

    std::vector<WindowInfo> windows() const override {
        std::lock_guard lock(mutex_);
        auto* x = connection();
        if (!x) return fallback_->windows();
        x11::Connection::Limit limit(*x, answerTime_);
        auto ours = x11::hostWindows(*x);
        if (unseen(ours)) return fallback_->windows();
        std::vector<WindowInfo> list;
        for (auto window : ours)
            if (auto info = describe(*x, window)) list.push_back(*info);
        return list;
    }

    std::optional<WindowInfo> window(std::int64_t number) const override {
        std::lock_guard lock(mutex_);
        auto* x = connection();
        if (!x) return fallback_->window(number);
        x11::Connection::Limit limit(*x, answerTime_);
        auto ours = x11::hostWindows(*x);
        if (unseen(ours)) return fallback_->window(number);
        if (std::find(ours.begin(), ours.end(), xcb_window_t(number)) == ours.end()) return std::nullopt;
        return describe(*x, xcb_window_t(number));
    }

    std::uint32_t pressedMouseButtons() const override {
        std::lock_guard lock(mutex_);
        auto* x = connection();
        if (!x) return fallback_->pressedMouseButtons();
        x11::Connection::Limit limit(*x, answerTime_);
        auto pointer = x11::queryPointer(*x);
        if (!pointer) return 0;
        // Left, right, then the others, as the window system numbers them.
        std::uint32_t buttons = 0;
        if (pointer->mask & XCB_BUTTON_MASK_1) buttons |= 1u << 0;
        if (pointer->mask & XCB_BUTTON_MASK_3) buttons |= 1u << 1;
        if (pointer->mask & XCB_BUTTON_MASK_2) buttons |= 1u << 2;
        return buttons;
    }

    Point mouseLocation() const override {
        std::lock_guard lock(mutex_);
        auto* x = connection();
        if (!x) return fallback_->mouseLocation();
        x11::Connection::Limit limit(*x, answerTime_);
        auto pointer = x11::queryPointer(*x);
        if (!pointer) return {};
        return {double(pointer->x), double(x->screen()->height_in_pixels) - pointer->y};
    }

private:

    // A host on a Wayland session without an X window of its own is a native Wayland client.
    static bool unseen(const std::vector<xcb_window_t>& ours) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        return ours.empty() && wayland && *wayland;
    }

    // The connection, opened again after the server went away; none without a display.
    x11::Connection* connection() const {
        if (connection_ && connection_->broken()) connection_.reset();
        if (!connection_) connection_ = x11::Connection::open(display_);
        return connection_.get();
    }

    static std::optional<std::int64_t> keyAmong(x11::Connection& x, const std::vector<xcb_window_t>& ours) {
        auto active = x.words(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        if (!active || active->empty() || (*active)[0] == XCB_NONE) return std::nullopt;
        if (std::find(ours.begin(), ours.end(), (*active)[0]) == ours.end()) return std::nullopt;
        return (*active)[0];
    }

    static bool isSheet(x11::Connection& x, xcb_window_t window) {
        auto owner = x.words(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
        if (!owner || owner->empty() || (*owner)[0] == XCB_NONE) return false;
        auto types = x.words(window, x.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
        auto dialog = x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
        return types && std::find(types->begin(), types->end(), dialog) != types->end();
    }

    // The client area is the window and its content view; the frame is in screen coordinates
    // with the origin at the lower left.
    static std::optional<WindowInfo> describe(x11::Connection& x, xcb_window_t window) {
        auto attributesCookie = xcb_get_window_attributes(x.get(), window);
        auto box = x11::boxOnRoot(x, window);
        auto attributes = x.reply<xcb_get_window_attributes_reply_t>(attributesCookie);
        if (!box || !attributes) return std::nullopt;
        WindowInfo info;
        info.number = window;
        double screenHeight = x.screen()->height_in_pixels;
        info.frame = {{double(box->x), screenHeight - box->y - box->height}, {double(box->width), double(box->height)}};
        info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        info.isSheet = isSheet(x, window);
        info.contentView = Rect{{0, 0}, info.frame.size};
        return info;
    }

    const std::optional<std::string> display_;
    // How long one question may wait on the display: the callers run on the main actor.
    const std::chrono::milliseconds answerTime_;
    const std::shared_ptr<WindowServer> fallback_ = makeHostWindowServer();
    mutable std::mutex mutex_;
    mutable std::unique_ptr<x11::Connection> connection_;
};

}  // namespace

std::shared_ptr<WindowServer> makeX11WindowServer(std::optional<std::string> display,
                                                  std::chrono::milliseconds answerTime) {
    return std::make_shared<X11WindowServer>(std::move(display), answerTime);
}

}  // namespace kivo::platform
