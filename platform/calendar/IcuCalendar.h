#pragma once
// ICU's zone and calendar for a zone of ours, for code that does wall-clock arithmetic itself.

#include "platform/calendar/Calendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>

namespace kivo::platform::calendar::zones {

// None for an identifier the database does not know or an offset beyond 18 hours.
std::unique_ptr<icu::TimeZone> icuZone(const Zone& zone);

// A proleptic Gregorian calendar in the zone (no switch to the Julian calendar in 1582): a wall
// time in a gap moves forward to the first one that exists, one that occurs twice takes the
// earlier. None when ICU cannot make one.
std::unique_ptr<icu::GregorianCalendar> gregorianCalendar(std::unique_ptr<icu::TimeZone> zone);

}  // namespace kivo::platform::calendar::zones
