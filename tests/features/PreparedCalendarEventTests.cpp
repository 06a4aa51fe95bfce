/*
 * These tests check how a JSON calendar instruction is decoded into a PreparedCalendarEvent and
 * then applied onto a cal::Event. Each case starts from one of two valid base instructions, one
 * timed and one all-day, and edits top-level or recurrence keys. It then records which error case,
 * if any, decode or apply throws. The cases cover which refusals count as unsupported and which as
 * invalid, and strict day and instant syntax. They also cover zone and offset choice, text and
 * rule bounds, and the instants that all-day days map to in the default zone. The last checks are
 * that a refused apply leaves its target unchanged and what text each error carries.
 */
#include "Features/PreparedCalendarEvent.h"
#include "tests/support/DefaultZone.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using kivo::features::PreparedCalendarEvent;
using Error = PreparedCalendarEvent::InstructionError;
using Case = Error::Case;
namespace cal = kivo::platform::calendar;
namespace json = boost::json;

// Valid timed base: every timed case is built by editing it, so it must pass on its own; it runs
// 09:00Z to 09:30Z with a named zone and no offset.
constexpr const char* kTimed =
    R"({"version":1,"summary":"Standup","kind":"timed","start":"2025-03-10T09:00:00Z",)"
    R"("end":"2025-03-10T09:30:00Z","timeZone":"Europe/Berlin"})";
// Valid all-day base for one day; the end day is exclusive, so 10 to 11 March covers only 10
// March.
constexpr const char* kAllDay = R"({"version":1,"summary":"Trip","kind":"all-day","start":"2025-03-10","end":"2025-03-11"})";
// Recurrence base: weekly, interval 1, with empty lists and neither count nor until, so it is
// accepted as it stands.
constexpr const char* kRule = R"({"frequency":"weekly","interval":1,"weekdays":[],"monthDays":[],"months":[]})";

// Builds a UTC instant from civil fields with millisecond resolution; utc(2025, 3, 10, 9) is
// 09:00:00.000 UTC on 10 March.
cal::Instant utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
    return cal::Instant(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
                        milliseconds(ms));
}

// The base instruction with the patch's top-level keys set over it and the named keys removed.
json::object edited(const char* base, const char* patch = "{}", std::initializer_list<const char*> removed = {}) {
    auto object = json::parse(base).as_object();
    const auto changes = json::parse(patch);
    // Replacement is shallow: a patched "recurrence" replaces the whole nested object rather than
    // merging into it.
    for (const auto& [key, value] : changes.as_object()) object[key] = value;
    // Removal runs after patching, so a key that is both patched and removed ends up absent.
    for (const char* key : removed) object.erase(key);
    return object;
}

// The base instruction with its recurrence edited the same way.
json::object withRule(const char* base, const char* rulePatch = "{}", std::initializer_list<const char*> removed = {}) {
    auto object = json::parse(base).as_object();
    // Any recurrence already in the base is replaced by the edited copy of kRule.
    object["recurrence"] = edited(kRule, rulePatch, removed);
    return object;
}

// Decodes and applies; the case of the refusal, or none.
std::optional<Case> refusal(const json::object& instruction, cal::Event* out = nullptr) {
    // Decode and apply both run inside the try, so a refusal from either stage is reported;
    // exceptions of other types escape and fail the test.
    try {
        cal::Event event;
        PreparedCalendarEvent::decode(instruction).apply(event);
        // The target is copied out only when both stages succeed.
        if (out) *out = event;
        return std::nullopt;
    } catch (const Error& error) {
        return error.kind();
    }
}

// Unlike refusal, this lets any Error escape, so a test that expects a written event fails
// outright if the instruction is refused.
cal::Event applied(const json::object& instruction) {
    cal::Event event;
    PreparedCalendarEvent::decode(instruction).apply(event);
    return event;
}

// One table row: a trace label, the instruction, and the expected case, where nullopt means the
// instruction must be accepted.
struct Refusal {
    const char* name;
    json::object instruction;
    std::optional<Case> expected;
};

// Uses EXPECT rather than ASSERT so every row is checked; the trace names the failing row, and the
// serialized instruction shows what was sent.
void expectOutcomes(std::initializer_list<Refusal> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.instruction), c.expected) << json::serialize(c.instruction);
    }
}

// Each TEST_F gets a new fixture, so the Berlin default zone is in place before every test body
// runs.
class PreparedCalendarEventTest : public testing::Test {
protected:
    // Days of all-day events are read in the default zone.
    kivo::test::DefaultZone zone_{"Europe/Berlin"};
};

// Unknown keys and versions other than 1 are refused as unsupported even when required keys are
// missing; a value that cannot be held outranks both and gives invalid.
TEST_F(PreparedCalendarEventTest, UnknownKeysAndVersionsAreUnsupportedBeforeValuesAreJudged) {
    auto mixedWeekdays = withRule(kTimed);
    // The first entry carries an unknown key and the second is a bare number; invalid is expected,
    // so a bad value wins even over an unknown key earlier in the list.
    mixedWeekdays["recurrence"].as_object()["weekdays"] = json::parse(R"([{"day":2,"ordinal":0,"colour":1},3])");
    expectOutcomes({
        {"extra top-level key", edited(kTimed, R"({"color":"red"})"), Case::unsupported},
        {"extra key, required keys missing", edited(R"({"color":"red"})"), Case::unsupported},
        {"extra recurrence key, required keys missing",
         edited(kTimed, R"({"recurrence":{"byHour":[9]}})"), Case::unsupported},
        {"weekday with a third key", withRule(kTimed, R"({"weekdays":[{"day":2,"ordinal":0,"week":1}]})"),
         Case::unsupported},
        {"version 2", edited(kTimed, R"({"version":2})"), Case::unsupported},
        {"version 2.0", edited(kTimed, R"({"version":2.0})"), Case::unsupported},
        // Values are judged before the version.
        {"version 2 and an unknown kind", edited(kTimed, R"({"version":2,"kind":"fortnight"})"), Case::invalid},
        {"a mixed weekday list, one object with an extra key", mixedWeekdays, Case::invalid},
    });
}

// The version must be a number equal to 1: text, a fraction, a missing key or the largest 64-bit
// value are invalid, while 1.0 is accepted.
TEST_F(PreparedCalendarEventTest, ValuesTheRecordCannotHoldAreInvalid) {
    expectOutcomes({
        {"version as text", edited(kTimed, R"({"version":"1"})"), Case::invalid},
        {"version missing", edited(kTimed, "{}", {"version"}), Case::invalid},
        {"version with a fraction", edited(kTimed, R"({"version":1.5})"), Case::invalid},
        {"version beyond 64 bits", edited(kTimed, R"({"version":18446744073709551615})"), Case::invalid},
        {"summary null", edited(kTimed, R"({"summary":null})"), Case::invalid},
        {"summary a number", edited(kTimed, R"({"summary":7})"), Case::invalid},
        {"start missing", edited(kTimed, "{}", {"start"}), Case::invalid},
        {"kind in another case", edited(kTimed, R"({"kind":"Timed"})"), Case::invalid},
        {"description an object", edited(kTimed, R"({"description":{}})"), Case::invalid},
        {"offset as text", edited(kTimed, R"({"utcOffsetSeconds":"3600"})"), Case::invalid},
        {"recurrence a list", edited(kTimed, R"({"recurrence":[]})"), Case::invalid},
        {"frequency outside its values", withRule(kTimed, R"({"frequency":"hourly"})"), Case::invalid},
        {"interval as text", withRule(kTimed, R"({"interval":"1"})"), Case::invalid},
        {"monthDays missing", withRule(kTimed, "{}", {"monthDays"}), Case::invalid},
        {"months null", withRule(kTimed, R"({"months":null})"), Case::invalid},
        {"weekdays missing", withRule(kTimed, "{}", {"weekdays"}), Case::invalid},
        {"weekday ordinal missing", withRule(kTimed, R"({"weekdays":[{"day":2}]})"), Case::invalid},
        {"monthDays holding text", withRule(kTimed, R"({"monthDays":["1"]})"), Case::invalid},
        {"until a number", withRule(kTimed, R"({"until":20251231})"), Case::invalid},
    });
    auto badText = edited(kTimed);
    // The bad byte is assigned after parsing, so it reaches decode as text that is not UTF-8.
    badText["location"] = "Room \xff";
    EXPECT_EQ(refusal(badText), Case::invalid);
}

// Null optionals (location, timeZone, count) decode as absent, while empty or blank strings such
// as calendarId "" and summary " " are kept as given.
TEST_F(PreparedCalendarEventTest, DecodesEveryFieldAndTakesNullOptionalsAsAbsent) {
    auto event = PreparedCalendarEvent::decode(json::parse(R"({
        "version": 1.0, "summary": " ", "description": "Agenda", "location": null, "calendarId": "",
        "calendarName": "Work", "kind": "all-day", "start": "2025-03-10", "end": "2025-03-11",
        "timeZone": null, "utcOffsetSeconds": 3600,
        "recurrence": {"frequency": "monthly", "interval": 2, "weekdays": [{"day": 2, "ordinal": -1}],
                       "monthDays": [], "months": [1, 12], "count": null, "until": "2025-12-31"}})")
                                                 .as_object());
    PreparedCalendarEvent expected;
    expected.summary = " ";
    expected.description = "Agenda";
    expected.calendarId = "";
    expected.calendarName = "Work";
    expected.kind = PreparedCalendarEvent::Kind::allDay;
    expected.start = "2025-03-10";
    expected.end = "2025-03-11";
    expected.utcOffsetSeconds = 3600;
    // Aggregate order is frequency, interval, weekdays as {day, ordinal}, monthDays, months,
    // count, until.
    expected.recurrence = PreparedCalendarEvent::Recurrence{
        PreparedCalendarEvent::Frequency::monthly, 2, {{2, -1}}, {}, {1, 12}, std::nullopt, "2025-12-31"};
    EXPECT_EQ(event, expected);

    // A null recurrence is the same as none, both in decoding and in the rule that apply writes.
    EXPECT_EQ(PreparedCalendarEvent::decode(edited(kTimed, R"({"recurrence":null})")).recurrence, std::nullopt);
    EXPECT_EQ(applied(edited(kTimed, R"({"recurrence":null})")).rule, std::nullopt);
}

// Days must be exactly YYYY-MM-DD and real dates; instants need a T, seconds, an optional fraction
// with at least one digit, and Z or an offset.
TEST_F(PreparedCalendarEventTest, DaysAndInstantsAreStrict) {
    expectOutcomes({
        {"no such day", edited(kAllDay, R"({"start":"2025-02-30"})"), Case::invalid},
        {"no leading zeros", edited(kAllDay, R"({"start":"2025-2-3"})"), Case::invalid},
        {"a trailing blank", edited(kAllDay, R"({"start":"2025-03-10 "})"), Case::invalid},
        {"a date-time as a day", edited(kAllDay, R"({"start":"2025-03-10T00:00:00Z"})"), Case::invalid},
        {"year 0000", edited(kAllDay, R"({"start":"0000-03-10"})"), Case::invalid},
        {"a leap day", edited(kAllDay, R"({"start":"2024-02-29","end":"2024-03-01"})"), std::nullopt},
        {"instant with Z", edited(kTimed, R"({"start":"2025-03-10T09:00:00Z"})"), std::nullopt},
        {"instant with a fraction and an offset", edited(kTimed, R"({"start":"2025-03-10T08:00:00.250+01:00"})"),
         std::nullopt},
        {"no zone designator", edited(kTimed, R"({"start":"2025-03-10T09:00:00"})"), Case::invalid},
        {"a blank for T", edited(kTimed, R"({"start":"2025-03-10 09:00:00Z"})"), Case::invalid},
        {"a day as an instant", edited(kTimed, R"({"start":"2025-03-10"})"), Case::invalid},
        {"a full stop without digits", edited(kTimed, R"({"start":"2025-03-10T09:00:00.Z"})"), Case::invalid},
        {"hour 24", edited(kTimed, R"({"start":"2025-03-10T24:00:00Z"})"), Case::invalid},
        {"no such day in an instant", edited(kTimed, R"({"end":"2025-02-30T09:00:00Z"})"), Case::invalid},
    });
    // Offsets are subtracted to get UTC: 10:00:00.250+01:00 gives 09:00:00.250, and
    // 09:30:00.5-00:30 gives 10:00:00.500, with ".5" read as 500 ms.
    auto event = applied(edited(kTimed, R"({"start":"2025-03-10T10:00:00.250+01:00","end":"2025-03-10T09:30:00.5-00:30"})"));
    EXPECT_EQ(event.start, utc(2025, 3, 10, 9, 0, 0, 250));
    EXPECT_EQ(event.end, utc(2025, 3, 10, 10, 0, 0, 500));
}

TEST_F(PreparedCalendarEventTest, ATimedEventTakesItsZoneOrItsOffsetWithoutFallback) {
    // When a zone is named it wins and the offset is dropped: -3600 given with Berlin is stored as
    // offset 0.
    auto berlin = applied(edited(kTimed, R"({"utcOffsetSeconds":-3600})"));
    EXPECT_EQ(berlin.timeZone, (cal::Zone{"Europe/Berlin", 0}));
    auto offset = applied(edited(kTimed, R"({"utcOffsetSeconds":3600})", {"timeZone"}));
    EXPECT_EQ(offset.timeZone, (cal::Zone{std::nullopt, 3600}));
    // An unknown zone is invalid even with a usable offset, and the offset must lie in
    // -64800..64800 seconds (18 hours). 4294970896 is 2^32 + 3600, which would read as 3600 if cut
    // to 32 bits, and it is refused.
    expectOutcomes({
        {"unknown zone with a valid offset", edited(kTimed, R"({"timeZone":"Mars/Olympus","utcOffsetSeconds":3600})"),
         Case::invalid},
        {"neither zone nor offset", edited(kTimed, "{}", {"timeZone"}), Case::invalid},
        {"null zone and null offset", edited(kTimed, R"({"timeZone":null,"utcOffsetSeconds":null})"), Case::invalid},
        {"offset +64800", edited(kTimed, R"({"utcOffsetSeconds":64800})", {"timeZone"}), std::nullopt},
        {"offset -64800", edited(kTimed, R"({"utcOffsetSeconds":-64800})", {"timeZone"}), std::nullopt},
        {"offset +64801", edited(kTimed, R"({"utcOffsetSeconds":64801})", {"timeZone"}), Case::invalid},
        {"offset -64801", edited(kTimed, R"({"utcOffsetSeconds":-64801})", {"timeZone"}), Case::invalid},
        {"offset beyond 32 bits", edited(kTimed, R"({"utcOffsetSeconds":4294970896})", {"timeZone"}), Case::invalid},
        // All-day events float: their zone fields play no part.
        {"all-day with an unknown zone", edited(kAllDay, R"({"timeZone":"Mars/Olympus"})"), std::nullopt},
    });
}

// C0 controls other than tab and line feed are refused, as are DEL and a lone carriage return; C1
// controls such as U+0085 pass.
TEST_F(PreparedCalendarEventTest, TextsTheStoreCannotCarryAreInvalid) {
    expectOutcomes({
        {"a NUL in the summary", edited(kTimed, R"({"summary":"A\u0000B"})"), Case::invalid},
        {"a lone carriage return in the description", edited(kTimed, R"({"description":"one\rtwo"})"), Case::invalid},
        {"an escape in the location", edited(kTimed, R"({"location":"\u001b[1mRoom"})"), Case::invalid},
        {"a delete in the summary", edited(kTimed, R"({"summary":"A\u007f"})"), Case::invalid},
        {"tabs, line feeds and C1 controls", edited(kTimed, R"({"summary":"a\tb","description":"one\ntwo\u0085"})"),
         std::nullopt},
    });
}

// Ends are compared as instants after applying offsets, at millisecond resolution; all-day ends
// are exclusive days, so the same day is refused. An empty summary is refused, unlike the blank "
// " accepted above.
TEST_F(PreparedCalendarEventTest, TheEndMustComeAfterTheStart) {
    expectOutcomes({
        {"timed, equal", edited(kTimed, R"({"end":"2025-03-10T09:00:00Z"})"), Case::invalid},
        {"timed, earlier", edited(kTimed, R"({"end":"2025-03-10T08:59:59.999Z"})"), Case::invalid},
        {"timed, equal in another offset", edited(kTimed, R"({"end":"2025-03-10T10:00:00+01:00"})"), Case::invalid},
        {"timed, a millisecond later", edited(kTimed, R"({"end":"2025-03-10T09:00:00.001Z"})"), std::nullopt},
        {"all-day, same day", edited(kAllDay, R"({"end":"2025-03-10"})"), Case::invalid},
        {"all-day, earlier day", edited(kAllDay, R"({"end":"2025-03-09"})"), Case::invalid},
        {"empty summary", edited(kTimed, R"({"summary":""})"), Case::invalid},
    });
}

TEST_F(PreparedCalendarEventTest, WritesTheEventOfTheInstruction) {
    // Summary becomes title and description becomes notes; allDay is false for a timed event.
    auto timed = applied(edited(kTimed, R"({"description":"Agenda","location":"Room 4"})"));
    EXPECT_EQ(timed.title, "Standup");
    EXPECT_EQ(timed.notes, "Agenda");
    EXPECT_EQ(timed.location, "Room 4");
    EXPECT_FALSE(timed.allDay);
    EXPECT_EQ(timed.start, utc(2025, 3, 10, 9));
    EXPECT_EQ(timed.end, utc(2025, 3, 10, 9, 30));

    // The target is pre-filled to show which fields apply keeps and which it overwrites.
    cal::Event allDay;
    allDay.identifier = "kept";
    allDay.calendarIdentifier = "home";
    allDay.notes = "old notes";
    allDay.timeZone = cal::Zone{"UTC", 0};
    // Identifiers of the target are kept, notes are cleared because the instruction has no
    // description, and the zone is cleared because all-day events float.
    PreparedCalendarEvent::decode(edited(kAllDay)).apply(allDay);
    EXPECT_EQ(allDay.identifier, "kept");
    EXPECT_EQ(allDay.calendarIdentifier, "home");
    EXPECT_EQ(allDay.notes, std::nullopt);
    EXPECT_EQ(allDay.timeZone, std::nullopt);
    EXPECT_TRUE(allDay.allDay);
    // Midnight to 23:59:59 of 10 March in Berlin.
    EXPECT_EQ(allDay.start, utc(2025, 3, 9, 23));
    // The exclusive end day 11 March starts at 23:00 UTC on the 10th in Berlin, so the end written
    // is one second earlier.
    EXPECT_EQ(allDay.end, utc(2025, 3, 10, 22, 59, 59));
}

TEST_F(PreparedCalendarEventTest, ADayWithoutMidnightStartsAtItsFirstInstant) {
    // Declared after the fixture's Berlin zone, this sets the default zone for the rest of this
    // test.
    kivo::test::DefaultZone santiago("America/Santiago");
    // Daylight time begins at 00:00 on 7 September: the day starts at 01:00 (-03:00).
    auto event = applied(edited(kAllDay, R"({"start":"2025-09-07","end":"2025-09-08"})"));
    // 01:00 at -03:00 is 04:00 UTC; the end day 8 September starts at 00:00 -03:00, which is 03:00
    // UTC, so the end is 02:59:59.
    EXPECT_EQ(event.start, utc(2025, 9, 7, 4));
    EXPECT_EQ(event.end, utc(2025, 9, 8, 2, 59, 59));
    // The day before ends one second before that first instant; a rule to it ends there too.
    auto before = applied(withRule(R"({"version":1,"summary":"Trip","kind":"all-day","start":"2025-09-01","end":"2025-09-07"})",
                                   R"({"until":"2025-09-06"})"));
    // The exclusive end day 7 September first exists at 04:00 UTC, so the end and the inclusive
    // until of 6 September both land one second earlier.
    EXPECT_EQ(before.end, utc(2025, 9, 7, 3, 59, 59));
    EXPECT_EQ(before.rule->endDate, utc(2025, 9, 7, 3, 59, 59));
}

// Bounds: interval 1..32767, count 1..2147483647 and never together with until, month days ±1..31,
// months 1..12, weekday day 1..7 and ordinal -5..5; until must be an instant for timed events and
// a day for all-day ones.
TEST_F(PreparedCalendarEventTest, RuleBoundsAreChecked) {
    expectOutcomes({
        {"interval 0", withRule(kTimed, R"({"interval":0})"), Case::invalid},
        {"interval beyond the store's", withRule(kTimed, R"({"interval":2147483648})"), Case::invalid},
        {"interval 32768", withRule(kTimed, R"({"interval":32768})"), Case::invalid},
        {"interval 32767", withRule(kTimed, R"({"interval":32767})"), std::nullopt},
        {"count 2147483648", withRule(kTimed, R"({"count":2147483648})"), Case::invalid},
        {"count 2147483647", withRule(kTimed, R"({"count":2147483647})"), std::nullopt},
        {"count 0", withRule(kTimed, R"({"count":0})"), Case::invalid},
        {"count and until", withRule(kTimed, R"({"count":3,"until":"2025-12-31T00:00:00Z"})"), Case::invalid},
        {"monthDays [0]", withRule(kTimed, R"({"monthDays":[0]})"), Case::invalid},
        {"monthDays [32]", withRule(kTimed, R"({"monthDays":[32]})"), Case::invalid},
        {"monthDays [-32]", withRule(kTimed, R"({"monthDays":[-32]})"), Case::invalid},
        {"months [0]", withRule(kTimed, R"({"months":[0]})"), Case::invalid},
        {"months [13]", withRule(kTimed, R"({"months":[13]})"), Case::invalid},
        {"weekday day 0", withRule(kTimed, R"({"weekdays":[{"day":0,"ordinal":0}]})"), Case::invalid},
        {"weekday day 8", withRule(kTimed, R"({"weekdays":[{"day":8,"ordinal":0}]})"), Case::invalid},
        {"ordinal 6", withRule(kTimed, R"({"weekdays":[{"day":2,"ordinal":6}]})"), Case::invalid},
        {"ordinal -6", withRule(kTimed, R"({"weekdays":[{"day":2,"ordinal":-6}]})"), Case::invalid},
        {"timed until a day", withRule(kTimed, R"({"until":"2025-12-31"})"), Case::invalid},
        {"all-day until an instant", withRule(kAllDay, R"({"until":"2025-12-31T00:00:00Z"})"), Case::invalid},
        {"all-day until a day that does not exist", withRule(kAllDay, R"({"until":"2025-02-29"})"), Case::invalid},
        // The day after 9999-12-31 is beyond the days an instruction can name.
        {"all-day until the last day there is", withRule(kAllDay, R"({"until":"9999-12-31"})"), Case::invalid},
        {"monthDays [-31], ordinals -5 and 0",
         withRule(kTimed, R"({"monthDays":[-31,31],"weekdays":[{"day":1,"ordinal":-5},{"day":7,"ordinal":0}]})"),
         std::nullopt},
        {"a daily rule with months", withRule(kTimed, R"({"frequency":"daily","months":[1]})"), std::nullopt},
    });
}

TEST_F(PreparedCalendarEventTest, BuildsTheRuleAndItsEnd) {
    // Only the fields compared below are set in expected, so every other rule field must match its
    // default, including an empty endDate when there is no until.
    auto weekly = applied(
        withRule(kTimed, R"({"interval":2,"weekdays":[{"day":2,"ordinal":0},{"day":6,"ordinal":-1}],"count":10})"));
    cal::RecurrenceRule expected;
    expected.frequency = cal::Frequency::weekly;
    expected.interval = 2;
    expected.daysOfWeek = {{2, 0}, {6, -1}};
    expected.occurrenceCount = 10;
    EXPECT_EQ(weekly.rule, expected);

    auto yearly = applied(withRule(kTimed, R"({"frequency":"yearly","monthDays":[-1],"months":[2]})"));
    ASSERT_TRUE(yearly.rule);
    EXPECT_EQ(yearly.rule->frequency, cal::Frequency::yearly);
    EXPECT_EQ(yearly.rule->daysOfMonth, std::vector<int>{-1});
    EXPECT_EQ(yearly.rule->monthsOfYear, std::vector<int>{2});
    EXPECT_EQ(yearly.rule->endDate, std::nullopt);
    EXPECT_EQ(yearly.rule->occurrenceCount, std::nullopt);

    // A timed until keeps its exact instant: 17:00+02:00 is 15:00 UTC.
    EXPECT_EQ(applied(withRule(kTimed, R"({"until":"2025-06-30T17:00:00+02:00"})")).rule->endDate,
              utc(2025, 6, 30, 15));
    // All-day: 23:59:59 of the last day in the default zone (Berlin, UTC+1 in winter).
    EXPECT_EQ(applied(withRule(kAllDay, R"({"until":"2025-12-31"})")).rule->endDate, utc(2025, 12, 31, 22, 59, 59));
}

TEST_F(PreparedCalendarEventTest, AFailedInstructionWritesNothing) {
    cal::Event event;
    event.title = "untouched";
    event.notes = "notes";
    event.start = utc(2000, 1, 1);
    event.end = utc(2000, 1, 2);
    event.allDay = true;
    // Decode accepts month day 0; the refusal comes from apply, which must find it before writing
    // any field.
    auto instruction = PreparedCalendarEvent::decode(withRule(kTimed, R"({"monthDays":[0]})"));
    try {
        instruction.apply(event);
        // This line runs only if apply returned normally.
        FAIL() << "applied";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Case::invalid);
    }
    // Every field, including the zone and rule left at their defaults, must still hold what it
    // held before the refused apply.
    EXPECT_EQ(event.title, "untouched");
    EXPECT_EQ(event.notes, "notes");
    EXPECT_EQ(event.timeZone, std::nullopt);
    EXPECT_TRUE(event.allDay);
    EXPECT_EQ(event.start, utc(2000, 1, 1));
    EXPECT_EQ(event.end, utc(2000, 1, 2));
    EXPECT_EQ(event.rule, std::nullopt);
}

// Each factory yields fixed text; an empty calendar name gives the same text as no name, and
// what() returns the same text as errorDescription.
TEST(InstructionErrorTest, DescriptionsAreTheUserFacingTexts) {
    // The shared suffix of both calendar-unavailable texts, with escaped bytes compared byte for
    // byte.
    const std::string rest =
        " isn\xE2\x80\x99t available on this device. Enable its account in Apple Calendar or choose another calendar, "
        "then try again. Nothing was created.";
    EXPECT_EQ(Error::calendarUnavailable("Work").errorDescription(),
              "The calendar \xE2\x80\x9CWork\xE2\x80\x9D" + rest);
    EXPECT_EQ(Error::calendarUnavailable().errorDescription(), "The selected calendar" + rest);
    EXPECT_EQ(Error::calendarUnavailable("").errorDescription(), "The selected calendar" + rest);
    EXPECT_EQ(Error::unsupported().errorDescription(),
              "This calendar instruction is not supported. Update Kivo and send again.");
    EXPECT_EQ(Error::invalid().errorDescription(),
              "The prepared calendar event could not be preserved. Nothing was created.");
    EXPECT_STREQ(Error::invalid().what(), Error::invalid().errorDescription().c_str());
    EXPECT_EQ(Error::calendarUnavailable("Work").calendarName(), "Work");
}

}  // namespace
