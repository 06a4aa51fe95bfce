// The calendar-event instruction under arbitrary bytes: every JSON object is decoded, and what
// decodes is applied to an event.
//
// Invariants checked for every input (the target aborts when one breaks):
// - decoding and applying fail only with the instruction's own error, never another exception;
// - a failed apply leaves the event exactly as it was;
// - an applied event floats exactly when it is all-day, ends after it starts (all-day: at or
//   after, its end being 23:59:59 of the last day), has the summary as its title and a rule
//   exactly when the instruction has a recurrence;
// - what applies, the store can hold: texts it carries whole and an interval within its bound.
// The default zone is America/Santiago, whose daylight time starts at midnight.

#include "Features/PreparedCalendarEvent.h"

#include <boost/json.hpp>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using kivo::features::PreparedCalendarEvent;
namespace cal = kivo::platform::calendar;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

cal::Event sentinel() {
    cal::Event event;
    event.identifier = "id";
    event.calendarIdentifier = "calendar";
    event.title = "before";
    event.notes = "notes";
    event.timeZone = cal::Zone{"UTC", 0};
    event.start = cal::Instant(std::chrono::milliseconds(1));
    event.end = cal::Instant(std::chrono::milliseconds(2));
    event.rule = cal::RecurrenceRule{};
    return event;
}

bool same(const cal::Event& a, const cal::Event& b) {
    return a.identifier == b.identifier && a.calendarIdentifier == b.calendarIdentifier && a.title == b.title &&
           a.notes == b.notes && a.location == b.location && a.timeZone == b.timeZone && a.allDay == b.allDay &&
           a.start == b.start && a.end == b.end && a.rule == b.rule;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString(u"America/Santiago")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code error;
    auto parsed = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (error || !parsed.is_object()) return 0;

    PreparedCalendarEvent instruction;
    try {
        instruction = PreparedCalendarEvent::decode(parsed.get_object());
    } catch (const PreparedCalendarEvent::InstructionError&) {
        return 0;
    }
    if (instruction.version != 1) fail("a version other than 1 decoded");

    const cal::Event before = sentinel();
    cal::Event event = before;
    try {
        instruction.apply(event);
    } catch (const PreparedCalendarEvent::InstructionError& refusal) {
        if (refusal.kind() != PreparedCalendarEvent::InstructionError::Case::invalid) fail("apply refused other than invalid");
        if (!same(event, before)) fail("a failed apply wrote onto the event");
        return 0;
    }
    const bool allDay = instruction.kind == PreparedCalendarEvent::Kind::allDay;
    if (event.allDay != allDay || event.timeZone.has_value() == allDay) fail("zone and all-day flag disagree");
    if (allDay ? event.end < event.start : event.end <= event.start) fail("the event ends before it starts");
    if (event.title != instruction.summary || event.title.empty()) fail("the title is not the summary");
    if (event.rule.has_value() != instruction.recurrence.has_value()) fail("rule and recurrence disagree");
    if (event.identifier != before.identifier || event.calendarIdentifier != before.calendarIdentifier)
        fail("apply touched the event's identity");
    if (event.rule && event.rule->endDate && event.rule->occurrenceCount) fail("a rule with two ends");
    if (!cal::canHoldText(event.title) || (event.notes && !cal::canHoldText(*event.notes)) ||
        (event.location && !cal::canHoldText(*event.location)))
        fail("a text the store cannot carry was applied");
    if (event.rule && (event.rule->interval < 1 || event.rule->interval > cal::kMaxRuleInterval))
        fail("an interval the store cannot hold was applied");
    return 0;
}
