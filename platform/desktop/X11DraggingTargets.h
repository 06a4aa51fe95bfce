#pragma once
// The window that takes an XDND drop where the pointer is: the XdndAware top-level window (or
// the client in a window manager's frame) under it, reached through its proxy where it names one.

#include "platform/desktop/X11Connection.h"

#include <array>
#include <cstdint>

namespace kivo::platform::x11drag {

struct Target {
    // The window that takes the drop; messages name it.
    xcb_window_t window = XCB_NONE;
    // Where messages go: the window, or its proxy.
    xcb_window_t sendTo = XCB_NONE;
    // The XDND version both speak.
    std::uint32_t version = 0;
};

// The target under (x, y) on the root; none when the window there takes no drops. The `skip`
// windows (the session's own) are looked through.
Target targetAt(x11::Connection& connection, std::int32_t x, std::int32_t y, std::array<xcb_window_t, 2> skip);

}  // namespace kivo::platform::x11drag
