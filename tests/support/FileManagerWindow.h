#pragma once
// What the real file managers the drag tests drop on have in common: their window, found by its
// WM_CLASS once it takes drops, moved to where the test wants it. Failures throw
// std::runtime_error.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::test {

// Finds the viewable top-level window of class `wmClass` that takes XDND drops (a file manager's
// other top-levels are tiny helpers), moves it to (x, y) from the screen's top left, and waits a
// while for it to lay itself out and read its folder.
inline void placeFileManagerWindow(const std::string& display, std::string_view wmClass, int x, int y, int width,
                                   int height) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto atom = [&](const char* name) {
        auto cookie = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name);
        auto* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    auto aware = atom("XdndAware");
    auto property = [&](xcb_window_t window, xcb_atom_t name) {
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        std::string value;
        if (reply)
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
        return value;
    };
    xcb_window_t found = XCB_NONE;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (found == XCB_NONE && std::chrono::steady_clock::now() < deadline) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        std::vector<xcb_window_t> children;
        if (tree)
            children.assign(xcb_query_tree_children(tree),
                            xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
        std::free(tree);
        for (auto child : children) {
            auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr);
            bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect;
            std::free(a);
            if (viewable && property(child, XCB_ATOM_WM_CLASS).starts_with(wmClass) && !property(child, aware).empty())
                found = child;
        }
        if (found == XCB_NONE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (found == XCB_NONE) {
        xcb_disconnect(c);
        throw std::runtime_error(std::string(wmClass) + " showed no window");
    }
    const std::uint32_t box[]{std::uint32_t(x), std::uint32_t(y), std::uint32_t(width), std::uint32_t(height)};
    xcb_configure_window(
        c, found, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, box);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace kivo::test
