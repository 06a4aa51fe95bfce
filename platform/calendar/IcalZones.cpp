/*
 * Bridges libical time zones and the calendar's own Zone. It finds builtin zones, builds
 * VTIMEZONEs for a fixed offset or under a chosen TZID, tells whether a file-defined zone keeps
 * one offset, and turns wall times into instants. A wall time is converted by probing the zone's
 * offset a day on either side and keeping the reading the zone's clock actually shows, which
 * settles times in a gap or a repeated hour. A property's TZID is resolved against the file's
 * VTIMEZONEs first, then the builtin database.
 */
#include "platform/calendar/IcalZones.h"

#include <algorithm>
#include <cstdio>

namespace kivo::platform::calendar::ical::detail {

icaltimezone* databaseZone(const std::string& identifier) {
    auto* zone = icaltimezone_get_builtin_timezone(identifier.c_str());
    // UTC is accepted as it is; any other builtin zone must have a component.
    return zone && (zone == utc() || icaltimezone_get_component(zone)) ? zone : nullptr;
}

OwnedZone zoneDefinedBy(Owned component, const std::string& tzid) {
    if (!component || icalcomponent_isa(component.get()) != ICAL_VTIMEZONE_COMPONENT) return nullptr;
    // The component's TZID is replaced, or added, so the zone goes by the name given.
    if (auto* property = icalcomponent_get_first_property(component.get(), ICAL_TZID_PROPERTY))
        icalproperty_set_tzid(property, tzid.c_str());
    else
        icalcomponent_add_property(component.get(), icalproperty_new_tzid(tzid.c_str()));
    OwnedZone zone(icaltimezone_new());
    if (!zone || !icaltimezone_set_component(zone.get(), component.get())) return nullptr;
    // Released only once set_component succeeds; on failure the Owned pointer still frees the
    // component.
    component.release();  // the zone's now
    return zone;
}

// "UTC+0545", "UTC-0500", "UTC+010030": the offset as iCalendar writes one, with no colon that
// would have the TZID parameter quoted.
std::string offsetName(std::int32_t offset) {
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    char text[32];
    // -18000 has magnitude 18000, giving "UTC-0500"; 20700 gives "UTC+0545".
    std::snprintf(text, sizeof text, "UTC%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    std::string name(text);
    // Seconds are appended only when non-zero, so 3630 gives "UTC+010030".
    if (magnitude % 60) {
        std::snprintf(text, sizeof text, "%02d", magnitude % 60);
        name += text;
    }
    return name;
}

Owned fixedOffsetZone(std::int32_t offset, const std::string& name) {
    Owned zone(icalcomponent_new(ICAL_VTIMEZONE_COMPONENT));
    icalcomponent_add_property(zone.get(), icalproperty_new_tzid(name.c_str()));
    auto* standard = icalcomponent_new(ICAL_XSTANDARD_COMPONENT);
    icaltimetype since = icaltime_null_time();
    since.year = 1970;
    since.month = 1;
    since.day = 1;
    // The single STANDARD observance starts at the epoch with both offsets equal, so the zone
    // never changes.
    icalcomponent_add_property(standard, icalproperty_new_dtstart(since));
    icalcomponent_add_property(standard, icalproperty_new_tzoffsetfrom(offset));
    icalcomponent_add_property(standard, icalproperty_new_tzoffsetto(offset));
    icalcomponent_add_property(standard, icalproperty_new_tzname(name.c_str()));
    icalcomponent_add_component(zone.get(), standard);
    return zone;
}

std::optional<std::int32_t> fixedOffsetOf(icaltimezone* zone) {
    auto* component = icaltimezone_get_component(zone);
    if (!component) return std::nullopt;
    std::optional<std::int32_t> offset;
    // Every offset-from and offset-to of every observance must agree. One differing value, or an
    // observance missing either property, means no fixed offset.
    for (auto kind : {ICAL_XSTANDARD_COMPONENT, ICAL_XDAYLIGHT_COMPONENT}) {
        for (auto* observance = icalcomponent_get_first_component(component, kind); observance;
             observance = icalcomponent_get_next_component(component, kind)) {
            auto* from = icalcomponent_get_first_property(observance, ICAL_TZOFFSETFROM_PROPERTY);
            auto* to = icalcomponent_get_first_property(observance, ICAL_TZOFFSETTO_PROPERTY);
            if (!from || !to) return std::nullopt;
            for (int value : {icalproperty_get_tzoffsetfrom(from), icalproperty_get_tzoffsetto(to)}) {
                if (offset && *offset != value) return std::nullopt;
                offset = value;
            }
        }
    }
    // A zone with no observances has no offset.
    if (!offset || !zones::isValidOffset(*offset)) return std::nullopt;
    return offset;
}

namespace {

std::chrono::sys_time<std::chrono::milliseconds> wallOf(const zones::LocalTime& t) {
    using namespace std::chrono;
    auto day = sys_days{year{t.year} / month{static_cast<unsigned>(t.month)} / t.day};
    return time_point_cast<milliseconds>(day + hours{t.hour} + minutes{t.minute} + seconds{t.second});
}

// The instants at which the zone's clock may read the wall time: with the offset in force a day
// before it and with the one a day after, and whether the clock reads it at each.
struct Readings {
    Instant before, after;
    bool beforeReads = false, afterReads = false;
};

Readings readingsOf(const zones::LocalTime& local, const Zone& zone) {
    using namespace std::chrono;
    auto asUtc = wallOf(local);
    // The offset at an instant is the zone's wall clock read as UTC, minus the instant.
    auto offset = [&](Instant at) { return wallOf(zones::localTime(at, zone)) - at; };
    Readings out;
    // Offsets 26 hours on either side lie outside any one transition. For 02:30 on a
    // spring-forward day in a +1/+2 zone, this gives 01:30 UTC and 00:30 UTC. Neither reads back
    // as 02:30.
    out.before = asUtc - offset(asUtc - hours{26});
    out.after = asUtc - offset(asUtc + hours{26});
    out.beforeReads = zones::localTime(out.before, zone) == local;
    out.afterReads = zones::localTime(out.after, zone) == local;
    return out;
}

}  // namespace

Instant instantOf(const zones::LocalTime& local, const Zone& zone) {
    auto readings = readingsOf(local, zone);
    // In a repeated hour both readings hold, and the earlier instant is taken.
    if (readings.beforeReads && readings.afterReads) return std::min(readings.before, readings.after);
    // In a gap neither holds, so the earlier offset's reading is used: 01:30 UTC in the example
    // above.
    return readings.afterReads ? readings.after : readings.before;
}

std::optional<std::int32_t> repeatedOffset(Instant instant, const Zone& zone) {
    using namespace std::chrono;
    const auto local = zones::localTime(instant, zone);
    const auto readings = readingsOf(local, zone);
    // Only a wall time the clock shows at two distinct instants has a repeated offset. The result
    // is this instant's offset in seconds.
    if (!readings.beforeReads || !readings.afterReads || readings.before == readings.after) return std::nullopt;
    return static_cast<std::int32_t>(floor<seconds>(wallOf(local) - floor<seconds>(instant)).count());
}

const char* tzidOf(icalproperty* property) {
    auto* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    return parameter ? icalparameter_get_tzid(parameter) : nullptr;
}

icaltimezone* zoneOf(icalcomponent* root, icalproperty* property, const icaltimetype& value) {
    // A UTC value needs no TZID.
    if (icaltime_is_utc(value)) return utc();
    const char* tzid = tzidOf(property);
    if (!tzid) return nullptr;
    // The file's own VTIMEZONE wins over the builtin database, which is searched by name and then
    // by TZID form.
    if (auto* zone = icalcomponent_get_timezone(root, tzid)) return zone;
    if (auto* zone = icaltimezone_get_builtin_timezone(tzid)) return zone;
    return icaltimezone_get_builtin_timezone_from_tzid(tzid);
}

std::optional<Instant> instantOf(const icaltimetype& value, icaltimezone* zone) {
    // A date starts at the default zone's midnight; a floating time is read as the default zone's
    // wall time.
    if (value.is_date) return zones::startOfDay(value.year, value.month, value.day, zones::defaultZone());
    if (zone) return fromSeconds(icaltime_as_timet_with_zone(value, zone));
    return instantOf(localOf(value), zones::defaultZone());
}

using Moment = std::tuple<bool, std::int64_t, int, int, int>;

Moment momentOf(const icaltimetype& value, icaltimezone* zone) {
    // Dates compare by their fields and times by their second; the leading flag keeps the two
    // kinds apart in tuple order. An unreadable time counts as second 0.
    if (value.is_date) return {true, 0, value.year, value.month, value.day};
    auto instant = instantOf(value, zone);
    return {false, instant ? toSeconds(*instant) : 0, 0, 0, 0};
}

}  // namespace kivo::platform::calendar::ical::detail
