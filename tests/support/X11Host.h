#pragma once
// The host's side of an X display for the desktop's X11 tests and benchmark: top-level windows
// that belong to this process (_NET_WM_PID, WM_CLIENT_MACHINE), and the user's hand on the
// pointer through XTEST. A window selects button events, so that a press on it gives its
// connection the pointer grab a toolkit holds while the button is down. Header-only, so that a
// benchmark can use it without the test support library. Failures throw std::runtime_error.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace kivo::test {

class X11Host {
public:
    struct Window {
        std::int16_t x = 0, y = 0;
        std::uint16_t width = 100, height = 100;
        bool mapped = true;
        // Another process's window when set.
        std::optional<std::uint32_t> pid = std::nullopt;
        // A dialog transient for this window.
        std::optional<xcb_window_t> dialogFor = std::nullopt;
    };

    explicit X11Host(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) {
            xcb_disconnect(connection_);
            throw std::runtime_error("cannot connect to " + display);
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        clock_ = xcb_generate_id(connection_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, clock_, screen_->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    }
    ~X11Host() { xcb_disconnect(connection_); }
    X11Host(const X11Host&) = delete;
    X11Host& operator=(const X11Host&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }

    // A top-level window at (x, y) from the screen's top left.
    xcb_window_t map(const Window& wanted) {
        xcb_window_t window = xcb_generate_id(connection_);
        const std::uint32_t values[]{screen_->white_pixel,
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                         XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, wanted.x, wanted.y, wanted.width,
                          wanted.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        std::uint32_t pid = wanted.pid.value_or(std::uint32_t(::getpid()));
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        char host[HOST_NAME_MAX + 1]{};
        ::gethostname(host, sizeof host - 1);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING,
                            8, std::uint32_t(std::strlen(host)), host);
        if (wanted.dialogFor) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR,
                                XCB_ATOM_WINDOW, 32, 1, &*wanted.dialogFor);
            xcb_atom_t dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"),
                                XCB_ATOM_ATOM, 32, 1, &dialog);
        }
        if (wanted.mapped) xcb_map_window(connection_, window);
        sync();
        return window;
    }

    void destroy(xcb_window_t window) {
        xcb_destroy_window(connection_, window);
        sync();
    }

    // The root's property as a window manager would set it.
    void setRootWindows(const char* property, const std::vector<xcb_window_t>& windows) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root(), atom(property), XCB_ATOM_WINDOW, 32,
                            std::uint32_t(windows.size()), windows.data());
        sync();
    }

    // The pointer to (x, y) from the screen's top left.
    void moveTo(int x, int y) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), std::int16_t(x),
                            std::int16_t(y), 0);
        sync();
    }
    void press(std::uint8_t button = 1) {
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    void release(std::uint8_t button = 1) {
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // Waits until the server has handled every request so far; drops this connection's events.
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        while (auto* event = xcb_poll_for_event(connection_)) std::free(event);
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("the X connection broke");
    }

    // The server's time now, in milliseconds: what it stamps a property change with.
    xcb_timestamp_t serverTime() {
        xcb_change_property(connection_, XCB_PROP_MODE_APPEND, clock_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        xcb_flush(connection_);
        while (auto* event = xcb_wait_for_event(connection_)) {
            bool stamp = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                         reinterpret_cast<xcb_property_notify_event_t*>(event)->window == clock_;
            xcb_timestamp_t time = stamp ? reinterpret_cast<xcb_property_notify_event_t*>(event)->time : 0;
            std::free(event);
            if (stamp) return time;
        }
        throw std::runtime_error("the X connection broke");
    }

    // A server time later than that of every event so far: the server's clock has moved on.
    xcb_timestamp_t timeAfterAllSoFar() {
        auto now = serverTime();
        for (auto later = serverTime();; later = serverTime())
            if (later != now) return later;
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        if (!reply) throw std::runtime_error("cannot intern an atom");
        xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t clock_ = XCB_NONE;
};

}  // namespace kivo::test
