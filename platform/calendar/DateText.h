#pragma once
// The strict text forms of days and instants that plans and instructions carry.

#include "platform/calendar/Calendar.h"

#include <optional>
#include <string_view>

namespace kivo::platform::calendar {

struct Day {
    int year = 0, month = 0, day = 0;
    bool operator==(const Day&) const = default;
};

// "yyyy-MM-dd" exactly: four-digit year, two-digit month and day with leading zeros, a day that
// exists in the Gregorian calendar, nothing before or after.
std::optional<Day> parseDay(std::string_view text);

enum class Fraction { allowed, refused };

// An internet date-time (RFC 3339, ISO 8601 extended form): the day as above, "T", hh:mm:ss,
// optionally a full stop and digits (unless refused), then "Z" or a signed "hh:mm" offset. The
// offset fixes the instant. Fractions beyond the millisecond are dropped.
std::optional<Instant> parseInstant(std::string_view text, Fraction fraction = Fraction::allowed);

}  // namespace kivo::platform::calendar
