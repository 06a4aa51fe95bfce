#pragma once
// What the parts of the iCalendar documents share: libical's components owned, its text read and
// written, and its values made from and turned into the calendar's own. Internal to them.

#include "platform/calendar/Calendar.h"
#include "platform/calendar/Zones.h"

#include <libical/ical.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::platform::calendar::ical::detail {

using std::chrono::seconds;

[[noreturn]] void unwritable(const std::string& what);

std::time_t toSeconds(Instant instant);
Instant fromSeconds(std::time_t value);

icaltimezone* utc();

struct Free {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
    void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};
using Owned = std::unique_ptr<icalcomponent, Free>;
using OwnedZone = std::unique_ptr<icaltimezone, Free>;

// The text as libical's own string reader parses it, up to its first NUL.
Owned parseText(std::string_view text);
std::string serialise(icalcomponent* root);

std::string_view uidOf(icalcomponent* component);

icaltimetype dateValue(int year, int month, int day);
icaltimetype floatingValue(const zones::LocalTime& local);
zones::LocalTime localOf(const icaltimetype& value);
// The day after the value's day, by the Gregorian calendar.
icaltimetype dayAfter(const icaltimetype& value);

bool equalsIgnoringCase(std::string_view text, std::string_view upper);

}  // namespace kivo::platform::calendar::ical::detail
