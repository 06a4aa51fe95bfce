/*
 * Turns the host's calendar instruction, a JSON object, into a PreparedCalendarEvent and applies
 * it to an event of the calendar store. `decode` first rejects unknown keys as unsupported, then
 * reads each field strictly, so a wrong type or a missing required field is invalid, and only at
 * the end refuses a version other than 1 as unsupported. `apply` checks the text, zone, times and
 * recurrence completely before it writes anything, works on a copy and assigns the copy last. A
 * refused instruction therefore leaves the event as it was. Every refusal is an InstructionError
 * whose case picks its text for the user.
 */
#include "Features/PreparedCalendarEvent.h"

#include "platform/calendar/DateText.h"
#include "platform/calendar/Zones.h"
#include "platform/core/Json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

namespace kivo::features {
namespace {

namespace cal = platform::calendar;
namespace json = boost::json;
using Error = PreparedCalendarEvent::InstructionError;

// The keys allowed at each level; any other key makes decode throw unsupported.
constexpr std::array<std::string_view, 12> kTopKeys = {"version", "summary", "description", "location",
                                                        "calendarId", "calendarName", "kind", "start",
                                                        "end", "timeZone", "utcOffsetSeconds", "recurrence"};
constexpr std::array<std::string_view, 7> kRecurrenceKeys = {"frequency", "interval", "weekdays", "monthDays",
                                                             "months", "count", "until"};
constexpr std::array<std::string_view, 2> kWeekdayKeys = {"day", "ordinal"};

template <std::size_t N>
void requireKnownKeys(const json::object& object, const std::array<std::string_view, N>& allowed) {
    // With {"summary":"x","color":1}, "color" throws unsupported even though every known value is
    // fine.
    for (const auto& member : object)
        if (std::find(allowed.begin(), allowed.end(), std::string_view(member.key())) == allowed.end())
            throw Error::unsupported();
}

// Strict typed reading: whatever the record cannot hold is invalid; a null optional is absent.
const json::value* member(const json::object& object, std::string_view key) {
    // A null value counts as absent: an optional field becomes nullopt and a required one throws
    // invalid.
    auto it = object.find(key);
    if (it == object.end() || it->value().is_null()) return nullptr;
    return &it->value();
}

const json::value& required(const json::object& object, std::string_view key) {
    if (auto* value = member(object, key)) return *value;
    throw Error::invalid();
}

// Text that a JSON writer can write back: valid UTF-8 only.
std::string text(const json::value& value) {
    if (!value.is_string() || !platform::json::isValidUtf8(value.get_string())) throw Error::invalid();
    return std::string(value.get_string());
}

// A JSON number with an exact 64-bit integer value (2.0 counts, 2.5 and "2" do not).
std::int64_t integer(const json::value& value) {
    // A uint64 above INT64_MAX is invalid; 3.0 gives 3, while 1e19, NaN and infinities are
    // invalid.
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        if (value.get_uint64() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) throw Error::invalid();
        return std::int64_t(value.get_uint64());
    }
    if (value.is_double()) {
        const double d = value.get_double();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return std::int64_t(d);
    }
    throw Error::invalid();
}

std::optional<std::string> optionalText(const json::object& object, std::string_view key) {
    if (auto* value = member(object, key)) return text(*value);
    return std::nullopt;
}

std::optional<std::int64_t> optionalInteger(const json::object& object, std::string_view key) {
    if (auto* value = member(object, key)) return integer(*value);
    return std::nullopt;
}

const json::array& array(const json::value& value) {
    if (!value.is_array()) throw Error::invalid();
    return value.get_array();
}

std::vector<std::int64_t> integers(const json::value& value) {
    std::vector<std::int64_t> out;
    for (const auto& element : array(value)) out.push_back(integer(element));
    return out;
}

PreparedCalendarEvent::Recurrence decodeRecurrence(const json::object& object) {
    PreparedCalendarEvent::Recurrence recurrence;
    // Every field but count and until is required. Empty arrays pass, and the ranges of the values
    // are judged later, in makeRule.
    const auto frequency = text(required(object, "frequency"));
    if (frequency == "daily") recurrence.frequency = PreparedCalendarEvent::Frequency::daily;
    else if (frequency == "weekly") recurrence.frequency = PreparedCalendarEvent::Frequency::weekly;
    else if (frequency == "monthly") recurrence.frequency = PreparedCalendarEvent::Frequency::monthly;
    else if (frequency == "yearly") recurrence.frequency = PreparedCalendarEvent::Frequency::yearly;
    else throw Error::invalid();
    recurrence.interval = integer(required(object, "interval"));
    for (const auto& element : array(required(object, "weekdays"))) {
        // Each weekday must be an object with integer "day" and "ordinal"; a bare number such as 1
        // is invalid.
        if (!element.is_object()) throw Error::invalid();
        const auto& weekday = element.get_object();
        recurrence.weekdays.push_back({integer(required(weekday, "day")), integer(required(weekday, "ordinal"))});
    }
    recurrence.monthDays = integers(required(object, "monthDays"));
    recurrence.months = integers(required(object, "months"));
    recurrence.count = optionalInteger(object, "count");
    recurrence.until = optionalText(object, "until");
    return recurrence;
}

// Days are read in `zone`: the first instant of the day, also when the day has no midnight.
cal::Instant dayStart(const std::string& day, const cal::Zone& zone) {
    // The text must parse as a day and the day must have a start in `zone`, or the instruction is
    // invalid.
    auto parsed = cal::parseDay(day);
    if (!parsed) throw Error::invalid();
    auto start = cal::zones::startOfDay(parsed->year, parsed->month, parsed->day, zone);
    if (!start) throw Error::invalid();
    return *start;
}

cal::Instant instant(const std::string& text) {
    auto parsed = cal::parseInstant(text);
    if (!parsed) throw Error::invalid();
    return *parsed;
}

// The store's rule holds its count as an int.
int storeInt(std::int64_t value) {
    // Only the upper bound is checked; makeRule has already refused a count below 1.
    if (value > std::numeric_limits<int>::max()) throw Error::invalid();
    return int(value);
}

cal::RecurrenceRule makeRule(const PreparedCalendarEvent::Recurrence& recurrence, PreparedCalendarEvent::Kind kind,
                             const cal::Zone& zone) {
    cal::RecurrenceRule rule;
    // The store's bound, judged here so that the refusal is the instruction's own.
    if (recurrence.interval < 1 || recurrence.interval > cal::kMaxRuleInterval) throw Error::invalid();
    rule.interval = int(recurrence.interval);
    // A count must be at least 1 and cannot come with an until: count 5 together with until throws
    // invalid.
    if (recurrence.count && (*recurrence.count < 1 || recurrence.until)) throw Error::invalid();
    for (auto day : recurrence.monthDays) {
        // Month days lie in -31..31 without 0, months in 1..12, weekdays in 1..7 with ordinals in
        // -5..5 (0 allowed).
        if (day < -31 || day > 31 || day == 0) throw Error::invalid();
        rule.daysOfMonth.push_back(int(day));
    }
    for (auto month : recurrence.months) {
        if (month < 1 || month > 12) throw Error::invalid();
        rule.monthsOfYear.push_back(int(month));
    }
    for (const auto& weekday : recurrence.weekdays) {
        if (weekday.day < 1 || weekday.day > 7 || weekday.ordinal < -5 || weekday.ordinal > 5) throw Error::invalid();
        rule.daysOfWeek.push_back({int(weekday.day), int(weekday.ordinal)});
    }
    // Count and until are exclusive, as checked above, so at most one of the two ends the rule.
    if (recurrence.count) {
        rule.occurrenceCount = storeInt(*recurrence.count);
    } else if (recurrence.until) {
        if (kind == PreparedCalendarEvent::Kind::allDay) {
            // 23:59:59 on the last day: one second before the next day begins.
            auto last = cal::parseDay(*recurrence.until);
            // The first startOfDay checks that the until day itself exists in the zone; the end is
            // then one second before the following day begins there.
            if (!last || !cal::zones::startOfDay(last->year, last->month, last->day, zone)) throw Error::invalid();
            auto next = cal::zones::nextDay({last->year, last->month, last->day});
            auto nextStart = cal::zones::startOfDay(next.year, next.month, next.day, zone);
            if (!nextStart) throw Error::invalid();
            rule.endDate = *nextStart - std::chrono::seconds(1);
        } else {
            // A timed rule's until is read as an instant and used as it is.
            rule.endDate = instant(*recurrence.until);
        }
    }
    // Mapped by the underlying integer, so both frequency enums must give daily, weekly, monthly
    // and yearly the same values.
    rule.frequency = cal::Frequency(int(recurrence.frequency));
    return rule;
}

}  // namespace

PreparedCalendarEvent::InstructionError::InstructionError(Case kind, std::optional<std::string> name)
    : case_(kind), name_(std::move(name)) {
    // calendarUnavailable names the calendar when its name is non-empty and otherwise says "The
    // selected calendar".
    switch (case_) {
    case Case::calendarUnavailable:
        description_ = name_ && !name_->empty() ? "The calendar \u201C" + *name_ + "\u201D" : "The selected calendar";
        description_ += " isn\u2019t available on this device. Enable its account in Apple Calendar or choose another "
                        "calendar, then try again. Nothing was created.";
        break;
    case Case::unsupported:
        description_ = "This calendar instruction is not supported. Update Kivo and send again.";
        break;
    case Case::invalid:
        description_ = "The prepared calendar event could not be preserved. Nothing was created.";
        break;
    }
}

PreparedCalendarEvent::InstructionError PreparedCalendarEvent::InstructionError::calendarUnavailable(
    std::optional<std::string> name) {
    return InstructionError(Case::calendarUnavailable, std::move(name));
}
PreparedCalendarEvent::InstructionError PreparedCalendarEvent::InstructionError::unsupported() {
    return InstructionError(Case::unsupported, std::nullopt);
}
PreparedCalendarEvent::InstructionError PreparedCalendarEvent::InstructionError::invalid() {
    return InstructionError(Case::invalid, std::nullopt);
}

PreparedCalendarEvent PreparedCalendarEvent::decode(const boost::json::object& instruction) {
    // Keys this build does not know come first, before any value is judged.
    requireKnownKeys(instruction, kTopKeys);
    const auto* recurrenceValue = instruction.if_contains("recurrence");
    // Unknown keys are looked for only in nested parts of the right shape. A recurrence that is
    // not an object, or weekdays holding a non-object, pass here and fail later as invalid rather
    // than unsupported.
    if (recurrenceValue && recurrenceValue->is_object()) {
        const auto& recurrence = recurrenceValue->get_object();
        requireKnownKeys(recurrence, kRecurrenceKeys);
        const auto* weekdays = recurrence.if_contains("weekdays");
        if (weekdays && weekdays->is_array()) {
            const auto& list = weekdays->get_array();
            if (std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_object(); }))
                for (const auto& weekday : list) requireKnownKeys(weekday.get_object(), kWeekdayKeys);
        }
    }

    // Fields are read in order, and the first one that fails throws.
    PreparedCalendarEvent event;
    event.version = integer(required(instruction, "version"));
    event.summary = text(required(instruction, "summary"));
    event.description = optionalText(instruction, "description");
    event.location = optionalText(instruction, "location");
    event.calendarId = optionalText(instruction, "calendarId");
    event.calendarName = optionalText(instruction, "calendarName");
    const auto kind = text(required(instruction, "kind"));
    if (kind == "all-day") event.kind = Kind::allDay;
    else if (kind == "timed") event.kind = Kind::timed;
    else throw InstructionError::invalid();
    event.start = text(required(instruction, "start"));
    event.end = text(required(instruction, "end"));
    event.timeZone = optionalText(instruction, "timeZone");
    event.utcOffsetSeconds = optionalInteger(instruction, "utcOffsetSeconds");
    if (auto* recurrence = member(instruction, "recurrence")) {
        if (!recurrence->is_object()) throw InstructionError::invalid();
        event.recurrence = decodeRecurrence(recurrence->get_object());
    }

    // Checked after the whole decode, so a version-2 instruction with a malformed field reports
    // invalid, not unsupported; the version must still be an integer.
    if (event.version != 1) throw InstructionError::unsupported();
    return event;
}

void PreparedCalendarEvent::apply(cal::Event& event) const {
    // Checked again because apply may be called on a value that did not come from decode; an empty
    // summary is invalid.
    if (version != 1 || summary.empty()) throw InstructionError::invalid();
    // Text the store cannot carry whole is refused rather than cut.
    if (!cal::canHoldText(summary) || (description && !cal::canHoldText(*description)) ||
        (location && !cal::canHoldText(*location)))
        throw InstructionError::invalid();

    cal::Zone zone;
    cal::Instant startInstant, endInstant;
    if (kind == Kind::allDay) {
        // An all-day event reads its days in the device's default zone. A timed one takes the
        // named zone first, an offset only without a name, and is invalid with neither.
        zone = cal::zones::defaultZone();
        startInstant = dayStart(start, zone);
        endInstant = dayStart(end, zone);
    } else {
        // A zone named but unknown is refused even with an offset beside it: no fallback.
        if (timeZone) {
            if (!cal::zones::isKnown(*timeZone)) throw InstructionError::invalid();
            zone = cal::Zone{*timeZone, 0};
        } else if (utcOffsetSeconds) {
            if (!cal::zones::isValidOffset(*utcOffsetSeconds)) throw InstructionError::invalid();
            zone = cal::Zone{std::nullopt, std::int32_t(*utcOffsetSeconds)};
        } else {
            throw InstructionError::invalid();
        }
        startInstant = instant(start);
        endInstant = instant(end);
    }
    // The end must come after the start, so an all-day event on one day D has end D+1; start and
    // end both D is invalid.
    if (endInstant <= startInstant) throw InstructionError::invalid();

    std::optional<cal::RecurrenceRule> rule;
    // The rule is built with the same zone, after the time checks and before any write.
    if (recurrence) rule = makeRule(*recurrence, kind, zone);

    // Everything holds: write it all at once.
    cal::Event result = event;
    result.title = summary;
    result.notes = description;
    result.location = location;
    if (kind == Kind::timed) {
        result.timeZone = zone;
        result.allDay = false;
        result.start = startInstant;
        result.end = endInstant;
    } else {
        result.timeZone = std::nullopt;
        result.allDay = true;
        result.start = startInstant;
        // Stored without a zone, with the end one second before the end day begins: start D and
        // end D+1 become D at its start through D at 23:59:59.
        result.end = endInstant - std::chrono::seconds(1);
    }
    result.rule = std::move(rule);
    // Assigned last; any throw above leaves `event` untouched.
    event = std::move(result);
}

}  // namespace kivo::features
