// A calendar file's item as libical reads it: the event or the reminder.

#include "platform/calendar/ICalendar.h"

#include "platform/calendar/IcalZones.h"

#include <algorithm>

namespace kivo::platform::calendar::ical {
using namespace detail;

namespace {

// Only the first property of the kind is read. A property with no text gives an empty string and
// an absent one gives none, so "no notes" differs from "empty notes".
std::optional<std::string> textOf(icalcomponent* item, icalproperty_kind kind) {
    auto* property = icalcomponent_get_first_property(item, kind);
    if (!property) return std::nullopt;
    const char* text = icalvalue_get_text(icalproperty_get_value(property));
    return std::string(text ? text : "");
}

// Returns none for a frequency it cannot map, so the event carries no rule rather than a wrong
// one.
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
    // An interval below 1 is read as 1, every period.
    rule.interval = std::max<int>(in.interval, 1);
    // Each by-array ends at its first ICAL_RECURRENCE_ARRAY_MAX entry or at its size. A BYDAY
    // entry packs a weekday and a position, which are split apart here.
    for (int i = 0; i < ICAL_BY_DAY_SIZE && in.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        rule.daysOfWeek.push_back({static_cast<int>(icalrecurrencetype_day_day_of_week(in.by_day[i])),
                                   icalrecurrencetype_day_position(in.by_day[i])});
    for (int i = 0; i < ICAL_BY_MONTHDAY_SIZE && in.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        rule.daysOfMonth.push_back(in.by_month_day[i]);
    for (int i = 0; i < ICAL_BY_MONTH_SIZE && in.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        rule.monthsOfYear.push_back(in.by_month[i]);
    // A positive COUNT is taken before UNTIL; with neither, the rule stays open-ended.
    if (in.count > 0) {
        rule.occurrenceCount = in.count;
    } else if (!icaltime_is_null_time(in.until)) {
        if (in.until.is_date) {
            // The rule's last day ends at 23:59:59.
            auto next = dayAfter(in.until);
            if (auto start = zones::startOfDay(next.year, next.month, next.day, zones::defaultZone()))
                rule.endDate = *start - seconds(1);
        } else {
            // A UTC UNTIL is read in UTC, otherwise in the start's zone; a null zone makes
            // instantOf read it as the default zone's wall time.
            rule.endDate = instantOf(in.until, icaltime_is_utc(in.until) ? utc() : startZone);
        }
    }
    return rule;
}

}  // namespace

void Document::Free::operator()(icalcomponent_impl* component) const { icalcomponent_free(component); }

std::optional<Document> Document::parse(std::string_view text, std::optional<std::string_view> uid) {
    // The cheap outline pass runs first, so a text beyond its bounds never reaches the parser.
    if (!outline(text).parseable) return std::nullopt;
    Owned root = parseText(text);
    if (!root) return std::nullopt;
    // The item itself, not one of its changed occurrences (those carry a RECURRENCE-ID), in a
    // VCALENDAR, in one of several, or on its own.
    icalcomponent* item = nullptr;
    const auto placed = placedIn(root.get());
    // All placed components are searched for a VEVENT before any VTODO, so a file holding both
    // yields its event.
    for (auto kind : {ICAL_VEVENT_COMPONENT, ICAL_VTODO_COMPONENT}) {
        // The !item test keeps the first match. Without a UID, only components with a non-empty
        // UID qualify.
        for (auto* c : placed)
            if (!item && icalcomponent_isa(c) == kind && !icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) &&
                (uid ? uidOf(c) == *uid : !uidOf(c).empty()))
                item = c;
        if (item) break;
    }
    if (!item) return std::nullopt;
    // uidOf's view points into the tree, so the UID is copied into a string the Document owns.
    std::string id(uidOf(item));
    // The tree's ownership passes to the Document, and item stays a pointer into it.
    return Document(root.release(), item, std::move(id), text);
}

EntityType Document::kind() const {
    return icalcomponent_isa(item_) == ICAL_VTODO_COMPONENT ? EntityType::reminder : EntityType::event;
}

std::optional<Event> Document::event() const {
    if (kind() != EntityType::event) return std::nullopt;
    // The component holding the item, or the item itself, is where its TZIDs' VTIMEZONEs are
    // looked up.
    auto* scope = scopeOf(item_);
    auto* startProperty = icalcomponent_get_first_property(item_, ICAL_DTSTART_PROPERTY);
    // An event without DTSTART is not read at all.
    if (!startProperty) return std::nullopt;
    Event event;
    event.identifier = uid_;
    event.title = textOf(item_, ICAL_SUMMARY_PROPERTY).value_or("");
    event.notes = textOf(item_, ICAL_DESCRIPTION_PROPERTY);
    event.location = textOf(item_, ICAL_LOCATION_PROPERTY);

    auto start = icalproperty_get_dtstart(startProperty);
    // Null for a floating time or a date, and for a TZID found neither in the file nor among the
    // builtin zones.
    auto* zone = zoneOf(scope, startProperty, start);
    auto startInstant = instantOf(start, zone);
    if (!startInstant) return std::nullopt;
    event.start = *startInstant;
    // A DATE value, with no time, makes an all-day event.
    event.allDay = start.is_date;
    if (!start.is_date && zone) {
        if (zone == utc()) {
            event.timeZone = Zone{std::nullopt, 0};
        } else {
            const char* location = icaltimezone_get_location(zone);
            const char* tzid = icaltimezone_get_tzid(zone);
            // The zone's location, else its TZID, else an empty name is tried against the known
            // zones.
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
        // An all-day end is exclusive. DTSTART 2024-03-01 with DTEND 2024-03-03 ends at 23:59:59
        // on 2024-03-02 in the default zone. A DTEND that is not a date falls back to the day
        // after the start.
        auto exclusiveEnd = !icaltime_is_null_time(end) && end.is_date ? end : dayAfter(start);
        auto endStart = zones::startOfDay(exclusiveEnd.year, exclusiveEnd.month, exclusiveEnd.day, zones::defaultZone());
        // If that day's start cannot be found, the end collapses to the start.
        event.end = endStart ? *endStart - seconds(1) : event.start;
        // An end not after the start (a broken file) still gives the whole first day.
        if (event.end < event.start) {
            auto next = dayAfter(start);
            if (auto nextStart = zones::startOfDay(next.year, next.month, next.day, zones::defaultZone()))
                event.end = *nextStart - seconds(1);
        }
    } else if (!icaltime_is_null_time(end)) {
        // DTEND's own TZID applies when the property exists; an end derived from DURATION has none
        // and takes the start's zone.
        auto* endZone = endProperty ? zoneOf(scope, endProperty, end) : zone;
        event.end = instantOf(end, endZone).value_or(event.start);
    } else {
        event.end = event.start;
    }

    // Only the first RRULE becomes the rule; RDATEs are not read into it.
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
        // A date-only DUE leaves the time fields empty.
        if (due.is_date) {
            reminder.due = DateComponents{due.year, due.month, due.day, std::nullopt, std::nullopt, std::nullopt};
        } else if (!icaltime_is_null_time(due)) {
            // A floating due time keeps its own wall time.
            auto local = localOf(due);
            // A due time with a zone (written elsewhere) is read as the default zone's wall time.
            if (auto* zone = zoneOf(scopeOf(item_), property, due))
                local = zones::localTime(fromSeconds(icaltime_as_timet_with_zone(due, zone)), zones::defaultZone());
            reminder.due = DateComponents{local.year, local.month, local.day, local.hour, local.minute, local.second};
        }
    }
    return reminder;
}

bool Document::repeats() const {
    return icalcomponent_get_first_property(item_, ICAL_RRULE_PROPERTY) ||
           icalcomponent_get_first_property(item_, ICAL_RDATE_PROPERTY);
}

// When the library gathered several top components under a root of its own, each is written as a
// file of one.
std::string Document::text() const { return serialiseAll(root_.get()); }

}  // namespace kivo::platform::calendar::ical
