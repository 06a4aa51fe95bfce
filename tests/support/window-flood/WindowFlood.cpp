// An X client that claims another process's windows:
//   kivo_window_flood DISPLAY PID COUNT STACKING [WINDOW]
// makes COUNT unmapped top-level windows whose _NET_WM_PID is PID on this machine and, when
// STACKING is not 0, sets the root's _NET_CLIENT_LIST_STACKING to STACKING entries: WINDOW (when
// given) at the bottom, then its own windows over and over. Prints "ready" once the server has
// them all, and keeps them until it is ended by a signal.

#include <xcb/xcb.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) return 64;
    auto pid = std::uint32_t(std::strtoul(argv[2], nullptr, 10));
    auto count = std::size_t(std::strtoul(argv[3], nullptr, 10));
    auto stacking = std::size_t(std::strtoul(argv[4], nullptr, 10));
    xcb_connection_t* c = xcb_connect(argv[1], nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto atom = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    };
    xcb_atom_t pidAtom = atom("_NET_WM_PID");
    char host[HOST_NAME_MAX + 1]{};
    ::gethostname(host, sizeof host - 1);
    std::vector<xcb_window_t> windows;
    for (std::size_t i = 0; i < count; ++i) {
        xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                            std::uint32_t(std::strlen(host)), host);
        windows.push_back(window);
    }
    if (stacking > 0) {
        std::vector<xcb_window_t> list;
        if (argc > 5) list.push_back(xcb_window_t(std::strtoul(argv[5], nullptr, 0)));
        for (std::size_t i = 0; list.size() < stacking; ++i)
            list.push_back(windows.empty() ? XCB_NONE : windows[i % windows.size()]);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 32,
                            std::uint32_t(list.size()), list.data());
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 1;
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
}
