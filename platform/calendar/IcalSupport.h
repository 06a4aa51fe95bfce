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
#include <vector>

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

// The components of the children of `component`, in the library's order.
std::vector<icalcomponent*> childrenOf(icalcomponent* component);
// What the file holds at its top: the root, or what the library gathers under a root of its own
// for a file of several (calendars joined, or items without one).
std::vector<icalcomponent*> topsOf(icalcomponent* root);
// The components that may be items or beside them, in the library's order: those inside each
// VCALENDAR at the file's top, and those at its top outside any (a bare VEVENT or VTODO).
std::vector<icalcomponent*> placedIn(icalcomponent* root);
// The component whose VTIMEZONEs a component's times name: what holds it, or itself when it is
// the whole file.
icalcomponent* scopeOf(icalcomponent* component);
// The library's writing of the file: of several at its top, each as it writes a file of one.
std::string serialiseAll(icalcomponent* root);

icaltimetype dateValue(int year, int month, int day);
icaltimetype floatingValue(const zones::LocalTime& local);
zones::LocalTime localOf(const icaltimetype& value);
// The day after the value's day, by the Gregorian calendar.
icaltimetype dayAfter(const icaltimetype& value);

bool equalsIgnoringCase(std::string_view text, std::string_view upper);

}  // namespace kivo::platform::calendar::ical::detail
