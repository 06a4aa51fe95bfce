#pragma once
// The desktop around the application: its windows and the pointer (here), the application's launch
// signal, its login item, finding and starting the host from its desktop file, local event
// monitors and dragging sessions. The host's toolkit owns windows and the pointer and Linux lets a
// library see neither, so this is a model: a host (or a test) keeps it up to date. Coordinates
// are in points with their origin at the lower left, as the window system's.

#include <cstdint>
#include <memory>
#include <optional>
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

// What the library knows of a host's windows in production: one key window standing for the
// host's own, which Linux cannot see, and no button held down.
std::shared_ptr<WindowServer> makeHostWindowServer();

}  // namespace kivo::platform
