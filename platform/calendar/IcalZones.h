#pragma once
// Time zones as the iCalendar documents hold them: libical's database, the zones a file defines,
// fixed offsets, and the instants their wall times stand for. Internal to the documents.

#include "platform/calendar/IcalSupport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace kivo::platform::calendar::ical::detail {

// The database zone that libical knows under the identifier (UTC itself among them), or none.
icaltimezone* databaseZone(const std::string& identifier);
// A zone that the file defines itself: the VTIMEZONE, renamed to `tzid`.
OwnedZone zoneDefinedBy(Owned component, const std::string& tzid);
// "UTC+0545", "UTC-0500", "UTC+010030": the offset as iCalendar writes one.
std::string offsetName(std::int32_t offset);
// A fixed offset as a zone of one observance that never changes.
Owned fixedOffsetZone(std::int32_t offset, const std::string& name);
// The offset of a zone whose every observance has one and the same offset, or none.
std::optional<std::int32_t> fixedOffsetOf(icaltimezone* zone);

// The instant at which the zone's clock reads the wall time: in an overlap the first, in a gap
// the reading with the offset from before it (later than the wall time).
Instant instantOf(const zones::LocalTime& local, const Zone& zone);
// The zone's offset from UTC at the instant when its clock reads there a wall time that it reads
// twice (in the hour it repeats when it goes back); none otherwise.
std::optional<std::int32_t> repeatedOffset(Instant instant, const Zone& zone);

const char* tzidOf(icalproperty* property);
// The zone that a date-time property of the document is read in: UTC, the zone its TZID names
// (the document's VTIMEZONE, else libical's own), or none for a floating time.
icaltimezone* zoneOf(icalcomponent* root, icalproperty* property, const icaltimetype& value);
// The instant of a date-time value in its zone (floating: the default zone); a day: its start
// in the default zone.
std::optional<Instant> instantOf(const icaltimetype& value, icaltimezone* zone);

// The moment a value stands for, comparable across forms: a day by its date, a time by its
// instant.
using Moment = std::tuple<bool, std::int64_t, int, int, int>;
Moment momentOf(const icaltimetype& value, icaltimezone* zone);

}  // namespace kivo::platform::calendar::ical::detail
