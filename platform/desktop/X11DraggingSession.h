#pragma once
// One XDND session of the library's own, on a thread with its own connection: it follows the
// pointer through XInput 2 raw events and QueryPointer (the host's toolkit holds the pointer
// grab) and the keyboard for Escape, talks XDND to the window under the pointer, answers the
// target's requests for XdndSelection and, by direct save, has the promised files written into the
// folder the drop target names. Their outcomes come back to the session's thread through a mailbox.

#include "platform/desktop/Dragging.h"
#include "platform/desktop/X11DraggingOffer.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace kivo::platform::x11drag {

// A request for the drag selection, as the session that answers it needs it.
struct SelectionRequest {
    xcb_window_t requestor;
    xcb_atom_t selection, target, property;
    xcb_timestamp_t time;
};

class Session {
public:
    static std::shared_ptr<Session> make(const X11DragOptions& options, Offer offer, DraggingSource& source);
    virtual ~Session() = default;

    // Where requests go that belong to another session's drop: the drag selection has one owner,
    // the newest session, while the target of a drop before it may still be about to ask.
    using Forward = std::function<bool(const Session* from, const SelectionRequest&, std::uint32_t clientBits)>;
    virtual void forwardTo(Forward forward) = 0;
    // Takes a request made for this session's drop: from its drop target's client, with the
    // drop's time where both have one. Any thread.
    virtual bool takeForwarded(const SelectionRequest& request, std::uint32_t clientBits) = 0;
    // The drag, then the writes of its drop; on the session's thread.
    virtual void run() = 0;
    // Ends the session and its wait for writes. Any thread.
    virtual void stop() = 0;
};

}  // namespace kivo::platform::x11drag
