#include "platform/calendar/ICalendar.h"

#include "platform/calendar/StoreErrors.h"
#include "platform/calendar/Zones.h"
#include "platform/core/PlatformError.h"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <set>
#include <tuple>
#include <vector>

namespace kivo::platform::calendar::ical {
namespace {

using std::chrono::seconds;

[[noreturn]] void unwritable(const std::string& what) {
    throw PlatformError(kErrorDomain, errors::unwritableItem, "The " + what + " cannot be saved in a calendar file.");
}

std::time_t toSeconds(Instant instant) {
    return static_cast<std::time_t>(std::chrono::floor<seconds>(instant).time_since_epoch().count());
}

Instant fromSeconds(std::time_t value) { return Instant{seconds(value)}; }

icaltimezone* utc() { return icaltimezone_get_utc_timezone(); }

struct Free {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
    void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};
using Owned = std::unique_ptr<icalcomponent, Free>;
using OwnedZone = std::unique_ptr<icaltimezone, Free>;

// The text as libical's own string reader parses it, up to its first NUL, piece for piece. That
// reader finds each line's end with strchr over the whole rest of the text, once per buffer's
// worth of a long line: quadratic in a file of long lines. Here each end is looked for within the
// piece it may end, knowing where the text's last line feed and carriage return lie.
Owned parseText(std::string_view text) {
    struct Source {
        std::string_view text;
        std::size_t at = 0;
        std::size_t lastFeed = std::string_view::npos, lastReturn = std::string_view::npos;
    } source{text.substr(0, text.find('\0'))};
    // As that reader, past a byte order mark.
    if (source.text.starts_with("\xEF\xBB\xBF")) source.at = 3;
    source.lastFeed = source.text.rfind('\n');
    source.lastReturn = source.text.rfind('\r');
    auto next = [](char* out, std::size_t size, void* data) -> char* {
        auto& from = *static_cast<Source*>(data);
        if (from.at >= from.text.size() || size < 2) return nullptr;
        const char* piece = from.text.data() + from.at;
        std::size_t length = std::min(size - 1, from.text.size() - from.at);
        auto ahead = [&](std::size_t last) { return last != std::string_view::npos && last >= from.at; };
        bool returnEnds = false;
        if (ahead(from.lastFeed)) {
            if (const void* end = std::memchr(piece, '\n', length))
                length = static_cast<std::size_t>(static_cast<const char*>(end) - piece) + 1;
        } else if (ahead(from.lastReturn)) {
            // With no line feed left, carriage returns end the lines, as libical reads them: the
            // piece's last byte becomes the line feed even where the line goes on past the piece.
            if (const void* end = std::memchr(piece, '\r', length))
                length = static_cast<std::size_t>(static_cast<const char*>(end) - piece) + 1;
            returnEnds = true;
        }
        std::memcpy(out, piece, length);
        if (returnEnds) out[length - 1] = '\n';
        out[length] = '\0';
        from.at += length;
        return out;
    };
    icalparser* parser = icalparser_new();
    if (!parser) return nullptr;
    icalparser_set_gen_data(parser, &source);
    // As libical's string reader: malformed data is marked in the components, not an error.
    icalerrorstate state = icalerror_get_error_state(ICAL_MALFORMEDDATA_ERROR);
    icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, ICAL_ERROR_NONFATAL);
    Owned root(icalparser_parse(parser, next));
    icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, state);
    icalparser_free(parser);
    return root;
}

// The database zone that libical knows under the identifier (UTC itself among them), or none.
icaltimezone* databaseZone(const std::string& identifier) {
    auto* zone = icaltimezone_get_builtin_timezone(identifier.c_str());
    return zone && (zone == utc() || icaltimezone_get_component(zone)) ? zone : nullptr;
}

// A zone that the file defines itself: the VTIMEZONE, renamed to `tzid`.
OwnedZone zoneDefinedBy(Owned component, const std::string& tzid) {
    if (!component || icalcomponent_isa(component.get()) != ICAL_VTIMEZONE_COMPONENT) return nullptr;
    if (auto* property = icalcomponent_get_first_property(component.get(), ICAL_TZID_PROPERTY))
        icalproperty_set_tzid(property, tzid.c_str());
    else
        icalcomponent_add_property(component.get(), icalproperty_new_tzid(tzid.c_str()));
    OwnedZone zone(icaltimezone_new());
    if (!zone || !icaltimezone_set_component(zone.get(), component.get())) return nullptr;
    component.release();  // the zone's now
    return zone;
}

// "UTC+0545", "UTC-0500", "UTC+010030": the offset as iCalendar writes one, with no colon that
// would have the TZID parameter quoted.
std::string offsetName(std::int32_t offset) {
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    char text[32];
    std::snprintf(text, sizeof text, "UTC%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    std::string name(text);
    if (magnitude % 60) {
        std::snprintf(text, sizeof text, "%02d", magnitude % 60);
        name += text;
    }
    return name;
}

// A fixed offset as a zone of one observance that never changes.
Owned fixedOffsetZone(std::int32_t offset, const std::string& name) {
    Owned zone(icalcomponent_new(ICAL_VTIMEZONE_COMPONENT));
    icalcomponent_add_property(zone.get(), icalproperty_new_tzid(name.c_str()));
    auto* standard = icalcomponent_new(ICAL_XSTANDARD_COMPONENT);
    icaltimetype since = icaltime_null_time();
    since.year = 1970;
    since.month = 1;
    since.day = 1;
    icalcomponent_add_property(standard, icalproperty_new_dtstart(since));
    icalcomponent_add_property(standard, icalproperty_new_tzoffsetfrom(offset));
    icalcomponent_add_property(standard, icalproperty_new_tzoffsetto(offset));
    icalcomponent_add_property(standard, icalproperty_new_tzname(name.c_str()));
    icalcomponent_add_component(zone.get(), standard);
    return zone;
}

// The offset of a zone whose every observance has one and the same offset, or none.
std::optional<std::int32_t> fixedOffsetOf(icaltimezone* zone) {
    auto* component = icaltimezone_get_component(zone);
    if (!component) return std::nullopt;
    std::optional<std::int32_t> offset;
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
    if (!offset || !zones::isValidOffset(*offset)) return std::nullopt;
    return offset;
}

icaltimetype dateValue(int year, int month, int day) {
    icaltimetype value = icaltime_null_date();
    value.year = year;
    value.month = month;
    value.day = day;
    value.is_date = 1;
    return value;
}

icaltimetype floatingValue(const zones::LocalTime& local) {
    icaltimetype value = icaltime_null_time();
    value.year = local.year;
    value.month = local.month;
    value.day = local.day;
    value.hour = local.hour;
    value.minute = local.minute;
    value.second = local.second;
    return value;
}

zones::LocalTime localOf(const icaltimetype& value) {
    return {value.year, value.month, value.day, value.hour, value.minute, value.second};
}

// The instant at which the zone's clock reads the wall time: in an overlap the first, in a gap
// the reading with the offset from before it (later than the wall time).
Instant instantOf(const zones::LocalTime& local, const Zone& zone) {
    using namespace std::chrono;
    auto wall = [](const zones::LocalTime& t) {
        auto day = sys_days{year{t.year} / month{static_cast<unsigned>(t.month)} / t.day};
        return time_point_cast<milliseconds>(day + hours{t.hour} + minutes{t.minute} + seconds{t.second});
    };
    auto asUtc = wall(local);
    auto offset = [&](Instant at) { return wall(zones::localTime(at, zone)) - at; };
    auto before = asUtc - offset(asUtc - hours{26});
    auto after = asUtc - offset(asUtc + hours{26});
    bool beforeReads = zones::localTime(before, zone) == local;
    bool afterReads = zones::localTime(after, zone) == local;
    if (beforeReads && afterReads) return std::min(before, after);
    return afterReads ? after : before;
}

// How a DTSTART-like value is written: a wall time of a zone that the file's VTIMEZONE defines,
// UTC, a floating wall time in the default zone, or a day.
struct TimeForm {
    enum Kind { day, floating, utcTime, zoned } kind = utcTime;
    icaltimezone* zone = nullptr;
    std::string identifier;  // the TZID
    OwnedZone own;           // `zone`, when libical's database does not have it
};

// A rule repeats on the wall clock of DTSTART's zone, so every zone is written as one: libical's
// own for the zones it knows, ICU's rules for those it does not, and a zone of one offset for a
// fixed offset. Only UTC is written as UTC times.
TimeForm formOf(const Event& event) {
    TimeForm form;
    if (event.allDay) {
        form.kind = TimeForm::day;
        return form;
    }
    if (!event.timeZone) {
        form.kind = TimeForm::floating;
        return form;
    }
    const Zone& zone = *event.timeZone;
    if (zone.identifier) {
        if (auto* known = databaseZone(*zone.identifier)) {
            if (known == utc()) return form;
            form.zone = known;
        } else if (auto text = zones::vtimezone(*zone.identifier, event.start)) {
            form.own = zoneDefinedBy(parseText(*text), *zone.identifier);
            if (!form.own) unwritable("time zone");
            form.zone = form.own.get();
        } else {
            // No database knows it (never so for an instruction's zone): the instants, as UTC.
            return form;
        }
        form.identifier = *zone.identifier;
    } else {
        if (zone.offsetSeconds == 0) return form;
        if (!zones::isValidOffset(zone.offsetSeconds)) unwritable("time zone");
        form.identifier = offsetName(zone.offsetSeconds);
        form.own = zoneDefinedBy(fixedOffsetZone(zone.offsetSeconds, form.identifier), form.identifier);
        if (!form.own) unwritable("time zone");
        form.zone = form.own.get();
    }
    form.kind = TimeForm::zoned;
    return form;
}

// Readers disagree on a time before a zone's first observance: some take the offset it changes
// from, others the one it changes to. A zone whose observances all begin after the event's start
// gets one more, of the offset they change from, in force from the start on.
void coverFrom(icalcomponent* zone, Instant start) {
    using namespace std::chrono;
    std::optional<std::pair<sys_seconds, int>> first;  // the earliest onset, and the offset before it
    for (auto kind : {ICAL_XSTANDARD_COMPONENT, ICAL_XDAYLIGHT_COMPONENT}) {
        for (auto* observance = icalcomponent_get_first_component(zone, kind); observance;
             observance = icalcomponent_get_next_component(zone, kind)) {
            auto* since = icalcomponent_get_first_property(observance, ICAL_DTSTART_PROPERTY);
            auto* from = icalcomponent_get_first_property(observance, ICAL_TZOFFSETFROM_PROPERTY);
            if (!since || !from) continue;
            auto wall = icalproperty_get_dtstart(since);
            const int offset = icalproperty_get_tzoffsetfrom(from);
            auto onset = sys_days{year{wall.year} / month{static_cast<unsigned>(wall.month)} / wall.day} +
                         hours{wall.hour} + minutes{wall.minute} + seconds{wall.second} - seconds{offset};
            if (!first || onset < first->first) first = {onset, offset};
        }
    }
    if (!first || first->first <= floor<seconds>(start)) return;
    const int offset = first->second;
    auto local = floor<seconds>(start) + seconds{offset};
    auto day = floor<days>(local);
    year_month_day date{day};
    hh_mm_ss<seconds> time{local - day};
    icaltimetype since = icaltime_null_time();
    since.year = static_cast<int>(date.year());
    since.month = static_cast<int>(static_cast<unsigned>(date.month()));
    since.day = static_cast<int>(static_cast<unsigned>(date.day()));
    since.hour = static_cast<int>(time.hours().count());
    since.minute = static_cast<int>(time.minutes().count());
    since.second = static_cast<int>(time.seconds().count());
    auto* standard = icalcomponent_new(ICAL_XSTANDARD_COMPONENT);
    icalcomponent_add_property(standard, icalproperty_new_tzoffsetfrom(offset));
    icalcomponent_add_property(standard, icalproperty_new_tzoffsetto(offset));
    icalcomponent_add_property(standard, icalproperty_new_dtstart(since));
    icalcomponent_add_component(zone, standard);
}

icaltimetype valueOf(Instant instant, const TimeForm& form) {
    switch (form.kind) {
    case TimeForm::day: {
        auto local = zones::localTime(instant, zones::defaultZone());
        return dateValue(local.year, local.month, local.day);
    }
    case TimeForm::floating:
        return floatingValue(zones::localTime(instant, zones::defaultZone()));
    case TimeForm::zoned: {
        auto value = icaltime_from_timet_with_zone(toSeconds(instant), 0, form.zone);
        // Written as the wall time with a TZID parameter naming the VTIMEZONE.
        value.zone = nullptr;
        return value;
    }
    case TimeForm::utcTime:
        break;
    }
    return icaltime_from_timet_with_zone(toSeconds(instant), 0, utc());
}

void addTime(icalcomponent* item, icalproperty* property, const TimeForm& form) {
    if (form.kind == TimeForm::zoned) icalproperty_set_parameter(property, icalparameter_new_tzid(form.identifier.c_str()));
    icalcomponent_add_property(item, property);
}

const char* tzidOf(icalproperty* property) {
    auto* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    return parameter ? icalparameter_get_tzid(parameter) : nullptr;
}

// The zone that a date-time property of the document is read in: UTC, the zone its TZID names
// (the document's VTIMEZONE, else libical's own), or none for a floating time.
icaltimezone* zoneOf(icalcomponent* root, icalproperty* property, const icaltimetype& value) {
    if (icaltime_is_utc(value)) return utc();
    const char* tzid = tzidOf(property);
    if (!tzid) return nullptr;
    if (auto* zone = icalcomponent_get_timezone(root, tzid)) return zone;
    if (auto* zone = icaltimezone_get_builtin_timezone(tzid)) return zone;
    return icaltimezone_get_builtin_timezone_from_tzid(tzid);
}

// The instant of a date-time value in its zone (floating: the default zone); a day: its start
// in the default zone.
std::optional<Instant> instantOf(const icaltimetype& value, icaltimezone* zone) {
    if (value.is_date) return zones::startOfDay(value.year, value.month, value.day, zones::defaultZone());
    if (zone) return fromSeconds(icaltime_as_timet_with_zone(value, zone));
    return instantOf(localOf(value), zones::defaultZone());
}

// The day after the value's day, by the Gregorian calendar.
icaltimetype dayAfter(const icaltimetype& value) {
    auto next = zones::nextDay(localOf(value));
    return dateValue(next.year, next.month, next.day);
}

// The moment a value stands for, comparable across forms: a day by its date, a time by its
// instant.
using Moment = std::tuple<bool, std::int64_t, int, int, int>;

Moment momentOf(const icaltimetype& value, icaltimezone* zone) {
    if (value.is_date) return {true, 0, value.year, value.month, value.day};
    auto instant = instantOf(value, zone);
    return {false, instant ? toSeconds(*instant) : 0, 0, 0, 0};
}

std::optional<std::string> textOf(icalcomponent* item, icalproperty_kind kind) {
    auto* property = icalcomponent_get_first_property(item, kind);
    if (!property) return std::nullopt;
    const char* text = icalvalue_get_text(icalproperty_get_value(property));
    return std::string(text ? text : "");
}

// A text is stored whole or not at all: libical would cut it at a NUL, drop a carriage return and
// write other control characters raw, which no reader takes for TEXT.
void requireText(const std::string& text, const char* what) {
    if (!canHoldText(text))
        throw PlatformError(kErrorDomain, errors::unwritableItem,
                            std::string("A character in the ") + what + " cannot be saved in a calendar file.");
}

Owned newCalendar() {
    Owned root(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(root.get(), icalproperty_new_prodid("-//Kivo//Kivo Native Bridge//EN"));
    return root;
}

icalcomponent* newItem(icalcomponent* root, icalcomponent_kind kind, const std::string& uid) {
    auto* item = icalcomponent_new(kind);
    icalcomponent_add_property(item, icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(item, icalproperty_new_dtstamp(icaltime_from_timet_with_zone(std::time(nullptr), 0, utc())));
    icalcomponent_add_component(root, item);
    return item;
}

std::string serialise(icalcomponent* root) {
    char* text = icalcomponent_as_ical_string_r(root);
    std::string out(text ? text : "");
    icalmemory_free_buffer(text);
    return out;
}

// The encoding libical gives a day of the week with its week number.
short encodeDay(int day, int week) {
    int value = std::abs(week) * 8 + day;
    return static_cast<short>(week < 0 ? -value : value);
}

icalrecurrencetype ruleOf(const RecurrenceRule& rule, const TimeForm& form) {
    icalrecurrencetype out;
    icalrecurrencetype_clear(&out);
    static constexpr icalrecurrencetype_frequency frequencies[] = {ICAL_DAILY_RECURRENCE, ICAL_WEEKLY_RECURRENCE,
                                                                   ICAL_MONTHLY_RECURRENCE, ICAL_YEARLY_RECURRENCE};
    auto frequency = static_cast<int>(rule.frequency);
    static_assert(kMaxRuleInterval <= SHRT_MAX, "libical holds the interval as a short");
    if (frequency < 0 || frequency > 3 || rule.interval < 1 || rule.interval > kMaxRuleInterval) unwritable("repeat rule");
    out.freq = frequencies[frequency];
    out.interval = static_cast<short>(rule.interval);

    // The week numbers of weekdays mean something only in a monthly or a yearly rule, and a
    // weekly rule takes no days of the month: libical finds no occurrence of such a rule. In
    // those rules the days are kept without their week numbers and the days of the month left
    // out; everything else is written as it is.
    const bool numberedDays = rule.frequency == Frequency::monthly || rule.frequency == Frequency::yearly;
    std::vector<short> days;
    for (const auto& entry : rule.daysOfWeek) {
        if (entry.day < 1 || entry.day > 7 || entry.week < -5 || entry.week > 5) unwritable("repeat rule");
        auto value = encodeDay(entry.day, numberedDays ? entry.week : 0);
        if (std::find(days.begin(), days.end(), value) == days.end()) days.push_back(value);
    }
    std::copy(days.begin(), days.end(), out.by_day);
    if (rule.frequency != Frequency::weekly) {
        if (rule.daysOfMonth.size() >= ICAL_BY_MONTHDAY_SIZE) unwritable("repeat rule");
        for (std::size_t i = 0; i < rule.daysOfMonth.size(); ++i) {
            int day = rule.daysOfMonth[i];
            if (day == 0 || day < -31 || day > 31) unwritable("repeat rule");
            out.by_month_day[i] = static_cast<short>(day);
        }
    }
    if (rule.monthsOfYear.size() >= ICAL_BY_MONTH_SIZE) unwritable("repeat rule");
    for (std::size_t i = 0; i < rule.monthsOfYear.size(); ++i) {
        int month = rule.monthsOfYear[i];
        if (month < 1 || month > 12) unwritable("repeat rule");
        out.by_month[i] = static_cast<short>(month);
    }

    if (rule.occurrenceCount) {
        if (*rule.occurrenceCount < 1 || rule.endDate) unwritable("repeat rule");
        out.count = *rule.occurrenceCount;
    } else if (rule.endDate) {
        // UNTIL is a day for a rule of days, a floating time for a floating event, else UTC.
        out.until = form.kind == TimeForm::day || form.kind == TimeForm::floating
                        ? valueOf(*rule.endDate, form)
                        : icaltime_from_timet_with_zone(toSeconds(*rule.endDate), 0, utc());
    }
    return out;
}

std::optional<RecurrenceRule> ruleFrom(icalproperty* property, icaltimezone* startZone) {
    auto in = icalproperty_get_rrule(property);
    RecurrenceRule rule;
    switch (in.freq) {
    case ICAL_DAILY_RECURRENCE: rule.frequency = Frequency::daily; break;
    case ICAL_WEEKLY_RECURRENCE: rule.frequency = Frequency::weekly; break;
    case ICAL_MONTHLY_RECURRENCE: rule.frequency = Frequency::monthly; break;
    case ICAL_YEARLY_RECURRENCE: rule.frequency = Frequency::yearly; break;
    default: return std::nullopt;  // more often than daily: nothing an event here can say
    }
    rule.interval = std::max<int>(in.interval, 1);
    for (int i = 0; i < ICAL_BY_DAY_SIZE && in.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        rule.daysOfWeek.push_back({static_cast<int>(icalrecurrencetype_day_day_of_week(in.by_day[i])),
                                   icalrecurrencetype_day_position(in.by_day[i])});
    for (int i = 0; i < ICAL_BY_MONTHDAY_SIZE && in.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        rule.daysOfMonth.push_back(in.by_month_day[i]);
    for (int i = 0; i < ICAL_BY_MONTH_SIZE && in.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        rule.monthsOfYear.push_back(in.by_month[i]);
    if (in.count > 0) {
        rule.occurrenceCount = in.count;
    } else if (!icaltime_is_null_time(in.until)) {
        if (in.until.is_date) {
            // The rule's last day ends at 23:59:59.
            auto next = dayAfter(in.until);
            if (auto start = zones::startOfDay(next.year, next.month, next.day, zones::defaultZone()))
                rule.endDate = *start - seconds(1);
        } else {
            rule.endDate = instantOf(in.until, icaltime_is_utc(in.until) ? utc() : startZone);
        }
    }
    return rule;
}

// Every value of the item's EXDATE properties.
std::set<Moment> exclusions(icalcomponent* root, icalcomponent* item) {
    std::set<Moment> out;
    for (auto* p = icalcomponent_get_first_property(item, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(item, ICAL_EXDATE_PROPERTY)) {
        auto value = icalproperty_get_exdate(p);
        if (!icaltime_is_null_time(value)) out.insert(momentOf(value, zoneOf(root, p, value)));
    }
    return out;
}

// The first occurrence (in the form of DTSTART) that no EXDATE excludes. DTSTART is always the
// first occurrence, whether or not the rule would yield it.
std::optional<icaltimetype> firstOpenOccurrence(icalcomponent* root, icalcomponent* item) {
    auto* startProperty = icalcomponent_get_first_property(item, ICAL_DTSTART_PROPERTY);
    auto* ruleProperty = icalcomponent_get_first_property(item, ICAL_RRULE_PROPERTY);
    if (!startProperty) return std::nullopt;
    auto start = icalproperty_get_dtstart(startProperty);
    auto* zone = zoneOf(root, startProperty, start);
    auto excluded = exclusions(root, item);
    auto startMoment = momentOf(start, zone);
    if (!excluded.contains(startMoment)) return start;
    if (!ruleProperty) return std::nullopt;
    // With its zone, so that a UTC end of the rule is compared as an instant.
    auto first = start;
    if (zone) first.zone = zone;
    auto* iterator = icalrecur_iterator_new(icalproperty_get_rrule(ruleProperty), first);
    if (!iterator) return std::nullopt;
    std::optional<icaltimetype> found;
    // Every excluded occurrence is passed at most once; the bound only guards against a rule
    // whose iterator repeats itself.
    for (std::size_t seen = 0; seen <= excluded.size() + 1; ++seen) {
        auto next = icalrecur_iterator_next(iterator);
        if (icaltime_is_null_time(next)) break;
        auto moment = momentOf(next, zone);
        if (moment == startMoment) {
            --seen;
            continue;
        }
        if (!excluded.contains(moment)) {
            found = next;
            break;
        }
    }
    icalrecur_iterator_free(iterator);
    return found;
}

bool equalsIgnoringCase(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

// A TEXT value with its escapes undone as the library undoes them: an escape it does not know
// reads as a space, a backslash at the end as nothing.
std::string unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) break;
        switch (value[i]) {
        case 'n': case 'N': out += '\n'; break;
        case 't': case 'T': out += '\t'; break;
        case 'r': case 'R': out += '\r'; break;
        case 'b': case 'B': out += '\b'; break;
        case 'f': case 'F': out += '\f'; break;
        case ';': case ',': case '"': case '\\': out += value[i]; break;
        default: out += ' ';
        }
    }
    return out;
}

}  // namespace

LineEnds lineEndsOf(std::string_view text) {
    return {text.rfind('\n'), text.rfind('\r')};
}

namespace {

constexpr auto npos = std::string_view::npos;

// The most the parser asks of its source at a time: a piece of a line.
constexpr std::size_t kPiece = 79;

// White space as the parser trims it (the C locale's).
bool isWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view rightTrimmed(std::string_view text) {
    while (!text.empty() && isWhite(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isWhite(text.front())) text.remove_prefix(1);
    return rightTrimmed(text);
}

// Lines as libical's string reader and parser make them, from text given in pieces. The reader
// skips a byte order mark at the text's start and hands out pieces of at most 79 bytes, each
// ended by a line feed while one lies ahead, else by a carriage return (which it makes a line
// feed) while one lies ahead. The parser joins a piece to the line before when that one filled
// its piece, or when it begins with a blank after a line feed (the line feed, a carriage return
// before it and the blank dropped); from each line it drops the line feed ending it, a carriage
// return before that and white space at its end (never its first byte), and it skips a line of
// one blank. Each line is kept to its first `keep` bytes, so that a pass over any file holds one
// bounded line at a time.
class LineReader {
public:
    struct Line {
        std::string_view kept;
        bool cut = false;  // more followed the kept bytes
    };

    LineReader(std::size_t keep, LineEnds ends, std::size_t reserve = 0) : keep_(keep), ends_(ends) {
        line_.reserve(reserve);
    }

    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& onLine) {
        if (opening_.size() < 3) {
            const std::size_t n = std::min(3 - opening_.size(), bytes.size());
            opening_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (opening_.size() < 3) return;
            openText(onLine);
        }
        readPieces(bytes, onLine);
    }

    template <class OnLine>
    void finish(OnLine&& onLine) {
        if (opening_.size() < 3) {
            openText(onLine);
            opening_.assign(3, '\0');
        }
        // A piece cut short by the text's end ends there (only a changed file ends otherwise).
        if (pieceSize_ > 0) take({piece_, pieceSize_}, onLine);
        pieceSize_ = 0;
        if (begun_) emit(onLine);
        begun_ = false;
    }

private:
    template <class OnLine>
    void openText(OnLine& onLine) {
        if (opening_ == "\xEF\xBB\xBF") {
            at_ = 3;
            return;
        }
        readPieces(opening_, onLine);
    }

    template <class OnLine>
    void readPieces(std::string_view bytes, OnLine& onLine) {
        while (!bytes.empty()) {
            if (pieceSize_ == 0) {
                const bool feedAhead = ends_.lastFeed != npos && ends_.lastFeed >= at_;
                const bool returnAhead = ends_.lastReturn != npos && ends_.lastReturn >= at_;
                pieceEnd_ = feedAhead ? '\n' : returnAhead ? '\r' : '\0';
            }
            std::size_t n = std::min(kPiece - pieceSize_, bytes.size());
            bool ended = false;
            if (pieceEnd_ != '\0') {
                if (const void* found = std::memchr(bytes.data(), pieceEnd_, n)) {
                    n = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
                    ended = true;
                }
            }
            std::memcpy(piece_ + pieceSize_, bytes.data(), n);
            pieceSize_ += n;
            at_ += n;
            bytes.remove_prefix(n);
            if (!ended && pieceSize_ < kPiece) return;
            if (pieceEnd_ == '\r') piece_[pieceSize_ - 1] = '\n';
            take({piece_, pieceSize_}, onLine);
            pieceSize_ = 0;
        }
    }

    template <class OnLine>
    void take(std::string_view piece, OnLine& onLine) {
        if (!begun_) {
            begun_ = true;
            append(piece);
        } else if (length_ >= 2 && last() == '\n' && (piece[0] == ' ' || piece[0] == '\t')) {
            pop();
            if (last() == '\r') pop();
            append(piece.substr(1));
        } else if (full_) {
            append(piece);
        } else {
            emit(onLine);
            append(piece);
        }
        full_ = piece.size() == kPiece && piece.back() != '\n';
    }

    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        if (line_.size() < keep_) line_.append(bytes.substr(0, keep_ - line_.size()));
        for (std::size_t i = bytes.size(); i-- > 0;) {
            if (!isWhite(bytes[i])) {
                lastNonWhite_ = length_ + i;
                break;
            }
        }
        length_ += bytes.size();
        recent_.append(bytes.substr(bytes.size() - std::min(bytes.size(), kRecent)));
        if (recent_.size() > kRecent) recent_.erase(0, recent_.size() - kRecent);
    }

    // Only line feeds and carriage returns are ever taken off.
    void pop() {
        --length_;
        if (line_.size() > length_) line_.pop_back();
        if (!recent_.empty()) recent_.pop_back();
    }

    char last() const { return recent_.empty() ? '\0' : recent_.back(); }

    template <class OnLine>
    void emit(OnLine& onLine) {
        if (length_ >= 2 && last() == '\n') {
            pop();
            if (last() == '\r') pop();
        }
        const std::size_t size = lastNonWhite_ == npos ? std::min<std::size_t>(length_, 1) : lastNonWhite_ + 1;
        const bool blank = size == 1 && (line_[0] == ' ' || line_[0] == '\n' || line_[0] == '\t');
        if (size > 0 && !blank) onLine(Line{std::string_view(line_).substr(0, std::min(size, line_.size())), size > keep_});
        line_.clear();
        recent_.clear();
        length_ = 0;
        lastNonWhite_ = npos;
    }

    static constexpr std::size_t kRecent = 8;

    std::size_t keep_;
    LineEnds ends_;
    std::string opening_;  // the first bytes, until they tell whether they are a byte order mark
    std::size_t at_ = 0;   // the offset in the text of the next byte for a piece
    char piece_[kPiece] = {};
    std::size_t pieceSize_ = 0;
    char pieceEnd_ = '\0';
    // The line: its first `keep_` bytes, its length, its last bytes and its last byte that is not
    // white space.
    std::string line_;
    std::size_t length_ = 0;
    std::string recent_;
    std::size_t lastNonWhite_ = npos;
    bool begun_ = false, full_ = false;
};

// A content line as the parser reads it. It looks for each separator from a byte on (never that
// byte itself): a byte after a backslash is never one, and a double quote hides what follows it
// up to the next, counted from where the search begins.
class ContentLine {
public:
    enum class Name { none, begin, end, uid, other };

    explicit ContentLine(std::string_view line) : line_(line) {
        bool quoted = false;
        for (std::size_t j = 1; j < line.size() && nameEnd_ == npos; ++j) {
            if (!counts(j)) continue;
            if (line[j] == '"') quoted = !quoted;
            else if (!quoted && (line[j] == ';' || line[j] == ':')) nameEnd_ = j;
        }
    }

    // Whether the name is within the line (a line cut short may hold only part of it).
    bool hasSeparator() const { return nameEnd_ != npos; }

    Name name() const {
        if (nameEnd_ == npos) return Name::none;
        auto name = rightTrimmed(line_.substr(0, nameEnd_));
        if (name.empty()) return Name::none;
        if (equalsIgnoringCase(name, "BEGIN")) return Name::begin;
        if (equalsIgnoringCase(name, "END")) return Name::end;
        return equalsIgnoringCase(name, "UID") ? Name::uid : Name::other;
    }

    // The parameters the parser reads, up to `most` and one more, and where it takes the value
    // to begin.
    struct Parameters {
        std::size_t count = 0;
        std::size_t valueAt = 0;
    };
    Parameters parameters(std::size_t most);

    // The value of a TEXT property as the library holds it: none when the line has none.
    std::optional<std::string> text(std::size_t valueAt) const {
        if (valueAt >= line_.size()) return std::nullopt;
        return unescaped(trimmed(line_.substr(valueAt)));
    }

private:
    bool counts(std::size_t j) const { return j > 0 && line_[j - 1] != '\\'; }

    // The first of `wanted` after `from` and before `to`, outside quotes counted from `from`.
    std::size_t next(std::size_t from, std::string_view wanted, std::size_t to) const {
        if (from + 1 >= to) return npos;
        const bool base = quoted(from + 1);
        for (std::size_t j = from + 1; j < to; ++j)
            if (counts(j) && wanted.find(line_[j]) != npos && quoted(j) == base) return j;
        return npos;
    }

    // Whether an odd number of quotes precede the byte; the parity is what a search compares.
    bool quoted(std::size_t j) const {
        return (std::lower_bound(quotes_.begin(), quotes_.end(), j) - quotes_.begin()) % 2 != 0;
    }

    void countQuotes() {
        for (auto j = line_.find('"'); j != npos; j = line_.find('"', j + 1))
            if (counts(j)) quotes_.push_back(j);
        for (auto j = line_.rfind(':'); j != npos && (lastColon_[0] == npos || lastColon_[1] == npos);
             j = j > 0 ? line_.rfind(':', j - 1) : npos) {
            if (!counts(j)) continue;
            auto& last = lastColon_[quoted(j)];
            if (last == npos) last = j;
        }
    }

    std::string_view line_;
    std::size_t nameEnd_ = npos;
    // Where the quotes that count lie, in order.
    std::vector<std::size_t> quotes_;
    std::size_t lastColon_[2] = {npos, npos};
};

// The parser reads parameters while the last separator was a semicolon: each up to the next
// semicolon or colon, but only while a colon lies ahead; it stops at one without a name (no
// "=" or an unclosed quoted value). A TZID that ends at a colon runs on to the last colon, or
// to a semicolon before that. Every search here goes on from where the last ended, so that a
// line costs time in proportion to its length.
ContentLine::Parameters ContentLine::parameters(std::size_t most) {
    Parameters out{0, nameEnd_ + 1};
    if (nameEnd_ == npos || line_[nameEnd_] == ':') return out;
    countQuotes();
    std::size_t end = nameEnd_ + 1;
    while (out.count <= most && line_[end - 1] != ':') {
        const std::size_t start = end;
        const std::size_t at = next(start, ";:", line_.size());
        if (at == npos) break;
        if (line_[at] == ';') {
            const std::size_t colon = start + 1 <= line_.size() ? lastColon_[quoted(start + 1)] : npos;
            if (colon == npos || colon <= start) break;
        }
        ++out.count;
        end = at + 1;
        std::size_t from = start, to = at;
        while (from < to && isWhite(line_[from])) ++from;
        while (to > from && isWhite(line_[to - 1])) --to;
        const std::size_t equals = next(from, "=", to);
        if (equals == npos) break;
        const std::size_t valueFrom = equals + 1;
        std::size_t valueSize = to - valueFrom;
        if (valueFrom < to && line_[valueFrom] == '"') {
            std::size_t close = npos;
            for (std::size_t j = valueFrom + 2; j < to && close == npos; ++j)
                if (counts(j) && line_[j] == '"') close = j;
            if (close == npos) break;
            valueSize = close - valueFrom - 1;
        }
        auto name = line_.substr(from, equals - from);
        // A long name or value is copied another way, which trims the name.
        if (name.size() >= kPiece || valueSize >= kPiece) name = rightTrimmed(name);
        if (line_[at] == ':' && equalsIgnoringCase(name, "TZID") && end < line_.size()) {
            std::size_t colon = lastColon_[quoted(end + 1)];
            if (colon != npos && colon <= end) colon = npos;
            if (colon != npos) {
                if (auto semicolon = next(end, ";", colon); semicolon != npos) colon = semicolon;
                if (colon + 1 < line_.size()) end = colon + 1;
            }
        }
    }
    out.valueAt = end;
    return out;
}

}  // namespace

Outline outline(std::string_view text) {
    Outline out;
    if (text.find('\0') != std::string_view::npos) return out;
    std::size_t lines = 0, level = 0;
    // A line may be nearly the whole text: room for it at once, not by doubling.
    LineReader reader(SIZE_MAX, lineEndsOf(text), text.size());
    auto onLine = [&](const LineReader::Line& line) {
        if (out.beyondBounds) return;
        ++lines;
        ContentLine content(line.kept);
        switch (content.name()) {
        case ContentLine::Name::begin: out.depth = std::max(out.depth, ++level); break;
        case ContentLine::Name::end:
            if (level > 0) --level;
            break;
        case ContentLine::Name::none: break;
        case ContentLine::Name::uid:
        case ContentLine::Name::other: {
            auto parameters = content.parameters(kMaxLineParameters);
            if (parameters.count > kMaxLineParameters) out.beyondBounds = true;
            // Outside every component the library drops a property.
            else if (content.name() == ContentLine::Name::uid && level > 0)
                if (auto uid = content.text(parameters.valueAt)) out.uids.push_back(std::move(*uid));
            break;
        }
        }
        if (lines > kMaxItemLines || out.depth > kMaxItemDepth) out.beyondBounds = true;
    };
    reader.feed(text, onLine);
    reader.finish(onLine);
    out.parseable = !out.beyondBounds;
    return out;
}

bool Outline::mayName(std::string_view uid) const { return std::find(uids.begin(), uids.end(), uid) != uids.end(); }

struct UidScan::Lines : LineReader {
    using LineReader::LineReader;
};

namespace {

// Takes each line of a UidScan: `may` once one may give the UID.
auto namingLines(std::string_view uid, bool& may) {
    return [uid, &may](const LineReader::Line& line) {
        if (may) return;
        ContentLine content(line.kept);
        if (!content.hasSeparator()) {
            // A name that goes on beyond the kept bytes may be UID and white space.
            auto name = rightTrimmed(line.kept);
            may = line.cut && name.size() <= 3 && equalsIgnoringCase(name, std::string_view("UID").substr(0, name.size()));
            return;
        }
        if (content.name() != ContentLine::Name::uid) return;
        // What lies beyond the kept bytes is unknown: the value may be the UID.
        if (line.cut) {
            may = true;
            return;
        }
        may = content.text(content.parameters(SIZE_MAX).valueAt) == uid;
    };
}

}  // namespace

UidScan::UidScan(std::string uid, LineEnds ends, std::size_t keep)
    : uid_(std::move(uid)), lines_(std::make_unique<Lines>(keep, ends)) {}
UidScan::~UidScan() = default;

void UidScan::feed(std::string_view piece) {
    if (may_ || nul_) return;
    // The library takes a NUL for the text's end; the store reads no such file.
    if (piece.find('\0') != std::string_view::npos) {
        nul_ = true;
        return;
    }
    lines_->feed(piece, namingLines(uid_, may_));
}

bool UidScan::mayName() {
    if (!may_ && !nul_) lines_->finish(namingLines(uid_, may_));
    return may_ && !nul_;
}

namespace {

std::string_view uidOf(icalcomponent* component) {
    const char* uid = icalcomponent_get_uid(component);
    return uid ? std::string_view(uid) : std::string_view();
}

// Where a component inside the VCALENDAR lies in the text, split into content lines as the
// library splits it: from the start of its BEGIN line to the end of its END line, and the end of
// its last line of its own (not of a component inside it), where a property of its own goes.
struct Span {
    std::size_t begin = 0, end = 0, properties = 0;
};

// What a content line is to the components: BEGIN and END in every form the library takes (any
// case, blanks around the name, parameters), or anything else.
enum class Boundary { none, begin, end };

Boundary boundaryOf(std::string_view line) {
    auto separator = line.find_first_of(":;");
    if (separator == std::string_view::npos) return Boundary::none;
    auto name = line.substr(0, separator);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    auto is = [&](std::string_view upper) {
        return name.size() == upper.size() && std::equal(name.begin(), name.end(), upper.begin(), [](char a, char b) {
                   return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
               });
    };
    return is("BEGIN") ? Boundary::begin : is("END") ? Boundary::end : Boundary::none;
}

// Every component inside the VCALENDAR, in the order of the text; none when the text's BEGIN and
// END lines do not pair up.
std::optional<std::vector<Span>> spansOf(std::string_view text) {
    // Lines end at line feeds; once no line feed is left, at carriage returns.
    const auto lastFeed = text.rfind('\n');
    auto lineEnd = [&](std::size_t from) {
        auto at = lastFeed != std::string_view::npos && from <= lastFeed ? text.find('\n', from) : text.find('\r', from);
        return at == std::string_view::npos ? text.size() : at + 1;
    };
    // The first bytes of the unfolded line are enough for its name.
    constexpr std::size_t kHead = 64;
    auto addHead = [&](std::string& head, std::size_t from, std::size_t to) {
        auto physical = text.substr(from, to - from);
        while (!physical.empty() && (physical.back() == '\n' || physical.back() == '\r')) physical.remove_suffix(1);
        head.append(physical.substr(0, kHead - std::min(kHead, head.size())));
    };
    std::vector<Span> spans;
    std::size_t depth = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        std::string head;
        at = lineEnd(start);
        addHead(head, start, at);
        // A line that begins with a blank goes on the one before.
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            auto next = lineEnd(at);
            addHead(head, at + 1, next);
            at = next;
        }
        // A byte order mark is no part of the first line's name.
        if (start == 0 && head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
        switch (boundaryOf(head)) {
        case Boundary::begin:
            if (++depth == 2) spans.push_back({start, 0, at});
            break;
        case Boundary::end:
            if (depth == 0) return std::nullopt;
            if (depth-- == 2) spans.back().end = at;
            break;
        case Boundary::none:
            if (depth == 2) spans.back().properties = at;
        }
    }
    if (depth != 0) return std::nullopt;
    return spans;
}

// The property as a content line that ends as the text's line before `at` ends.
std::string lineOf(icalproperty* property, std::string_view text, std::size_t at) {
    std::string_view ending = "\r\n";
    if (at > 0 && text[at - 1] == '\r') ending = "\r";
    else if (at > 1 && text[at - 1] == '\n' && text[at - 2] != '\r') ending = "\n";
    char* written = icalproperty_as_ical_string_r(property);
    std::string_view line(written ? written : "");
    std::string out;
    for (std::size_t from = 0; from < line.size();) {
        auto crlf = line.find("\r\n", from);
        out.append(line.substr(from, crlf == std::string_view::npos ? std::string_view::npos : crlf - from));
        if (crlf == std::string_view::npos) break;
        out.append(ending);
        from = crlf + 2;
    }
    icalmemory_free_buffer(written);
    return out;
}

// A change of the text: the bytes from `begin` to `end` replaced by `with`.
struct Edit {
    std::size_t begin = 0, end = 0;
    std::string with;
};

std::vector<icalcomponent*> childrenOf(icalcomponent* root) {
    std::vector<icalcomponent*> out;
    for (auto* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT))
        out.push_back(c);
    return out;
}

// The text with the edits that `editsOf` makes from the spans of its components. Empty when the
// text's components are not the library's `children`, one for one: then no text of ours is
// known to keep the rest as the library read it.
template <class EditsOf>
std::string edited(const std::string& text, const std::vector<icalcomponent*>& children, EditsOf&& editsOf) {
    auto spans = spansOf(text);
    if (!spans || spans->size() != children.size()) return {};
    std::vector<Edit> edits = editsOf(*spans);
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    std::string out = text;
    for (const auto& edit : edits) out.replace(edit.begin, edit.end - edit.begin, edit.with);
    return out;
}

}  // namespace

void Document::Free::operator()(icalcomponent_impl* component) const { icalcomponent_free(component); }

std::optional<Document> Document::parse(std::string_view text, std::optional<std::string_view> uid) {
    if (!outline(text).parseable) return std::nullopt;
    Owned root = parseText(text);
    if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return std::nullopt;
    // The item itself, not one of its changed occurrences (those carry a RECURRENCE-ID).
    icalcomponent* item = nullptr;
    for (auto kind : {ICAL_VEVENT_COMPONENT, ICAL_VTODO_COMPONENT}) {
        for (auto* c = icalcomponent_get_first_component(root.get(), kind); c && !item;
             c = icalcomponent_get_next_component(root.get(), kind))
            if (!icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) &&
                (uid ? uidOf(c) == *uid : !uidOf(c).empty()))
                item = c;
        if (item) break;
    }
    if (!item) return std::nullopt;
    std::string id(uidOf(item));
    return Document(root.release(), item, std::move(id), text);
}

EntityType Document::kind() const {
    return icalcomponent_isa(item_) == ICAL_VTODO_COMPONENT ? EntityType::reminder : EntityType::event;
}

std::optional<Event> Document::event() const {
    if (kind() != EntityType::event) return std::nullopt;
    auto* root = root_.get();
    auto* startProperty = icalcomponent_get_first_property(item_, ICAL_DTSTART_PROPERTY);
    if (!startProperty) return std::nullopt;
    Event event;
    event.identifier = uid_;
    event.title = textOf(item_, ICAL_SUMMARY_PROPERTY).value_or("");
    event.notes = textOf(item_, ICAL_DESCRIPTION_PROPERTY);
    event.location = textOf(item_, ICAL_LOCATION_PROPERTY);

    auto start = icalproperty_get_dtstart(startProperty);
    auto* zone = zoneOf(root, startProperty, start);
    auto startInstant = instantOf(start, zone);
    if (!startInstant) return std::nullopt;
    event.start = *startInstant;
    event.allDay = start.is_date;
    if (!start.is_date && zone) {
        if (zone == utc()) {
            event.timeZone = Zone{std::nullopt, 0};
        } else {
            const char* location = icaltimezone_get_location(zone);
            const char* tzid = icaltimezone_get_tzid(zone);
            std::string identifier = location && *location ? location : tzid ? tzid : "";
            // A zone that only the file defines is a fixed offset when it has one offset; else it
            // keeps its instants, read as UTC.
            if (zones::isKnown(identifier))
                event.timeZone = Zone{identifier, 0};
            else
                event.timeZone = Zone{std::nullopt, fixedOffsetOf(zone).value_or(0)};
        }
    }

    // DTEND, else DTSTART and DURATION; without either the event lasts its one day, or no time.
    auto end = icalcomponent_get_dtend(item_);
    auto* endProperty = icalcomponent_get_first_property(item_, ICAL_DTEND_PROPERTY);
    if (start.is_date) {
        auto exclusiveEnd = !icaltime_is_null_time(end) && end.is_date ? end : dayAfter(start);
        auto endStart = zones::startOfDay(exclusiveEnd.year, exclusiveEnd.month, exclusiveEnd.day, zones::defaultZone());
        event.end = endStart ? *endStart - seconds(1) : event.start;
        // An end not after the start (a broken file) still gives the whole first day.
        if (event.end < event.start) {
            auto next = dayAfter(start);
            if (auto nextStart = zones::startOfDay(next.year, next.month, next.day, zones::defaultZone()))
                event.end = *nextStart - seconds(1);
        }
    } else if (!icaltime_is_null_time(end)) {
        auto* endZone = endProperty ? zoneOf(root, endProperty, end) : zone;
        event.end = instantOf(end, endZone).value_or(event.start);
    } else {
        event.end = event.start;
    }

    if (auto* ruleProperty = icalcomponent_get_first_property(item_, ICAL_RRULE_PROPERTY))
        event.rule = ruleFrom(ruleProperty, zone);
    return event;
}

std::optional<Reminder> Document::reminder() const {
    if (kind() != EntityType::reminder) return std::nullopt;
    Reminder reminder;
    reminder.identifier = uid_;
    reminder.title = textOf(item_, ICAL_SUMMARY_PROPERTY).value_or("");
    reminder.notes = textOf(item_, ICAL_DESCRIPTION_PROPERTY);
    if (auto* property = icalcomponent_get_first_property(item_, ICAL_DUE_PROPERTY)) {
        auto due = icalproperty_get_due(property);
        if (due.is_date) {
            reminder.due = DateComponents{due.year, due.month, due.day, std::nullopt, std::nullopt, std::nullopt};
        } else if (!icaltime_is_null_time(due)) {
            auto local = localOf(due);
            // A due time with a zone (written elsewhere) is read as the default zone's wall time.
            if (auto* zone = zoneOf(root_.get(), property, due))
                local = zones::localTime(fromSeconds(icaltime_as_timet_with_zone(due, zone)), zones::defaultZone());
            reminder.due = DateComponents{local.year, local.month, local.day, local.hour, local.minute, local.second};
        }
    }
    return reminder;
}

bool Document::repeats() const { return icalcomponent_get_first_property(item_, ICAL_RRULE_PROPERTY) != nullptr; }

Removal Document::removeItem() {
    auto* root = root_.get();
    const auto kind = icalcomponent_isa(item_);
    item_ = nullptr;
    const auto children = childrenOf(root);
    std::vector<std::size_t> ours;
    bool othersLeft = false;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (icalcomponent_isa(children[i]) == kind && uidOf(children[i]) == uid_) ours.push_back(i);
        else if (icalcomponent_isa(children[i]) != ICAL_VTIMEZONE_COMPONENT) othersLeft = true;
    }
    if (!othersLeft) return {};
    Removal out;
    out.text = edited(source_, children, [&](const std::vector<Span>& spans) {
        std::vector<Edit> edits;
        for (auto i : ours) edits.push_back({spans[i].begin, spans[i].end, {}});
        return edits;
    });
    for (auto i : ours) {
        icalcomponent_remove_component(root, children[i]);
        icalcomponent_free(children[i]);
    }
    out.expected = serialise(root);
    return out;
}

Removal Document::removeFirstOccurrence() {
    auto* root = root_.get();
    if (!repeats()) return removeItem();
    auto occurrence = firstOpenOccurrence(root, item_);
    if (!occurrence) return removeItem();
    auto* startProperty = icalcomponent_get_first_property(item_, ICAL_DTSTART_PROPERTY);
    auto* exclusion = icalproperty_new_exdate(*occurrence);
    // Same form as DTSTART: a day, UTC, floating, or the wall time of DTSTART's zone.
    if (const char* tzid = tzidOf(startProperty); tzid && !icaltime_is_utc(*occurrence))
        icalproperty_set_parameter(exclusion, icalparameter_new_tzid(tzid));
    icalcomponent_add_property(item_, exclusion);
    if (!firstOpenOccurrence(root, item_)) return removeItem();

    // The components that changed this occurrence go with it, or readers show it still.
    const auto moment = momentOf(*occurrence, zoneOf(root, startProperty, icalproperty_get_dtstart(startProperty)));
    const auto kind = icalcomponent_isa(item_);
    auto changes = [&](icalcomponent* c) {
        if (icalcomponent_isa(c) != kind || uidOf(c) != uid_) return false;
        auto* property = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
        if (!property) return false;
        auto value = icalproperty_get_recurrenceid(property);
        return !icaltime_is_null_time(value) && momentOf(value, zoneOf(root, property, value)) == moment;
    };
    const auto children = childrenOf(root);
    Removal out;
    out.text = edited(source_, children, [&](const std::vector<Span>& spans) {
        std::vector<Edit> edits;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const auto& span = spans[i];
            if (children[i] == item_)
                edits.push_back({span.properties, span.properties, lineOf(exclusion, source_, span.properties)});
            else if (changes(children[i]))
                edits.push_back({span.begin, span.end, {}});
        }
        return edits;
    });
    for (auto* c : children) {
        if (!changes(c)) continue;
        icalcomponent_remove_component(root, c);
        icalcomponent_free(c);
    }
    item_ = nullptr;
    out.expected = serialise(root);
    return out;
}

bool readsAs(std::string_view text, const std::string& expected) {
    auto document = Document::parse(text);
    return document && document->text() == expected;
}

std::string Document::text() const { return serialise(root_.get()); }

std::string writeEvent(const Event& event, const std::string& uid) {
    if (event.end < event.start) unwritable("event, which ends before it starts,");
    requireText(event.title, "title");
    if (event.notes) requireText(*event.notes, "notes");
    if (event.location) requireText(*event.location, "location");
    auto form = formOf(event);
    auto root = newCalendar();
    auto* item = newItem(root.get(), ICAL_VEVENT_COMPONENT, uid);
    icalcomponent_add_property(item, icalproperty_new_summary(event.title.c_str()));
    if (event.notes) icalcomponent_add_property(item, icalproperty_new_description(event.notes->c_str()));
    if (event.location) icalcomponent_add_property(item, icalproperty_new_location(event.location->c_str()));

    addTime(item, icalproperty_new_dtstart(valueOf(event.start, form)), form);
    if (form.kind == TimeForm::day) {
        // The file's end is exclusive: the day after the last, where the event ends at 23:59:59.
        auto last = valueOf(event.end, form);
        auto first = valueOf(event.start, form);
        auto end = dayAfter(icaltime_compare(last, first) < 0 ? first : last);
        icalcomponent_add_property(item, icalproperty_new_dtend(end));
    } else {
        addTime(item, icalproperty_new_dtend(valueOf(event.end, form)), form);
    }
    if (event.rule) icalcomponent_add_property(item, icalproperty_new_rrule(ruleOf(*event.rule, form)));

    if (form.kind == TimeForm::zoned) {
        Owned zone(icalcomponent_new_clone(icaltimezone_get_component(form.zone)));
        // Named as the events name it, by the database identifier.
        if (auto* tzid = icalcomponent_get_first_property(zone.get(), ICAL_TZID_PROPERTY))
            icalproperty_set_tzid(tzid, form.identifier.c_str());
        coverFrom(zone.get(), event.start);
        icalcomponent_add_component(root.get(), zone.release());
    }
    return serialise(root.get());
}

std::string writeReminder(const Reminder& reminder, const std::string& uid) {
    requireText(reminder.title, "title");
    if (reminder.notes) requireText(*reminder.notes, "notes");
    auto root = newCalendar();
    auto* item = newItem(root.get(), ICAL_VTODO_COMPONENT, uid);
    icalcomponent_add_property(item, icalproperty_new_summary(reminder.title.c_str()));
    if (reminder.notes) icalcomponent_add_property(item, icalproperty_new_description(reminder.notes->c_str()));
    if (const auto& due = reminder.due) {
        if (!zones::startOfDay(due->year, due->month, due->day, Zone{std::nullopt, 0})) unwritable("due date");
        if (due->hour) {
            zones::LocalTime local{due->year, due->month, due->day, *due->hour, due->minute.value_or(0), due->second.value_or(0)};
            if (local.hour < 0 || local.hour > 23 || local.minute < 0 || local.minute > 59 || local.second < 0 ||
                local.second > 60)
                unwritable("due date");
            icalcomponent_add_property(item, icalproperty_new_due(floatingValue(local)));
        } else {
            icalcomponent_add_property(item, icalproperty_new_due(dateValue(due->year, due->month, due->day)));
        }
    }
    return serialise(root.get());
}

}  // namespace kivo::platform::calendar::ical
