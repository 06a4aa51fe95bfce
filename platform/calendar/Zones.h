#pragma once
// Days, instants and time zones of the Gregorian calendar, through ICU (never the TZ variable).

#include "platform/calendar/Calendar.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::platform::calendar::zones {

// A wall-clock reading of the Gregorian calendar.
struct LocalTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    bool operator==(const LocalTime&) const = default;
};

// The process's default zone (ICU's default, which follows the system's).
Zone defaultZone();
// Whether the time-zone database knows the identifier.
bool isKnown(const std::string& identifier);
// The fixed offsets a zone may have: at most 18 hours (64,800 seconds) either way.
bool isValidOffset(std::int64_t seconds);

// The first instant of the day in the zone: its midnight, or, when the day begins in a gap of
// the zone's clock (daylight time starting at 00:00), the first instant that exists on that day.
// None for a day that does not exist (2025-02-30), a year outside 1 to 9999 (the days a
// "yyyy-MM-dd" text names), a day the zone skipped whole (a date-line move) or a zone that is
// not known. The calendar is proleptic Gregorian.
std::optional<Instant> startOfDay(int year, int month, int day, const Zone& zone);
// The wall-clock reading of the instant in the zone; a zone that is not known reads as UTC.
LocalTime localTime(Instant instant, const Zone& zone);
// The database zone's offsets from the instant on, as the text of an iCalendar VTIMEZONE whose
// TZID is the identifier; none for a zone the database does not know.
std::optional<std::string> vtimezone(const std::string& identifier, Instant from);
// The day after, by the Gregorian calendar.
LocalTime nextDay(LocalTime day);

}  // namespace kivo::platform::calendar::zones
