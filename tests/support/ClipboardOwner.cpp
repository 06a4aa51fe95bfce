/*
 * Plays the owner of an X CLIPBOARD selection over an xcb connection of its own. The constructor
 * connects, creates a hidden window, interns the atoms, takes the selection, confirms it and
 * starts a thread running State::serve. That loop drains events: it answers each SelectionRequest
 * from the targets, follows requestor windows for property deletes and their destruction, and
 * sends due INCR parts between polls on the X socket and a stop pipe. The test thread shares only
 * the counters and the requested names with it, under the mutex. The destructor wakes the loop
 * through the pipe, joins it and then disconnects.
 */
#include "tests/support/ClipboardOwner.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace kivo::test {

namespace {

// Interns with only_if_exists 0, so the server creates the atom if it lacks it; a failed request
// gives XCB_NONE.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr);
    xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// The atom's name as the server spells it, or an empty string when the lookup fails; that empty
// name is still recorded in `requested`.
std::string nameOf(xcb_connection_t* c, xcb_atom_t atom) {
    auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    std::string name = reply ? std::string(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply)) : "";
    std::free(reply);
    return name;
}

}  // namespace

struct ClipboardOwner::State {
    // A transfer over INCR: the requestor deletes the property to ask for the next part.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        // Points into the owning Target's data; `targets` is not changed after construction, so
        // the pointer holds for the transfer's life.
        const std::string* data;
        std::size_t offset = 0;
        // Set for stallIncr: once the first part is out, further deletes are ignored.
        bool stall = false;
        std::chrono::milliseconds partDelay{0};
        // When the next part is due; none until the requestor asks for it.
        std::optional<std::chrono::steady_clock::time_point> due;
    };

    std::vector<Target> targets;
    Answer targetsAnswer;
    std::size_t partBytes;
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE, targetsAtom = XCB_NONE, incr = XCB_NONE;
    std::vector<xcb_atom_t> atoms;  // of `targets`, in order
    std::vector<Transfer> transfers;
    // Windows whose event mask was already set, so each requestor is asked for events only once.
    std::vector<xcb_window_t> requestors;
    int stopPipe[2] = {-1, -1};
    std::thread thread;

    // Guards only requested, incrTransfers and requestorsGone, the fields the accessors read from
    // the test thread; everything else belongs to the serving thread.
    mutable std::mutex mutex;
    std::vector<std::string> requested;
    int incrTransfers = 0;
    int requestorsGone = 0;

    // Ends a request; property XCB_NONE tells the requestor the conversion failed, and echoing
    // time, selection and target lets it match the reply.
    void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
        xcb_selection_notify_event_t event{};
        event.response_type = XCB_SELECTION_NOTIFY;
        event.time = request.time;
        event.requestor = request.requestor;
        event.selection = request.selection;
        event.target = request.target;
        event.property = property;
        xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
    }

    // Every request is recorded by target name, answered or not; the property is written on the
    // requestor's window before the notify, so the data is there when the requestor reads it.
    void onRequest(const xcb_selection_request_event_t& request) {
        if (std::find(requestors.begin(), requestors.end(), request.requestor) == requestors.end()) {
            // Property changes for INCR, and the window's end, which shows the requestor gone. The
            // server has taken the mask before the request counts as seen: a requestor that goes
            // once it was seen is then always told; one already gone counts at once.
            const std::uint32_t events[]{XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
            auto cookie = xcb_change_window_attributes_checked(connection, request.requestor, XCB_CW_EVENT_MASK, events);
            if (auto* error = xcb_request_check(connection, cookie)) {
                std::free(error);
                std::lock_guard lock(mutex);
                requested.push_back(nameOf(connection, request.target));
                ++requestorsGone;
                return;
            }
            requestors.push_back(request.requestor);
        }
        {
            std::lock_guard lock(mutex);
            requested.push_back(nameOf(connection, request.target));
        }
        // A requestor that names no property gets the reply in a property named after the target.
        xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        if (request.target == targetsAtom) {
            if (targetsAnswer == Answer::never) return;
            if (targetsAnswer == Answer::refuse) return notify(request, XCB_NONE);
            // TARGETS itself first, then each target's atom in construction order, as 32-bit ATOM
            // items.
            std::vector<xcb_atom_t> list{targetsAtom};
            list.insert(list.end(), atoms.begin(), atoms.end());
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                std::uint32_t(list.size()), list.data());
            return notify(request, property);
        }
        auto found = std::find(atoms.begin(), atoms.end(), request.target);
        // A target that was not offered is refused.
        if (found == atoms.end()) return notify(request, XCB_NONE);
        const Target& target = targets[std::size_t(found - atoms.begin())];
        switch (target.answer) {
        case Answer::never: return;
        case Answer::refuse: return notify(request, XCB_NONE);
        case Answer::data:
            // Up to partBytes goes in one property of the target's own type: with the default
            // 65536, 65536 bytes go at once and 65537 go over INCR.
            if (target.data.size() <= partBytes) {
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                                    std::uint32_t(target.data.size()), target.data.data());
                return notify(request, property);
            }
            [[fallthrough]];
        case Answer::stallIncr: {
            auto size = std::uint32_t(target.data.size());
            // The INCR property carries the total size and no data; due stays empty until the
            // requestor deletes it. stallIncr comes here whatever the data's size.
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, incr, 32, 1, &size);
            transfers.push_back({request.requestor, property, request.target, &target.data, 0,
                                 target.answer == Answer::stallIncr, target.partDelay, std::nullopt});
            {
                std::lock_guard lock(mutex);
                ++incrTransfers;
            }
            return notify(request, property);
        }
        }
    }

    // A delete asks for the next part; it is only scheduled partDelay ahead, and sendDueParts does
    // the writing.
    void onPropertyDeleted(const xcb_property_notify_event_t& event) {
        auto transfer = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
            return t.requestor == event.window && t.property == event.atom;
        });
        if (transfer == transfers.end()) return;
        // A stalling transfer honours only the delete of the INCR property, so exactly one part
        // goes out and no later delete brings another.
        if (transfer->stall && transfer->offset > 0) return;
        transfer->due = std::chrono::steady_clock::now() + transfer->partDelay;
    }

    // Drops the requestor and its transfers, so no part is written to a destroyed window; windows
    // never registered were already counted in onRequest.
    void onDestroyed(const xcb_destroy_notify_event_t& event) {
        auto found = std::find(requestors.begin(), requestors.end(), event.window);
        if (found == requestors.end()) return;
        requestors.erase(found);
        std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == event.window; });
        std::lock_guard lock(mutex);
        ++requestorsGone;
    }

    // Sends the parts that are due; returns how long until the next one, or -1 for none.
    int sendDueParts() {
        auto now = std::chrono::steady_clock::now();
        int wait = -1;
        for (auto transfer = transfers.begin(); transfer != transfers.end();) {
            if (!transfer->due) {
                ++transfer;
                continue;
            }
            if (*transfer->due > now) {
                // Rounded up so poll does not wake early and spin: a part due in 2.3 ms gives 3.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*transfer->due - now).count();
                wait = wait < 0 ? int(left) : std::min(wait, int(left));
                ++transfer;
                continue;
            }
            // Cleared before sending, so the next part waits for the next delete.
            transfer->due.reset();
            // 150000 bytes in 65536-byte parts go as 65536, 65536 and 18928, then an empty part
            // once offset reaches the size: four deletes in all.
            std::size_t part = std::min(partBytes, transfer->data->size() - transfer->offset);
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property,
                                transfer->type, 8, std::uint32_t(part), transfer->data->data() + transfer->offset);
            transfer->offset += part;
            // The part of no bytes ends the transfer.
            if (part == 0) transfer = transfers.erase(transfer);
            else ++transfer;
        }
        return wait;
    }

    void serve() {
        for (;;) {
            while (auto* event = xcb_poll_for_event(connection)) {
                // The high bit marks events another client sent with SendEvent; masking it handles
                // them as their plain type.
                switch (event->response_type & 0x7F) {
                case XCB_SELECTION_REQUEST:
                    onRequest(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                    break;
                case XCB_PROPERTY_NOTIFY: {
                    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                    if (notify->state == XCB_PROPERTY_DELETE) onPropertyDeleted(*notify);
                    break;
                }
                case XCB_DESTROY_NOTIFY:
                    onDestroyed(*reinterpret_cast<xcb_destroy_notify_event_t*>(event));
                    break;
                default: break;
                }
                std::free(event);
            }
            // Parts are written after the queued events, so a delete read in this round with no
            // delay is answered in the same round.
            int wait = sendDueParts();
            // Flushes property changes and notifies before the thread sleeps.
            xcb_flush(connection);
            if (xcb_connection_has_error(connection)) return;
            pollfd fds[]{{xcb_get_file_descriptor(connection), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            ::poll(fds, 2, wait);
            if (fds[1].revents) return;
        }
    }
};

ClipboardOwner::ClipboardOwner(const std::string& display, std::vector<Target> targets, Answer targetsAnswer,
                               std::size_t partBytes)
    : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.targets = std::move(targets);
    s.targetsAnswer = targetsAnswer;
    s.partBytes = partBytes;
    s.connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even on failure, and it must still be disconnected.
    if (xcb_connection_has_error(s.connection)) {
        xcb_disconnect(s.connection);
        throw std::runtime_error("cannot connect to " + display);
    }
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(s.connection)).data;
    s.window = xcb_generate_id(s.connection);
    // A 1x1 input-only child of the first screen's root: never shown, it only names the owner.
    xcb_create_window(s.connection, XCB_COPY_FROM_PARENT, s.window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    s.clipboard = intern(s.connection, "CLIPBOARD");
    s.targetsAtom = intern(s.connection, "TARGETS");
    s.incr = intern(s.connection, "INCR");
    // `atoms` runs parallel to `targets`; onRequest maps an atom's index back to its Target.
    for (auto& target : s.targets) s.atoms.push_back(intern(s.connection, target.name));
    // Setting the owner has no reply, so ownership is confirmed by reading the owner back.
    xcb_set_selection_owner(s.connection, s.window, s.clipboard, XCB_CURRENT_TIME);
    auto* owner =
        xcb_get_selection_owner_reply(s.connection, xcb_get_selection_owner(s.connection, s.clipboard), nullptr);
    bool owns = owner && owner->owner == s.window;
    std::free(owner);
    if (!owns || ::pipe2(s.stopPipe, O_CLOEXEC) != 0) {
        xcb_disconnect(s.connection);
        throw std::runtime_error("cannot own the clipboard of " + display);
    }
    // The thread holds the heap State, which stays in place until the destructor has joined it.
    s.thread = std::thread([&s] { s.serve(); });
}

ClipboardOwner::~ClipboardOwner() {
    auto& s = *state_;
    // The byte wakes serve out of poll; joining before xcb_disconnect keeps the thread off a
    // closed connection.
    char stop = 1;
    (void)!::write(s.stopPipe[1], &stop, 1);
    s.thread.join();
    xcb_disconnect(s.connection);
    ::close(s.stopPipe[0]);
    ::close(s.stopPipe[1]);
}

// Copies under the lock, since the serving thread appends concurrently.
std::vector<std::string> ClipboardOwner::requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested;
}

int ClipboardOwner::incrTransfers() const {
    std::lock_guard lock(state_->mutex);
    return state_->incrTransfers;
}

int ClipboardOwner::requestorsGone() const {
    std::lock_guard lock(state_->mutex);
    return state_->requestorsGone;
}

}  // namespace kivo::test
