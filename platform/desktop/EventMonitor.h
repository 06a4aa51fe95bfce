#pragma once
// Local monitors of the application's own mouse events. On X11 the library reads the pointer's raw
// events on a connection of its own (the host's toolkit keeps its window events); the model, which
// a host or a test feeds through `dispatch`, stands in elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::platform {

enum class EventType : std::uint32_t { leftMouseDown = 1, leftMouseUp = 2, leftMouseDragged = 6 };

// The bit of a type in an event mask: 1 << type.
constexpr std::uint64_t eventMask(EventType type) { return std::uint64_t{1} << static_cast<std::uint32_t>(type); }

struct MouseEvent {
    EventType type = EventType::leftMouseDown;
    // The window the event belongs to; none for an event outside the application's windows.
    std::optional<std::int64_t> windowNumber;
    // Position in the window, in points.
    double x = 0;
    double y = 0;
    // Seconds since the system started.
    double timestamp = 0;

    bool operator==(const MouseEvent&) const = default;
};

// Returns the event to pass on (the same one, a changed one) or none to swallow it.
using LocalEventHandler = std::function<std::optional<MouseEvent>(const MouseEvent&)>;

class EventMonitor {
public:
    virtual ~EventMonitor() = default;
    // Main actor. The handler sees, on the main actor, every event whose type is in `mask`,
    // before the application does. Returns the monitor's token.
    virtual std::uint64_t addLocalMonitor(std::uint64_t mask, LocalEventHandler handler) = 0;
    virtual void removeMonitor(std::uint64_t token) = 0;
    virtual std::size_t monitorCount() const = 0;

    // Main actor. Delivers an event as the window system would: through every matching monitor in
    // the order they were added. Returns what reaches the application, or none when swallowed.
    virtual std::optional<MouseEvent> dispatch(MouseEvent event) = 0;
};

std::shared_ptr<EventMonitor> makeModelEventMonitor();

// The model fed from the X display `display` (none: $DISPLAY): a left-button press over one of the
// host's windows, and the pointer's moves while that button stays down, reach the monitors on the
// main actor as leftMouseDown and leftMouseDragged events of that window. The events are XInput 2
// raw events, which arrive whatever grab the host's toolkit holds; they are read on a thread and a
// connection of the monitor's own, started with the first monitor, so the main actor never waits
// on the X server. Without a display (or XInput 2.2) no event arrives.
std::shared_ptr<EventMonitor> makeX11EventMonitor(std::optional<std::string> display = std::nullopt);

}  // namespace kivo::platform
