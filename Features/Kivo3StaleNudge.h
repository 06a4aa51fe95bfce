#pragma once
// The stale-inbox nudge: a one-time notification telling the user that kivoes have waited in the
// inbox too long. Pure rules: the clock and the user's zone are passed in, nothing is stored.

#include "platform/calendar/Calendar.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::features {

struct Kivo3StaleNudgeContent {
    std::string title;
    std::string body;
    bool operator==(const Kivo3StaleNudgeContent&) const = default;
};

// Built only by `sanitize`, so `afterDays` is always 1 to 365.
struct Kivo3StaleNudge {
    using Instant = platform::calendar::Instant;
    using Zone = platform::calendar::Zone;

    bool enabled = false;
    int afterDays = 7;

    bool operator==(const Kivo3StaleNudge&) const = default;

    // Any JSON value, or none (nullptr). Strict types: only the boolean true enables, and a
    // boolean never counts as a number.
    static Kivo3StaleNudge sanitize(const boost::json::value* value);

    // The capture times of the host's `createdAts` (milliseconds since 1970), in list order: no
    // list, or a list holding anything but numbers, gives none. Absurd times are held at the ends
    // of a safe range, a number beyond a double's (1e400 reads as infinite) too; only a NaN,
    // which JSON text cannot hold, is dropped.
    static std::vector<Instant> captureTimes(const boost::json::value* createdAts);
    // The stored firing time of the last nudge (seconds since 1970): an instant when it is
    // greater than 0.
    static std::optional<Instant> lastFiredAt(double seconds);

    // The first 09:00 in `zone` strictly after `from` at which the oldest capture is stale and
    // the previous nudge is at least `afterDays` days back; none within 400 days of `from`.
    std::optional<Instant> nextFire(const std::vector<Instant>& captured, std::optional<Instant> lastFiredAt,
                                    Instant from, const Zone& zone) const;

    // How many capture times lie at or before `at` minus `afterDays` days.
    static std::int64_t staleCount(const std::vector<Instant>& captured, int afterDays, Instant at);
    static std::optional<Kivo3StaleNudgeContent> notificationContent(std::int64_t staleCount, int afterDays);
    static std::string periodPhrase(int days);
};

}  // namespace kivo::features
