/*
 * Wraps an XCB connection so that a reply is awaited either without bound or, while a Limit lives,
 * only until its deadline, after which the late reply is discarded. On that connection it interns
 * atoms into a mutex-guarded cache, reads window properties, and answers the host-window, pointer
 * and raw-input questions. Owners asks X-Resource for each client's process and, per window, masks
 * the window id down to the base of the client that made it; hostWindows and processOf each build
 * one. Most helpers send all their requests before reading the first reply, so a batch costs one
 * round trip.
 */
#include "platform/desktop/X11Connection.h"

#include <xcb/res.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace kivo::platform::x11 {

void Free::operator()(void* p) const { std::free(p); }

std::unique_ptr<Connection> Connection::open(const std::optional<std::string>& display) {
    int screenNumber = 0;
    // Without an explicit display, an unset or empty $DISPLAY gives none at once, without trying
    // to connect.
    if (!display) {
        const char* variable = std::getenv("DISPLAY");
        if (!variable || !*variable) return nullptr;
    }
    // xcb_connect hands back a connection object even when it fails, so the error is checked on it
    // and it must still be disconnected.
    auto* connection = xcb_connect(display ? display->c_str() : nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Walks to the screen the display name chose: for screen 1 one step reaches the second root; a
    // number past the last screen leaves rem at 0 and gives none.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(connection, screens.data, screenNumber));
}

Connection::~Connection() { xcb_disconnect(connection_); }

// Without a deadline it blocks in xcb_wait_for_reply. With one, it polls the reply queue and
// sleeps in poll() on the socket for the time left, rounded up so 0.4 ms left still waits 1 ms. On
// timeout, a broken connection or a poll failure other than EINTR, the reply is discarded so it
// does not pile up, and null is returned. Errors are freed, so a failed request reads as no reply.
void* Connection::awaitReply(unsigned int sequence) {
    xcb_generic_error_t* error = nullptr;
    if (!deadline_) {
        void* reply = xcb_wait_for_reply(connection_, sequence, &error);
        std::free(error);
        return reply;
    }
    // Without the flush the request could stay in XCB's output buffer and no reply would come
    // before the deadline.
    xcb_flush(connection_);
    for (;;) {
        void* reply = nullptr;
        if (xcb_poll_for_reply(connection_, sequence, &reply, &error)) {
            std::free(error);
            return reply;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        pollfd descriptor{xcb_get_file_descriptor(connection_), POLLIN, 0};
        if (left.count() <= 0 || broken() || (::poll(&descriptor, 1, int(left.count())) < 0 && errno != EINTR)) {
            xcb_discard_reply(connection_, sequence);
            return nullptr;
        }
    }
}

// Sets the deadline awaitReply reads; the destructor clears it, putting the connection back to
// unbounded waits.
Connection::Limit::Limit(Connection& x, std::chrono::milliseconds time) : x_(x) {
    x_.deadline_ = std::chrono::steady_clock::now() + time;
}

Connection::Limit::~Limit() { x_.deadline_.reset(); }

// The mutex is held across the round trip. The name is interned with creation allowed, and only a
// real atom is cached, so a failed or timed-out lookup is asked again next time instead of being
// remembered as NONE.
xcb_atom_t Connection::atom(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto found = atoms_.find(name); found != atoms_.end()) return found->second;
    auto reply = this->reply<xcb_intern_atom_reply_t>(
        xcb_intern_atom(connection_, 0, std::uint16_t(name.size()), name.data()));
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    if (atom != XCB_ATOM_NONE) atoms_.emplace(std::string(name), atom);
    return atom;
}

std::optional<std::vector<std::uint32_t>> Connection::words(xcb_window_t window, xcb_atom_t property,
                                                            xcb_atom_t type) {
    auto reply = this->reply<xcb_get_property_reply_t>(
        xcb_get_property(connection_, 0, window, property, type, 0, 1 << 16));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return std::nullopt;
    auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The value length counts bytes, hence the division by four: 12 bytes are three items.
    return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

std::optional<std::string> Connection::bytes(xcb_window_t window, xcb_atom_t property, std::size_t limit) {
    // The request's length is in 32-bit units: a limit of 10 asks for 3 units, 12 bytes, and the
    // result is then cut to 10.
    auto reply = this->reply<xcb_get_property_reply_t>(
        xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, std::uint32_t(limit / 4 + 1)));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
    auto length = std::min<std::size_t>(std::size_t(xcb_get_property_value_length(reply.get())), limit);
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
}

namespace {

std::string hostName() {
    char name[HOST_NAME_MAX + 1]{};
    // The buffer is zeroed and gethostname is given one byte less than it, so the name ends with a
    // NUL even if truncated; failure gives the empty string.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::vector<xcb_window_t> children(Connection& x, xcb_window_t window) {
    // Children come in stacking order, bottom to top; a failed or timed-out query gives an empty
    // list.
    auto tree = x.reply<xcb_query_tree_reply_t>(xcb_query_tree(x.get(), window));
    if (!tree) return {};
    auto* list = xcb_query_tree_children(tree.get());
    return {list, list + xcb_query_tree_children_length(tree.get())};
}

}  // namespace

// Which process each window's client is, as the server knows its clients (X-Resource).
class Owners {
public:
    enum class Owner { us, another, unknown };

    // Asks the server; sends its requests before the first answer is read.
    explicit Owners(Connection& x) {
        auto* extension = xcb_get_extension_data(x.get(), &xcb_res_id);
        // Without X-Resource the object stays unknown, and each window reads as unknown.
        if (!extension || !extension->present) return;
        auto clientsCookie = xcb_res_query_clients(x.get());
        // A client of 0 stands for every client.
        xcb_res_client_id_spec_t every{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        auto idsCookie = xcb_res_query_client_ids(x.get(), 1, &every);
        auto clients = x.reply<xcb_res_query_clients_reply_t>(clientsCookie);
        auto ids = x.reply<xcb_res_query_client_ids_reply_t>(idsCookie);
        if (!clients || !ids) return;
        // Each client is keyed by its resource base with no process yet; its distinct masks are
        // kept so a window id can later be reduced to its maker's base.
        for (auto it = xcb_res_query_clients_clients_iterator(clients.get()); it.rem; xcb_res_client_next(&it)) {
            clients_.emplace(it.data->resource_base, std::nullopt);
            if (std::find(masks_.begin(), masks_.end(), it.data->resource_mask) == masks_.end())
                masks_.push_back(it.data->resource_mask);
        }
        for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
            const auto& [id, length] = *it.data;
            // Only a LOCAL_CLIENT_PID value of exactly one item is taken; a client without one
            // keeps none and reads as unknown.
            if (id.mask != XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID || xcb_res_client_id_value_value_length(it.data) != 1)
                continue;
            if (auto client = clients_.find(id.client); client != clients_.end())
                client->second = *xcb_res_client_id_value_value(it.data);
        }
        // The server numbers processes in its own PID namespace, which need not be ours (a
        // sandboxed host): this process is what it says of our own connection, which this
        // process holds. Where it says nothing of it, our own number is all there is.
        self_ = std::uint32_t(::getpid());
        if (auto client = clients_.find(xcb_get_setup(x.get())->resource_id_base);
            client != clients_.end() && client->second)
            self_ = *client->second;
        known_ = true;
    }

    // Unknown without the extension, and for a client the server knows no process of (a remote
    // one); another for a window no client has.
    Owner of(xcb_window_t window) const {
        if (!known_) return Owner::unknown;
        // Clearing a mask's bits from a window id, such as 0x04a00012 with mask 0x001fffff, gives
        // 0x04a00000, the base of the client that made it.
        for (auto mask : masks_)
            if (auto client = clients_.find(window & ~mask); client != clients_.end()) {
                if (!client->second) return Owner::unknown;
                return *client->second == self_ ? Owner::us : Owner::another;
            }
        return Owner::another;
    }

    // The process of `window`'s client as the server numbers it, where it knows one.
    std::optional<std::uint32_t> process(xcb_window_t window) const {
        for (auto mask : masks_)
            if (auto client = clients_.find(window & ~mask); client != clients_.end()) return client->second;
        return std::nullopt;
    }
    // Whether the server numbers this process as it numbers itself.
    bool numbersAsWeDo() const { return known_ && self_ == std::uint32_t(::getpid()); }

private:
    bool known_ = false;
    std::uint32_t self_ = 0;
    std::vector<std::uint32_t> masks_;
    // The process of each client by its resource base.
    std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> clients_;
};

std::optional<pid_t> processOf(Connection& x, xcb_window_t window) {
    Owners owners(x);
    if (!owners.numbersAsWeDo()) return std::nullopt;
    auto process = owners.process(window);
    // Zero and numbers beyond pid_t's range are refused, so the cast cannot wrap.
    if (!process || *process == 0 || *process > std::uint32_t(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return pid_t(*process);
}

std::vector<xcb_window_t> hostWindows(Connection& x) {
    // The stacking list is requested before Owners is built, so it travels with Owners' X-Resource
    // requests.
    auto stackingCookie = xcb_get_property(x.get(), 0, x.root(), x.atom("_NET_CLIENT_LIST_STACKING"),
                                           XCB_ATOM_WINDOW, 0, 1 << 16);
    Owners owners(x);
    std::vector<xcb_window_t> candidates;
    // Bottom to top.
    auto stacking = x.reply<xcb_get_property_reply_t>(stackingCookie);
    // Without a usable window manager's list (no reply, no property, or another format) the root's
    // children stand in.
    if (stacking && stacking->type != XCB_ATOM_NONE && stacking->format == 32) {
        auto* list = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
        candidates.assign(list, list + xcb_get_property_value_length(stacking.get()) / 4);
    } else {
        candidates = children(x, x.root());
    }
    stacking.reset();
    // Front to back, those another process owns left out, no more than the limit.
    std::vector<xcb_window_t> examined;
    std::unordered_set<xcb_window_t> seen;
    // Walks from the top of the stacking order down, so examined is front to back; windows of
    // unknown owner stay in, duplicates are dropped, and the limit counts windows kept, not
    // windows looked at.
    for (auto window = candidates.rbegin(); window != candidates.rend(); ++window) {
        if (examined.size() == hostWindowLookupLimit) break;
        if (owners.of(*window) != Owners::Owner::another && seen.insert(*window).second) examined.push_back(*window);
    }
    // Every question is asked before the first answer is read, and the answers are read in the
    // order they come: one round trip for them all.
    auto pidAtom = x.atom("_NET_WM_PID");
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
    // Two requests per window: _NET_WM_PID as one CARDINAL, and up to 64 units (256 bytes) of
    // WM_CLIENT_MACHINE.
    for (auto window : examined)
        cookies.emplace_back(
            xcb_get_property(x.get(), 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
            xcb_get_property(x.get(), 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, 64));
    auto pid = std::uint32_t(::getpid());
    auto machine = hostName();
    std::vector<xcb_window_t> ours;
    for (std::size_t i = 0; i < examined.size(); ++i) {
        // Both replies are read before any check, so no cookie is left unread when a window is
        // skipped.
        auto owner = x.reply<xcb_get_property_reply_t>(cookies[i].first);
        auto client = x.reply<xcb_get_property_reply_t>(cookies[i].second);
        if (!owner || owner->format != 32 || xcb_get_property_value_length(owner.get()) != 4) continue;
        if (*static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get())) != pid) continue;
        // A pid means this process only on this machine: a remote client may have the same.
        if (!client || client->format != 8) continue;
        std::string name(static_cast<const char*>(xcb_get_property_value(client.get())),
                         std::size_t(xcb_get_property_value_length(client.get())));
        while (!name.empty() && name.back() == '\0') name.pop_back();
        if (name == machine) ours.push_back(examined[i]);
    }
    return ours;
}

std::optional<xcb_window_t> clientAmong(Connection& x, xcb_window_t child, const std::vector<xcb_window_t>& windows) {
    if (child == XCB_NONE) return std::nullopt;
    if (std::find(windows.begin(), windows.end(), child) != windows.end()) return child;
    // A reparenting window manager's frame holds the client a level or two down.
    std::vector<xcb_window_t> level{child};
    // Breadth-first, at most three levels below child, one QueryTree per window visited; the first
    // match in level order wins.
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
    // Both requests go out before either reply is read; the origin is where the window's own (0,0)
    // falls on the root.
    auto translateCookie = xcb_translate_coordinates(x.get(), window, x.root(), 0, 0);
    auto geometry = x.reply<xcb_get_geometry_reply_t>(geometryCookie);
    auto origin = x.reply<xcb_translate_coordinates_reply_t>(translateCookie);
    if (!geometry || !origin) return std::nullopt;
    return Box{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

bool selectRawPointerEvents(Connection& x, bool withKeys) {
    auto* extension = xcb_get_extension_data(x.get(), &xcb_input_id);
    if (!extension || !extension->present) return false;
    // Read with the plain reply function rather than reply(), so this wait ignores any Limit's
    // deadline, as does the request check below.
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(x.get(), xcb_input_xi_query_version(x.get(), 2, 2), nullptr));
    // Before 2.1 the server kept raw events from clients while another held a grab.
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2))
        return false;
    // The layout XISelectEvents takes: a header naming all master devices with a mask length of
    // one unit, then that 32-bit word of event bits.
    struct {
        xcb_input_event_mask_t header;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
               XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | (withKeys ? std::uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS) : 0u)};
    // A checked request makes a refused selection come back as an error here instead of as an
    // event later.
    Reply<xcb_generic_error_t> error(
        xcb_request_check(x.get(), xcb_input_xi_select_events_checked(x.get(), x.root(), 1, &mask.header)));
    return !error;
}

std::optional<RawPointerEvent> rawPointerEvent(Connection& x, const xcb_generic_event_t* event) {
    // Masking with 0x7F clears the bit set on events sent through SendEvent, so those match too.
    if ((event->response_type & 0x7F) != XCB_GE_GENERIC) return std::nullopt;
    auto* extension = xcb_get_extension_data(x.get(), &xcb_input_id);
    auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (!extension || generic->extension != extension->major_opcode) return std::nullopt;
    // The kinds handled here read detail and time through the button-press layout; motion reports
    // 0 as its button.
    auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
    switch (generic->event_type) {
    case XCB_INPUT_RAW_BUTTON_PRESS: return RawPointerEvent{RawPointerEvent::press, raw->detail, raw->time};
    case XCB_INPUT_RAW_BUTTON_RELEASE: return RawPointerEvent{RawPointerEvent::release, raw->detail, raw->time};
    case XCB_INPUT_RAW_MOTION: return RawPointerEvent{RawPointerEvent::motion, 0, raw->time};
    case XCB_INPUT_RAW_KEY_PRESS: return RawPointerEvent{RawPointerEvent::key, raw->detail, raw->time};
    default: return std::nullopt;
    }
}

std::optional<Pointer> queryPointer(Connection& x) {
    auto reply = x.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(x.get(), x.root()));
    if (!reply) return std::nullopt;
    return Pointer{reply->root_x, reply->root_y, reply->mask, reply->child};
}

}  // namespace kivo::platform::x11
