#pragma once
// Debian's Thunar showing one folder on an X display, as a real drop target for the drag tests:
// on a D-Bus session bus of its own (so that it neither finds another instance nor leaves one
// behind), without GVfs, its window moved to where the test wants it. Failures throw
// std::runtime_error.

#include "tests/support/VirtualDisplay.h"

#include <xcb/xcb.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class ThunarWindow {
public:
    // Thunar showing `folder`, its window at (x, y) from the screen's top left; returns once the
    // window is there and takes drops.
    ThunarWindow(const std::string& display, const std::filesystem::path& folder, int x, int y, int width,
                 int height) {
        startBus();
        try {
            auto environment = display_detail::environmentWithDisplay(display);
            std::erase_if(environment, [](const std::string& e) {
                return e.starts_with("DBUS_SESSION_BUS_ADDRESS=") || e.starts_with("GIO_USE_VFS=");
            });
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
            environment.push_back("GIO_USE_VFS=local");
            thunar_ = display_detail::spawn({"thunar", folder.string()}, environment);
            place(display, x, y, width, height);
        } catch (...) {
            display_detail::stop(thunar_);
            display_detail::stop(bus_);
            throw;
        }
    }
    ~ThunarWindow() {
        display_detail::stop(thunar_);
        // Services the bus started for Thunar (its settings daemon) end with the bus.
        display_detail::stop(bus_);
    }
    ThunarWindow(const ThunarWindow&) = delete;
    ThunarWindow& operator=(const ThunarWindow&) = delete;

private:
    void startBus() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        bus_ = ::fork();
        if (bus_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], 1);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
        if (bus_ < 0 || address_.empty()) throw std::runtime_error("cannot start a D-Bus daemon for Thunar");
    }

    // Finds Thunar's top-level window (its WM_CLASS), moves it, and waits until it takes drops.
    void place(const std::string& display, int x, int y, int width, int height) {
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
            if (reply) value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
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
                // The browser window takes drops; Thunar's other top-levels are tiny helpers.
                if (viewable && property(child, XCB_ATOM_WM_CLASS).starts_with("thunar") &&
                    !property(child, aware).empty())
                    found = child;
            }
            if (found == XCB_NONE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (found == XCB_NONE) {
            xcb_disconnect(c);
            throw std::runtime_error("Thunar showed no window");
        }
        const std::uint32_t box[]{std::uint32_t(x), std::uint32_t(y), std::uint32_t(width), std::uint32_t(height)};
        xcb_configure_window(c, found,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             box);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
        // Thunar lays itself out and reads the folder.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    std::string address_;
    pid_t bus_ = -1;
    pid_t thunar_ = -1;
};

}  // namespace kivo::test
