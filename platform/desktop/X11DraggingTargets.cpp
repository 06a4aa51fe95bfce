/*
 * Finds the window that should receive an XDND drop at a root-coordinate point. targetAt walks the
 * root's children from bottom to top. It skips unmapped, input-only and skipped windows, and keeps
 * the topmost one whose bordered box holds the point. awareIn then reads that window's XdndAware
 * property, following an XdndProxy only when the proxy names itself. If the window is not aware,
 * it descends up to two levels into the viewable child under the point. The result carries the
 * negotiated version, capped at 5; an unaware or too-old window yields an empty Target.
 */
#include "platform/desktop/X11DraggingTargets.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace kivo::platform::x11drag {

namespace {

// A target advertising a higher version, say 6, is spoken to at this one.
constexpr std::uint32_t kXdndVersion = 5;
// Versions before 3 lack XdndStatus's action and the drop's time.
constexpr std::uint32_t kOldestXdndVersion = 3;

// `window`, or the client inside it (a window manager's frame), when it takes XDND drops.
Target awareIn(x11::Connection& connection, xcb_window_t window, std::int32_t x, std::int32_t y, int depth) {
    xcb_window_t sendTo = window;
    if (auto proxy = connection.words(window, connection.atom("XdndProxy"), XCB_ATOM_WINDOW); proxy && proxy->size() == 1) {
        // A proxy counts only when it names itself as well; else it is a stale one.
        auto itself = connection.words((*proxy)[0], connection.atom("XdndProxy"), XCB_ATOM_WINDOW);
        if (itself && itself->size() == 1 && (*itself)[0] == (*proxy)[0]) sendTo = (*proxy)[0];
    }
    if (auto aware = connection.words(sendTo, connection.atom("XdndAware"), XCB_ATOM_ATOM); aware && !aware->empty()) {
        // A window advertising 2 gets an empty Target, and its children are not searched either.
        if ((*aware)[0] < kOldestXdndVersion) return {};
        return {window, sendTo, std::min((*aware)[0], kXdndVersion)};
    }
    // Depth 0 is the top-level, perhaps a frame, so a client up to two levels below it is still
    // found.
    if (depth >= 2) return {};
    auto* c = connection.get();
    x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return {};
    auto* children = xcb_query_tree_children(tree.get());
    // Children come bottom to top, so walking from the end tries the topmost first. The first
    // viewable child holding the point decides the result, even when nothing under it takes drops.
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
        x11::Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
        if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto box = x11::boxOnRoot(connection, children[i]);
        if (box && box->contains(x, y)) return awareIn(connection, children[i], x, y, depth + 1);
    }
    return {};
}

}  // namespace

Target targetAt(x11::Connection& connection, std::int32_t x, std::int32_t y, std::array<xcb_window_t, 2> skip) {
    auto* c = connection.get();
    x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, connection.root()), nullptr));
    if (!tree) return {};
    auto* children = xcb_query_tree_children(tree.get());
    int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    // Every request is sent before any reply is read, so the round trips overlap instead of
    // costing one per child.
    for (int i = 0; i < count; ++i) {
        attributes.push_back(xcb_get_window_attributes(c, children[i]));
        geometries.push_back(xcb_get_geometry(c, children[i]));
    }
    std::optional<xcb_window_t> top;
    // Bottom to top: the last one that holds the point is on top.
    for (int i = 0; i < count; ++i) {
        x11::Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
        x11::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometries[i], nullptr));
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        if (std::find(skip.begin(), skip.end(), children[i]) != skip.end()) continue;
        // Width and height exclude the border, so it is added on both sides: a window 100 wide
        // with a 2-pixel border covers 104.
        x11::Box box{g->x, g->y, std::uint32_t(g->width + 2 * g->border_width),
                     std::uint32_t(g->height + 2 * g->border_width)};
        if (box.contains(x, y)) top = children[i];
    }
    if (!top) return {};
    return awareIn(connection, *top, x, y, 0);
}

}  // namespace kivo::platform::x11drag
