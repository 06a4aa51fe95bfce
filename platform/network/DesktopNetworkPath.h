#pragma once
// The desktop's network path. While NetworkManager is on the system bus (or can be started there),
// the path is its word: satisfied from connected-site (State 60) up, expensive when the primary
// connection's first device is metered (Metered yes or guess-yes; NetworkManager keeps Metered on
// the Device objects, and the primary connection names its devices). Without NetworkManager the
// kernel's routing table decides: satisfied while a usable default route exists, never expensive.
// Never constrained: Linux has no low-data mode.

#include <cstddef>
#include <span>

namespace kivo::platform::routes {

// What a run of rtnetlink messages (a dump's reply, or notifications) says about the way out.
struct Scan {
    // An added unicast route to everywhere, IPv4 or IPv6, in the main table, whose link is up.
    bool defaultRoute = false;
    // A message after which the answer may differ: a link change, or any route to everywhere
    // added or removed.
    bool relevant = false;
    // NLMSG_DONE: a dump's last message.
    bool done = false;
    // The errno of an NLMSG_ERROR (or of a failed dump's NLMSG_DONE); 0 for none.
    int error = 0;
};

// Reads the messages of one datagram; a truncated or malformed message ends the reading.
Scan scan(std::span<const std::byte> datagram);

}  // namespace kivo::platform::routes
