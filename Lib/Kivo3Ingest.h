#pragma once
// Direct delivery of simple captures to the backend: a shortcut beside the inbox, never instead
// of it. The capture is in the inbox before delivery is tried and stays there whatever happens;
// the body carries the capture's own id so that the backend can tell the two arrivals apart.
// Nothing is cached, logged or written: the token file and the backend address are read afresh
// on every delivery.

#include "Lib/Kivo3PendingKivo.h"
#include "platform/core/Task.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace kivo::lib::Kivo3Ingest {

using Clock = std::chrono::system_clock;

// Added to the backend's base address as written, without a slash added or removed.
inline constexpr std::string_view kivoesPath = "/api/kivo3/kivoes";
// How long the request may go without a byte sent or received, the connection included.
inline constexpr std::chrono::seconds requestIdleTimeout{10};
// A token that expires within this many seconds is not used.
inline constexpr double tokenExpiryMargin = 30;
// A token file larger than this is not read.
inline constexpr std::size_t tokenFileLimit = 64 * 1024;

// The body for the backend, or none when the capture needs more than a plain create (staged
// files, attachments, audio, a link, auto-routing) or has no id. Pure.
std::optional<boost::json::object> requestBody(const Kivo3PendingKivo& kivo);

// Posts the body with the shared token; true only for a 2xx answer. Never throws: every failure,
// a cancelled task included, is false. `now` decides whether the token is still good.
platform::Awaitable<bool> deliver(const Kivo3PendingKivo& kivo, Clock::time_point now = Clock::now());

}  // namespace kivo::lib::Kivo3Ingest
