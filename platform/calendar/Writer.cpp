// The files of the items the library saves: an event's times, zone and rule as every reader takes
// them, and a reminder's due date.

#include "platform/calendar/ICalendar.h"

#include "platform/calendar/IcalZones.h"
#include "platform/calendar/StoreErrors.h"
#include "platform/core/PlatformError.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace kivo::platform::calendar::ical {
using namespace detail;

namespace {

// How a DTSTART-like value is written: a wall time of a zone that the file's VTIMEZONE defines,
// UTC, a floating wall time in the default zone, or a day.
struct TimeForm {
    enum Kind { day, floating, utcTime, zoned } kind = utcTime;
    icaltimezone* zone = nullptr;
    std::string identifier;  // the TZID
    OwnedZone own;           // `zone`, when libical's database does not have it
    Zone clock;              // the zone whose wall time is written
};

// A rule repeats on the wall clock of DTSTART's zone, so every zone is written as one: libical's
// own for the zones it knows, ICU's rules for those it does not, and a zone of one offset for a
// fixed offset. Only UTC is written as UTC times.
TimeForm zonedForm(const Zone& zone, Instant start) {
    TimeForm form;
    form.clock = zone;
    if (zone.identifier) {
        if (auto* known = databaseZone(*zone.identifier)) {
            if (known == utc()) return form;
            form.zone = known;
        } else if (auto text = zones::vtimezone(*zone.identifier, start)) {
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

// A wall time that the zone's clock reads twice (the hour it repeats when it goes back) is read
// at the first instant by some programs and at the second by others. A start there is written in
// the offset in force at it, a fixed one, with the rule repeating on that clock; an end there
// alone, as UTC.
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
    if (auto offset = repeatedOffset(event.start, *event.timeZone))
        return zonedForm(Zone{std::nullopt, *offset}, event.start);
    return zonedForm(*event.timeZone, event.start);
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

}  // namespace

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
    } else if (form.kind == TimeForm::zoned && repeatedOffset(event.end, form.clock)) {
        icalcomponent_add_property(item, icalproperty_new_dtend(valueOf(event.end, TimeForm{})));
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
