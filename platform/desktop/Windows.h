#pragma once
// The desktop around the application: its windows and the pointer (here), the application's launch
// signal, its login item, finding and starting the host from its desktop file, local event
// monitors and dragging sessions. On X11 (and for X11 windows under Xwayland) the library sees the
// host's windows and the pointer through a connection of its own; the model stands in for tests.
// Coordinates are in points (pixels) with their origin at the lower left, as the window system's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect&) const = default;
};

struct WindowInfo {
    std::int64_t number = 0;
    // In screen coordinates.
    Rect frame;
    bool visible = true;
    bool isSheet = false;
    // The content view's frame in the window's coordinates; none for a window without one.
    std::optional<Rect> contentView;
};

// A point in screen coordinates in the window's coordinates.
Point convertFromScreen(const WindowInfo& window, Point point);
// A point in the window's coordinates in its content view's (the window's own without one).
Point convertToContentView(const WindowInfo& window, Point point);

// The bit of the left button in `pressedMouseButtons`.
inline constexpr std::uint32_t leftMouseButton = 1;

class WindowServer {
public:
    virtual ~WindowServer() = default;
    // All main actor.
    virtual std::optional<std::int64_t> keyWindow() const = 0;
    virtual std::optional<std::int64_t> mainWindow() const = 0;
    // In the application's order.
    virtual std::vector<WindowInfo> windows() const = 0;
    virtual std::optional<WindowInfo> window(std::int64_t number) const = 0;
    // The buttons held down now, one bit each.
    virtual std::uint32_t pressedMouseButtons() const = 0;
    // The pointer, in screen coordinates.
    virtual Point mouseLocation() const = 0;
};

// A window server whose state is set from outside.
class ModelWindowServer : public WindowServer {
public:
    std::optional<std::int64_t> keyWindow() const override { return key; }
    std::optional<std::int64_t> mainWindow() const override { return main; }
    std::vector<WindowInfo> windows() const override { return list; }
    std::optional<WindowInfo> window(std::int64_t number) const override;
    std::uint32_t pressedMouseButtons() const override { return buttons; }
    Point mouseLocation() const override { return pointer; }

    std::optional<std::int64_t> key;
    std::optional<std::int64_t> main;
    std::vector<WindowInfo> list;
    std::uint32_t buttons = 0;
    Point pointer;
};

// What the library knows of a host's windows it cannot see: one key window standing for the
// host's own, and no button held down.
std::shared_ptr<WindowServer> makeHostWindowServer();

// The host's windows on the X display `display` (none: $DISPLAY): the top-level windows whose
// _NET_WM_PID is this process on this machine, front to back; the key window is
// _NET_ACTIVE_WINDOW when it is one of them; a sheet is a transient dialog; the content view is
// the client area. Buttons and the pointer come from QueryPointer. Without a display it answers as
// makeHostWindowServer, and so do its windows on a Wayland session ($WAYLAND_DISPLAY) where the
// host has no X window. Any thread; each call asks the server, within the bounds of
// x11::hostWindows, and waits at most `answerTime` for it (then as if it had no window of the host
// and no button down).
std::shared_ptr<WindowServer> makeX11WindowServer(std::optional<std::string> display = std::nullopt,
                                                  std::chrono::milliseconds answerTime = std::chrono::milliseconds(100));

}  // namespace kivo::platform
