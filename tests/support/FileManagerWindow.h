#pragma once
// What the real file managers the drag tests drop on have in common: their window, found by its
// WM_CLASS once it takes drops, moved to where the test wants it. Failures throw
// std::runtime_error.

#include "tests/support/Eventually.h"
#include "tests/support/Processes.h"
#include "tests/support/VirtualDisplay.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::test {

// Finds the viewable top-level window of class `wmClass` that takes XDND drops (a file manager's
// other top-levels are tiny helpers), moves it to (x, y) from the screen's top left, and waits
// until the program has heard of its new place: a GTK program answers a window manager's ping
// (_NET_WM_PING) through the root window once it has handled the events before it. Then a while
// for it to lay itself out and read its folder.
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
    auto deadline = std::chrono::steady_clock::now() + patience;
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
    const std::uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &substructure);
    auto protocols = atom("WM_PROTOCOLS");
    auto ping = atom("_NET_WM_PING");
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = found;
    message.type = protocols;
    message.data.data32[0] = ping;
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = found;
    xcb_send_event(c, 0, found, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c);
    bool answered = waitUntil([&] {
        bool pong = false;
        while (auto* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                auto* reply = reinterpret_cast<xcb_client_message_event_t*>(event);
                pong = pong || (reply->type == protocols && reply->data.data32[0] == ping &&
                                reply->data.data32[2] == found);
            }
            std::free(event);
        }
        return pong;
    });
    xcb_disconnect(c);
    if (!answered) throw std::runtime_error(std::string(wmClass) + " did not answer a ping");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// A home, settings and runtime folder of a file manager's own, in a temporary folder removed with
// it; and the environment that gives it them on `display`, with local files only.
class FileManagerState {
public:
    explicit FileManagerState(const std::string& name) {
        auto temporary = std::filesystem::temp_directory_path() / ("kivo-" + name + ".XXXXXX");
        std::string path = temporary.string();
        if (!::mkdtemp(path.data())) throw std::runtime_error("cannot make " + name + "'s folder");
        folder_ = path;
        for (const char* sub : {"home", "config", "run"}) std::filesystem::create_directories(folder_ / sub);
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
    }
    ~FileManagerState() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    FileManagerState(const FileManagerState&) = delete;
    FileManagerState& operator=(const FileManagerState&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    std::vector<std::string> environment(const std::string& display, const std::string& busAddress) const {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string_view entry = *e;
            bool replaced = false;
            for (const char* name : {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "GIO_USE_VFS=", "GIO_USE_VOLUME_MONITOR=",
                                     "GSETTINGS_BACKEND=", "HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR="})
                replaced = replaced || entry.starts_with(name);
            if (!replaced) environment.emplace_back(entry);
        }
        environment.push_back("DISPLAY=" + display);
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
        environment.push_back("GIO_USE_VFS=local");
        environment.push_back("GIO_USE_VOLUME_MONITOR=unix");
        environment.push_back("GSETTINGS_BACKEND=memory");
        environment.push_back("HOME=" + (folder_ / "home").string());
        environment.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (folder_ / "run").string());
        return environment;
    }

private:
    std::filesystem::path folder_;
};

// A D-Bus session bus of a file manager's own, ended with the test (and at the test's death): the
// standard session bus, or the one `config` describes. Its address goes to `address`.
inline pid_t startFileManagerBus(std::string& address, const std::string& config = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t bus = ::fork();
    if (bus == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        std::string which = config.empty() ? "--session" : "--config-file=" + config;
        ::execlp("dbus-daemon", "dbus-daemon", which.c_str(), "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (bus < 0 || address.empty()) throw std::runtime_error("cannot start a D-Bus daemon for a file manager");
    return bus;
}

// Ends a bus of startFileManagerBus, and waits until the services it started (a settings daemon,
// GVfs) have ended too: they save their settings in the home they were given as they go, which may
// be the test's, and a loaded machine may let them do so after the test is over. The bus starts
// each through a helper process of its own, which leaves it to the system once the bus is gone.
inline void stopFileManagerBus(pid_t& bus) {
    if (bus <= 0) return;
    std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t process = pid_t(std::stol(name));
        if (auto stat = processStat(process)) parents.emplace_back(process, stat->parent);
    }
    std::vector<pid_t> started{bus};
    for (std::size_t next = 0; next < started.size(); ++next)
        for (auto [process, parent] : parents)
            if (parent == started[next]) started.push_back(process);
    display_detail::stop(bus);
    for (std::size_t i = 1; i < started.size(); ++i)
        if (!waitUntil([&] { return processEnded(started[i]); }, patience, std::chrono::milliseconds(10)))
            ::kill(started[i], SIGKILL);
}

}  // namespace kivo::test
