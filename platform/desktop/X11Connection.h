#pragma once
// A connection of the library's own to the X display, for the desktop's X11 services: the
// host's windows and the pointer, the event monitor, dragging sessions. A library inside the host
// cannot use the host's toolkit's connection, but the X server lets a second one see the host's
// windows and the pointer, read raw input events and drive a drag.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform::x11 {

struct Free {
    void operator()(void* p) const;
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

class Connection {
public:
    // None when the display (none: $DISPLAY) cannot be reached.
    static std::unique_ptr<Connection> open(const std::optional<std::string>& display);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    // The screen's number on its display.
    int screenNumber() const { return screenNumber_; }
    xcb_window_t root() const { return screen_->root; }
    bool broken() const { return xcb_connection_has_error(connection_) != 0; }

    // Interned once per connection; thread-safe.
    xcb_atom_t atom(std::string_view name);

    // A property's value as 32-bit items of `type` (any type: XCB_GET_PROPERTY_TYPE_ANY); none
    // when the window has no such property or it has another format.
    std::optional<std::vector<std::uint32_t>> words(xcb_window_t window, xcb_atom_t property,
                                                    xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);
    // A property's value as bytes (format 8), at most `limit` of them.
    std::optional<std::string> bytes(xcb_window_t window, xcb_atom_t property, std::size_t limit = 1 << 20);

    // The reply to a request; none after an error, or once the time a Limit gave has run out (a
    // reply that comes later is thrown away).
    template <class T, class Cookie>
    Reply<T> reply(Cookie cookie) {
        return Reply<T>(static_cast<T*>(awaitReply(cookie.sequence)));
    }

    // While one lives, the connection's replies come within `time` of its making or not at all:
    // another client can hold the server (a grab) or flood it, and a caller on the main actor
    // must not wait on it. One at a time per connection.
    class Limit {
    public:
        Limit(Connection& x, std::chrono::milliseconds time);
        ~Limit();
        Limit(const Limit&) = delete;
        Limit& operator=(const Limit&) = delete;

    private:
        Connection& x_;
    };

private:
    Connection(xcb_connection_t* connection, xcb_screen_t* screen, int screenNumber)
        : connection_(connection), screen_(screen), screenNumber_(screenNumber) {}
    void* awaitReply(unsigned int sequence);
    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    int screenNumber_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::mutex mutex_;
    std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

// The host's windows: top-level windows whose _NET_WM_PID is this process and whose
// WM_CLIENT_MACHINE is this machine, front to back (by _NET_CLIENT_LIST_STACKING, else the
// root's stacking order without a window manager). Where the server tells a window's client
// process (X-Resource), a window of another process than that of our own connection is not taken
// whatever it claims: the server's numbers need not be ours (a host in a PID namespace of its
// own). Any client can add windows or fill the window manager's list: of the rest, only the
// front-most `hostWindowLookupLimit` are looked at.
inline constexpr std::size_t hostWindowLookupLimit = 256;
std::vector<xcb_window_t> hostWindows(Connection& x);

// The process of the client that made `window`, as this process numbers processes (X-Resource):
// none without the extension, for a client the server knows no process of, and where the server
// numbers this process otherwise than it does itself (a host in a PID namespace of its own).
std::optional<pid_t> processOf(Connection& x, xcb_window_t window);

// The window under the root's direct child `child` that stands for it among `windows` (the child
// itself, or the client inside a window manager's frame); none when it is none of them.
std::optional<xcb_window_t> clientAmong(Connection& x, xcb_window_t child, const std::vector<xcb_window_t>& windows);

// A window's rectangle in root coordinates, top-left origin; none when it is gone.
struct Box {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool contains(std::int32_t px, std::int32_t py) const {
        return px >= x && py >= y && px < x + std::int64_t(width) && py < y + std::int64_t(height);
    }
};
std::optional<Box> boxOnRoot(Connection& x, xcb_window_t window);

// Selects XInput 2 raw button and motion events of every device on the root window, and key
// presses `withKeys`: the server sends them whatever grab another client holds. False without
// XInput 2.2.
bool selectRawPointerEvents(Connection& x, bool withKeys = false);

struct RawPointerEvent {
    enum Kind { press, release, motion, key } kind = motion;
    // The button; the key's code for a key press.
    std::uint32_t button = 0;
    // The server's time in milliseconds.
    std::uint32_t time = 0;
};
// The raw pointer event that `event` is; none for any other event.
std::optional<RawPointerEvent> rawPointerEvent(Connection& x, const xcb_generic_event_t* event);

// The pointer: root position (top-left origin), button mask, the root's child under it.
struct Pointer {
    std::int32_t x = 0, y = 0;
    std::uint16_t mask = 0;
    xcb_window_t child = XCB_NONE;
};
std::optional<Pointer> queryPointer(Connection& x);

}  // namespace kivo::platform::x11
