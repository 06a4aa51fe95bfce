#include "platform/desktop/X11Connection.h"

#include <xcb/xinput.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kivo::platform::x11 {

void Free::operator()(void* p) const { std::free(p); }

std::unique_ptr<Connection> Connection::open(const std::optional<std::string>& display) {
    int screenNumber = 0;
    if (!display) {
        const char* variable = std::getenv("DISPLAY");
        if (!variable || !*variable) return nullptr;
    }
    auto* connection = xcb_connect(display ? display->c_str() : nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(connection, screens.data));
}

Connection::~Connection() { xcb_disconnect(connection_); }

xcb_atom_t Connection::atom(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto found = atoms_.find(name); found != atoms_.end()) return found->second;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::uint16_t(name.size()), name.data()), nullptr));
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    if (atom != XCB_ATOM_NONE) atoms_.emplace(std::string(name), atom);
    return atom;
}

std::optional<std::vector<std::uint32_t>> Connection::words(xcb_window_t window, xcb_atom_t property,
                                                            xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1 << 16), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return std::nullopt;
    auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

std::optional<std::string> Connection::bytes(xcb_window_t window, xcb_atom_t property, std::size_t limit) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, std::uint32_t(limit / 4 + 1)),
        nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
    auto length = std::min<std::size_t>(std::size_t(xcb_get_property_value_length(reply.get())), limit);
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
}

namespace {

std::string hostName() {
    char name[HOST_NAME_MAX + 1]{};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::vector<xcb_window_t> children(Connection& x, xcb_window_t window) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), window), nullptr));
    if (!tree) return {};
    auto* list = xcb_query_tree_children(tree.get());
    return {list, list + xcb_query_tree_children_length(tree.get())};
}

}  // namespace

std::vector<xcb_window_t> hostWindows(Connection& x) {
    std::vector<xcb_window_t> candidates;
    // Bottom to top.
    if (auto stacking = x.words(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW))
        candidates.assign(stacking->begin(), stacking->end());
    else
        candidates = children(x, x.root());
    // Every question is asked before the first answer is read: one round trip for them all.
    auto pidAtom = x.atom("_NET_WM_PID");
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
    for (auto window : candidates)
        cookies.emplace_back(
            xcb_get_property(x.get(), 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
            xcb_get_property(x.get(), 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, 64));
    auto pid = std::uint32_t(::getpid());
    auto machine = hostName();
    std::vector<xcb_window_t> ours;
    for (std::size_t i = candidates.size(); i-- > 0;) {
        Reply<xcb_get_property_reply_t> owner(xcb_get_property_reply(x.get(), cookies[i].first, nullptr));
        Reply<xcb_get_property_reply_t> client(xcb_get_property_reply(x.get(), cookies[i].second, nullptr));
        if (!owner || owner->format != 32 || xcb_get_property_value_length(owner.get()) != 4) continue;
        if (*static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get())) != pid) continue;
        // A pid means this process only on this machine: a remote client may have the same.
        if (!client || client->format != 8) continue;
        std::string name(static_cast<const char*>(xcb_get_property_value(client.get())),
                         std::size_t(xcb_get_property_value_length(client.get())));
        while (!name.empty() && name.back() == '\0') name.pop_back();
        if (name == machine) ours.push_back(candidates[i]);
    }
    return ours;
}

std::optional<xcb_window_t> clientAmong(Connection& x, xcb_window_t child, const std::vector<xcb_window_t>& windows) {
    if (child == XCB_NONE) return std::nullopt;
    if (std::find(windows.begin(), windows.end(), child) != windows.end()) return child;
    // A reparenting window manager's frame holds the client a level or two down.
    std::vector<xcb_window_t> level{child};
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
        std::vector<xcb_window_t> next;
        for (auto window : level)
            for (auto inner : children(x, window)) {
                if (std::find(windows.begin(), windows.end(), inner) != windows.end()) return inner;
                next.push_back(inner);
            }
        level = std::move(next);
    }
    return std::nullopt;
}

std::optional<Box> boxOnRoot(Connection& x, xcb_window_t window) {
    auto geometryCookie = xcb_get_geometry(x.get(), window);
    auto translateCookie = xcb_translate_coordinates(x.get(), window, x.root(), 0, 0);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x.get(), geometryCookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(x.get(), translateCookie, nullptr));
    if (!geometry || !origin) return std::nullopt;
    return Box{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

bool selectRawPointerEvents(Connection& x) {
    auto* extension = xcb_get_extension_data(x.get(), &xcb_input_id);
    if (!extension || !extension->present) return false;
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(x.get(), xcb_input_xi_query_version(x.get(), 2, 2), nullptr));
    // Before 2.1 the server kept raw events from clients while another held a grab.
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2))
        return false;
    struct {
        xcb_input_event_mask_t header;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
               XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    Reply<xcb_generic_error_t> error(
        xcb_request_check(x.get(), xcb_input_xi_select_events_checked(x.get(), x.root(), 1, &mask.header)));
    return !error;
}

std::optional<RawPointerEvent> rawPointerEvent(Connection& x, const xcb_generic_event_t* event) {
    if ((event->response_type & 0x7F) != XCB_GE_GENERIC) return std::nullopt;
    auto* extension = xcb_get_extension_data(x.get(), &xcb_input_id);
    auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (!extension || generic->extension != extension->major_opcode) return std::nullopt;
    auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
    switch (generic->event_type) {
    case XCB_INPUT_RAW_BUTTON_PRESS: return RawPointerEvent{RawPointerEvent::press, raw->detail, raw->time};
    case XCB_INPUT_RAW_BUTTON_RELEASE: return RawPointerEvent{RawPointerEvent::release, raw->detail, raw->time};
    case XCB_INPUT_RAW_MOTION: return RawPointerEvent{RawPointerEvent::motion, 0, raw->time};
    default: return std::nullopt;
    }
}

std::optional<Pointer> queryPointer(Connection& x) {
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.root()), nullptr));
    if (!reply) return std::nullopt;
    return Pointer{reply->root_x, reply->root_y, reply->mask, reply->child};
}

}  // namespace kivo::platform::x11
