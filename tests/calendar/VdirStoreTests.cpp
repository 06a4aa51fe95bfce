#include "platform/calendar/Calendar.h"
#include "platform/calendar/CalendarModel.h"
#include "platform/calendar/ICalendar.h"
#include "platform/calendar/ParseCheck.h"
#include "platform/calendar/Zones.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Spawn.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "tests/support/CalendarFiles.h"
#include "tests/support/DefaultZone.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"

#include <libical/ical.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace kivo::platform::calendar {
// Readable rules in failure messages.
void PrintTo(const RecurrenceRule& rule, std::ostream* out) {
    *out << "{frequency " << static_cast<int>(rule.frequency) << ", interval " << rule.interval << ", days";
    for (const auto& d : rule.daysOfWeek) *out << ' ' << d.week << '/' << d.day;
    *out << ", month days";
    for (int d : rule.daysOfMonth) *out << ' ' << d;
    *out << ", months";
    for (int m : rule.monthsOfYear) *out << ' ' << m;
    if (rule.endDate) *out << ", until " << rule.endDate->time_since_epoch().count() << " ms";
    if (rule.occurrenceCount) *out << ", count " << *rule.occurrenceCount;
    *out << '}';
}
namespace zones {
void PrintTo(const LocalTime& t, std::ostream* out) {
    *out << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute << ':' << t.second;
}
}  // namespace zones
}  // namespace kivo::platform::calendar

namespace {

using namespace kivo::platform;
using namespace kivo::platform::calendar;
using namespace std::chrono;
namespace fs = std::filesystem;
using kivo::test::readFile;
using kivo::test::writeFile;

Instant utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return Instant(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss));
}

struct IcalFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Ical = std::unique_ptr<icalcomponent, IcalFree>;

Ical parseFile(const fs::path& path) { return Ical(icalparser_parse_string(readFile(path).c_str())); }

std::string property(icalcomponent* item, icalproperty_kind kind) {
    auto* p = icalcomponent_get_first_property(item, kind);
    return p ? icalproperty_get_value_as_string(p) : "";
}

std::string parameter(icalcomponent* item, icalproperty_kind kind, icalparameter_kind parameterKind) {
    auto* p = icalcomponent_get_first_property(item, kind);
    auto* param = p ? icalproperty_get_first_parameter(p, parameterKind) : nullptr;
    return param ? icalparameter_as_ical_string(param) : "";
}

std::vector<std::string> values(icalcomponent* item, icalproperty_kind kind) {
    std::vector<std::string> out;
    for (auto* p = icalcomponent_get_first_property(item, kind); p; p = icalcomponent_get_next_property(item, kind))
        out.emplace_back(icalproperty_get_value_as_string(p));
    return out;
}

// The instant as UTC text, for readable comparisons.
std::string utcText(Instant instant) {
    const std::time_t time = floor<seconds>(instant).time_since_epoch().count();
    std::tm fields{};
    gmtime_r(&time, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

std::vector<std::string> utcTexts(const std::vector<Instant>& instants) {
    std::vector<std::string> out;
    for (auto instant : instants) out.push_back(utcText(instant));
    return out;
}

// The first VEVENT of the UID (any UID when empty) that no RECURRENCE-ID marks as a change,
// wherever libical's reading holds it: as the root, in a calendar, or in one of several.
icalcomponent* eventIn(icalcomponent* component, const std::string& uid = "") {
    if (!component) return nullptr;
    if (icalcomponent_isa(component) == ICAL_VEVENT_COMPONENT &&
        !icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY) &&
        (uid.empty() || (icalcomponent_get_uid(component) && icalcomponent_get_uid(component) == uid)))
        return component;
    for (auto* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
        if (auto* found = eventIn(c, uid)) return found;
    return nullptr;
}

// libical's own expansion of the file's event (of the UID, when given): the start of every
// occurrence before `to`.
std::vector<Instant> expansion(const fs::path& file, Instant to, const std::string& uid = "") {
    auto calendar = parseFile(file);
    auto* item = eventIn(calendar.get(), uid);
    std::vector<Instant> out;
    if (!item) return out;
    auto* utcZone = icaltimezone_get_utc_timezone();
    icalcomponent_foreach_recurrence(
        item, icaltime_from_timet_with_zone(0, 0, utcZone),
        icaltime_from_timet_with_zone(floor<seconds>(to).time_since_epoch().count(), 0, utcZone),
        [](icalcomponent*, icaltime_span* span, void* data) {
            static_cast<std::vector<Instant>*>(data)->push_back(Instant(seconds(span->start)));
        },
        &out);
    return out;
}

void expectSameEvent(const Event& read, const Event& saved) {
    EXPECT_EQ(read.identifier, saved.identifier);
    EXPECT_EQ(read.calendarIdentifier, saved.calendarIdentifier);
    EXPECT_EQ(read.title, saved.title);
    EXPECT_EQ(read.notes, saved.notes);
    EXPECT_EQ(read.location, saved.location);
    EXPECT_EQ(read.timeZone, saved.timeZone);
    EXPECT_EQ(read.allDay, saved.allDay);
    EXPECT_EQ(read.start, saved.start);
    EXPECT_EQ(read.end, saved.end);
    EXPECT_EQ(read.rule, saved.rule);
}

std::string descriptionOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, kErrorDomain);
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

std::string tooLargeToRead(const fs::path& file) {
    return "The calendar file “" + file.string() +
           "” is too large to be read: a calendar file holds at most 16 MiB, 200000 lines, 100 parameters in a line, "
           "4096 parameters and one more for every 8 of its bytes, a reach of 1 MiB and 8 bytes more for each of its "
           "bytes (the bytes from each parameter to its line's value, summed) and components nested 32 deep. Shorten "
           "or remove it with the program that wrote it, then try again.";
}

// Another program's event file: the UID's VEVENT (nine lines in all) with `inside` among its lines.
std::string otherEvent(const std::string& uid, const std::string& inside = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T140000Z\r\n" + inside + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// `depth` components inside one another, each begun as `begins` has it in turn.
std::string nested(std::size_t depth, const std::vector<std::string>& begins = {"BEGIN:X-A\r\n"}) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += begins[i % begins.size()];
    return out + repeated("END:X-A\r\n", depth);
}

// The content lines of a file that uses CRLF, unfolded.
std::size_t contentLines(std::string_view text) {
    std::size_t lines = 0;
    for (auto at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2))
        lines += at + 2 == text.size() || text[at + 2] != ' ';
    return lines;
}

// The store with the check program as installed, given time to spare: files of 200,000 lines take
// long to check under the sanitizers on a loaded machine, and only the tests of the time limit
// are about it.
std::shared_ptr<EventStore> patientStore(const fs::path& root, VdirLimits limits = {}) {
    return makeVdirStore(root, limits,
                         std::make_shared<ParseCheck>(helperProgram("kivo-calendar-check"), std::chrono::minutes(5)));
}

class VdirStoreTest : public ::testing::Test {
protected:
    // Days follow a zone with daylight time, so that a day is not always 24 hours.
    kivo::test::DefaultZone zone_{"America/New_York"};
    kivo::test::TemporaryHome home_;
    fs::path root_ = folders::applicationSupport() / "calendars";
    std::shared_ptr<EventStore> store_ = patientStore(root_);

    void TearDown() override {
        // Every write went through a temporary file that was renamed or removed.
        if (!fs::is_directory(fs::symlink_status(root_))) return;
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }

    fs::path fileOf(const std::string& calendar, const std::string& uid) { return root_ / calendar / (uid + ".ics"); }

    Event timedEvent() {
        Event event;
        event.calendarIdentifier = "calendar";
        event.title = "Standup, daily; \"quoted\"";
        event.notes = "Line one\nLine two";
        event.location = "Room 4";
        event.timeZone = Zone{"Europe/Berlin", 0};
        event.start = utc(2025, 3, 10, 9);
        event.end = utc(2025, 3, 10, 9, 30);
        return event;
    }

    Event saved(Event event) {
        event.identifier = store_->saveEvent(event).value();
        return event;
    }
};

TEST_F(VdirStoreTest, AFreshStoreHasACalendarAndAReminderListThatAreTheDefaults) {
    auto events = store_->calendars(EntityType::event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].identifier, "calendar");
    EXPECT_EQ(events[0].title, "Calendar");
    EXPECT_EQ(events[0].sourceType, SourceType::local);
    EXPECT_EQ(events[0].sourceTitle, "Local");
    auto reminders = store_->calendars(EntityType::reminder);
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].identifier, "reminders");
    EXPECT_EQ(reminders[0].title, "Reminders");
    EXPECT_EQ(reminders[0].entityType, EntityType::reminder);
    EXPECT_EQ(store_->defaultCalendarForNewEvents()->identifier, "calendar");
    EXPECT_EQ(store_->defaultCalendarForNewReminders()->identifier, "reminders");
    EXPECT_EQ(store_->calendar("reminders")->title, "Reminders");
    EXPECT_EQ(store_->calendar("elsewhere"), std::nullopt);

    EXPECT_EQ(readFile(root_ / "calendar" / "displayname"), "Calendar");
    EXPECT_EQ(readFile(root_ / "calendar" / "kivo-entity"), "event");
    EXPECT_EQ(readFile(root_ / "reminders" / "kivo-entity"), "reminder");
    EXPECT_EQ(readFile(root_ / "reminders" / "kivo-default"), "");
    EXPECT_EQ(kivo::test::modeOf(root_), 0700u);
    EXPECT_EQ(kivo::test::modeOf(root_ / "calendar"), 0700u);
    EXPECT_EQ(kivo::test::modeOf(root_ / "calendar" / "displayname"), 0600u);

    // A store that is not fresh gets nothing more: the user's changes stand.
    fs::remove(root_ / "reminders" / "kivo-default");
    writeFile(root_ / "calendar" / "displayname", "Home\n");
    auto again = patientStore(root_);
    EXPECT_EQ(again->calendars(EntityType::event).at(0).title, "Home");
    EXPECT_EQ(again->calendars(EntityType::reminder).size(), 1u);
    EXPECT_EQ(again->defaultCalendarForNewReminders(), std::nullopt);
}

TEST_F(VdirStoreTest, ATimedEventWithAZoneAndAWeeklyRuleIsWrittenAsICalendarAndReadBack) {
    auto event = timedEvent();
    event.rule = RecurrenceRule{Frequency::weekly, 2, {{2, 0}, {4, 0}}, {}, {}, utc(2025, 6, 30), std::nullopt};
    event = saved(event);
    EXPECT_TRUE(std::regex_match(event.identifier, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << event.identifier;
    auto file = fileOf("calendar", event.identifier);
    EXPECT_EQ(kivo::test::modeOf(file), 0600u);

    auto calendar = parseFile(file);
    ASSERT_TRUE(calendar);
    auto* item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    ASSERT_TRUE(item);
    EXPECT_EQ(property(item, ICAL_UID_PROPERTY), event.identifier);
    EXPECT_STREQ(icalcomponent_get_summary(item), "Standup, daily; \"quoted\"");
    EXPECT_STREQ(icalcomponent_get_description(item), "Line one\nLine two");
    EXPECT_EQ(property(item, ICAL_DTSTART_PROPERTY), "20250310T100000");
    EXPECT_EQ(parameter(item, ICAL_DTSTART_PROPERTY, ICAL_TZID_PARAMETER), "TZID=Europe/Berlin");
    EXPECT_EQ(property(item, ICAL_DTEND_PROPERTY), "20250310T103000");
    EXPECT_EQ(property(item, ICAL_RRULE_PROPERTY), "FREQ=WEEKLY;UNTIL=20250630T000000Z;INTERVAL=2;BYDAY=MO,WE");
    auto* zone = icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT);
    ASSERT_TRUE(zone);
    EXPECT_EQ(property(zone, ICAL_TZID_PROPERTY), "Europe/Berlin");

    expectSameEvent(store_->event(event.identifier).value(), event);
}

TEST_F(VdirStoreTest, RulesKeepWhatTheyCanSay) {
    struct Case {
        const char* name;
        RecurrenceRule rule;
        const char* written;
        std::optional<RecurrenceRule> readBack;  // none: the rule itself
    };
    const Case cases[] = {
        {"daily, counted", {Frequency::daily, 1, {}, {}, {}, std::nullopt, 5}, "FREQ=DAILY;COUNT=5", {}},
        {"monthly, numbered weekdays", {Frequency::monthly, 1, {{2, 1}, {6, -1}}, {}, {}, std::nullopt, std::nullopt},
         "FREQ=MONTHLY;BYDAY=1MO,-1FR", {}},
        {"monthly, days from the end", {Frequency::monthly, 3, {}, {-1, 15}, {}, std::nullopt, std::nullopt},
         "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=-1,15", {}},
        {"yearly, months and weekday", {Frequency::yearly, 1, {{5, 4}}, {}, {11}, std::nullopt, std::nullopt},
         "FREQ=YEARLY;BYDAY=4TH;BYMONTH=11", {}},
        // A weekly rule holds neither week numbers nor days of the month.
        {"weekly, numbered weekday", {Frequency::weekly, 1, {{2, 1}, {2, 2}, {3, 0}}, {1}, {}, std::nullopt, std::nullopt},
         "FREQ=WEEKLY;BYDAY=MO,TU",
         RecurrenceRule{Frequency::weekly, 1, {{2, 0}, {3, 0}}, {}, {}, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = timedEvent();
        event.rule = c.rule;
        event = saved(event);
        auto calendar = parseFile(fileOf("calendar", event.identifier));
        auto* item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
        EXPECT_EQ(property(item, ICAL_RRULE_PROPERTY), c.written);
        EXPECT_EQ(store_->event(event.identifier)->rule, c.readBack.value_or(c.rule));
    }
}

TEST_F(VdirStoreTest, AnAllDayEventIsWrittenAsDaysWithAnExclusiveEnd) {
    const Zone local = zones::defaultZone();
    Event event;
    event.calendarIdentifier = "calendar";
    event.title = "Trip";
    event.allDay = true;
    // 8 and 9 March; daylight time starts in between.
    event.start = *zones::startOfDay(2025, 3, 8, local);
    event.end = *zones::startOfDay(2025, 3, 10, local) - seconds(1);
    event.rule = RecurrenceRule{Frequency::yearly, 1, {}, {}, {}, *zones::startOfDay(2028, 1, 1, local) - seconds(1),
                                std::nullopt};
    event = saved(event);

    auto calendar = parseFile(fileOf("calendar", event.identifier));
    auto* item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    EXPECT_EQ(property(item, ICAL_DTSTART_PROPERTY), "20250308");
    EXPECT_EQ(parameter(item, ICAL_DTSTART_PROPERTY, ICAL_VALUE_PARAMETER), "VALUE=DATE");
    EXPECT_EQ(property(item, ICAL_DTEND_PROPERTY), "20250310");
    EXPECT_EQ(property(item, ICAL_RRULE_PROPERTY), "FREQ=YEARLY;UNTIL=20271231");
    EXPECT_EQ(icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT), nullptr);

    expectSameEvent(store_->event(event.identifier).value(), event);
}

TEST_F(VdirStoreTest, AFixedOffsetIsAZoneOfItsOwnAndAFloatingTimeAWallTime) {
    auto fixed = timedEvent();
    fixed.timeZone = Zone{std::nullopt, 3600};
    fixed.rule = RecurrenceRule{Frequency::daily, 1, {}, {}, {}, utc(2025, 3, 20, 9), std::nullopt};
    fixed = saved(fixed);
    auto calendar = parseFile(fileOf("calendar", fixed.identifier));
    auto* item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    EXPECT_EQ(property(item, ICAL_DTSTART_PROPERTY), "20250310T100000");
    EXPECT_EQ(parameter(item, ICAL_DTSTART_PROPERTY, ICAL_TZID_PARAMETER), "TZID=UTC+0100");
    EXPECT_EQ(property(item, ICAL_RRULE_PROPERTY), "FREQ=DAILY;UNTIL=20250320T090000Z");
    auto* zone = icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT);
    ASSERT_TRUE(zone);
    EXPECT_EQ(property(zone, ICAL_TZID_PROPERTY), "UTC+0100");
    expectSameEvent(store_->event(fixed.identifier).value(), fixed);

    // UTC itself stays UTC times, whether named or an offset of 0.
    for (auto utcZone : {Zone{std::nullopt, 0}, Zone{"UTC", 0}}) {
        auto event = timedEvent();
        event.timeZone = utcZone;
        event = saved(event);
        calendar = parseFile(fileOf("calendar", event.identifier));
        item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
        EXPECT_EQ(property(item, ICAL_DTSTART_PROPERTY), "20250310T090000Z");
        EXPECT_EQ(icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT), nullptr);
    }

    auto floating = timedEvent();
    floating.timeZone.reset();
    floating.start = utc(2025, 3, 9, 6, 30);  // 01:30 in New York, before clocks go forward
    floating.end = utc(2025, 3, 9, 7, 30);    // 03:30, after
    floating = saved(floating);
    calendar = parseFile(fileOf("calendar", floating.identifier));
    item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    EXPECT_EQ(property(item, ICAL_DTSTART_PROPERTY), "20250309T013000");
    EXPECT_EQ(property(item, ICAL_DTEND_PROPERTY), "20250309T033000");
    expectSameEvent(store_->event(floating.identifier).value(), floating);
}

TEST_F(VdirStoreTest, RulesRepeatOnTheWallClockOfTheirZone) {
    struct Case {
        const char* name;
        Zone zone;
        Instant start;
        RecurrenceRule rule;
        std::vector<Instant> occurrences;
    };
    const RecurrenceRule mondayAndWednesday{Frequency::weekly, 1, {{2, 0}, {4, 0}}, {}, {}, std::nullopt, 4};
    const Case cases[] = {
        // Monday 3 March 2025, 20:00 at -05:00: Tuesday 01:00 UTC.
        {"fixed -05:00", Zone{std::nullopt, -18000}, utc(2025, 3, 4, 1), mondayAndWednesday,
         {utc(2025, 3, 4, 1), utc(2025, 3, 6, 1), utc(2025, 3, 11, 1), utc(2025, 3, 13, 1)}},
        // Tuesday 03:00 at +05:45: Monday 21:15 UTC.
        {"fixed +05:45", Zone{std::nullopt, 20700}, utc(2025, 3, 3, 21, 15),
         {Frequency::weekly, 1, {{3, 0}}, {}, {}, std::nullopt, 3},
         {utc(2025, 3, 3, 21, 15), utc(2025, 3, 10, 21, 15), utc(2025, 3, 17, 21, 15)}},
        // Monday 08:00 at +14:00: Sunday 18:00 UTC.
        {"fixed +14:00", Zone{std::nullopt, 50400}, utc(2025, 3, 2, 18),
         {Frequency::weekly, 1, {{2, 0}}, {}, {}, std::nullopt, 3},
         {utc(2025, 3, 2, 18), utc(2025, 3, 9, 18), utc(2025, 3, 16, 18)}},
        // The 1st of the month at 00:30 +02:00: the evening before in UTC.
        {"monthly near midnight", Zone{std::nullopt, 7200}, utc(2024, 12, 31, 22, 30),
         {Frequency::monthly, 1, {}, {1}, {}, std::nullopt, 3},
         {utc(2024, 12, 31, 22, 30), utc(2025, 1, 31, 22, 30), utc(2025, 2, 28, 22, 30)}},
        // A name ICU knows and libical does not; 09:00 stays 09:00 after daylight time begins.
        {"PST across the change", Zone{"PST", 0}, utc(2025, 3, 3, 17),
         {Frequency::weekly, 1, {{2, 0}}, {}, {}, std::nullopt, 3},
         {utc(2025, 3, 3, 17), utc(2025, 3, 10, 16), utc(2025, 3, 17, 16)}},
        {"PST, until an instant after the change", Zone{"PST", 0}, utc(2025, 3, 3, 17),
         {Frequency::weekly, 1, {{2, 0}}, {}, {}, utc(2025, 3, 10, 16), std::nullopt},
         {utc(2025, 3, 3, 17), utc(2025, 3, 10, 16)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = timedEvent();
        event.timeZone = c.zone;
        event.start = c.start;
        event.end = c.start + minutes(30);
        event.rule = c.rule;
        event = saved(event);
        EXPECT_EQ(utcTexts(expansion(fileOf("calendar", event.identifier), utc(2026, 1, 1))), utcTexts(c.occurrences));
        expectSameEvent(store_->event(event.identifier).value(), event);
    }
}

TEST_F(VdirStoreTest, EveryZoneLibicalLacksRepeatsByIcusRules) {
    // Every Monday of 2025 at 09:00 local time, through both changes of either hemisphere.
    std::unique_ptr<icu::StringEnumeration> all(icu::TimeZone::createEnumeration());
    UErrorCode status = U_ZERO_ERROR;
    int lacking = 0;
    while (const char* id = all->next(nullptr, status)) {
        if (!zones::isKnown(id) || icaltimezone_get_builtin_timezone(id)) continue;
        ++lacking;
        SCOPED_TRACE(id);
        const Zone zone{std::string(id), 0};
        auto event = timedEvent();
        event.timeZone = zone;
        event.start = *zones::startOfDay(2025, 1, 6, zone) + hours(9);
        event.end = event.start + hours(1);
        event.rule = RecurrenceRule{Frequency::weekly, 1, {{2, 0}}, {}, {}, std::nullopt, 52};
        event = saved(event);
        auto expanded = expansion(fileOf("calendar", event.identifier), utc(2026, 1, 1));
        ASSERT_EQ(expanded.size(), 52u);
        auto day = zones::LocalTime{2025, 1, 6};
        for (auto instant : expanded) {
            EXPECT_EQ(zones::localTime(instant, zone), (zones::LocalTime{day.year, day.month, day.day, 9, 0, 0}));
            for (int i = 0; i < 7; ++i) day = zones::nextDay(day);
        }
    }
    EXPECT_GT(lacking, 0);
}

// Before a zone's first observance readers disagree (one takes the offset it changes from, another
// the one it changes to), so every zone written has an observance in force from the event's start.
TEST_F(VdirStoreTest, EveryZoneWrittenHasAnObservanceInForceFromTheEventsStart) {
    struct Case {
        Zone zone;
        Instant start;
    };
    const Case cases[] = {
        // 09:00 on 10 February 2027, before ICU's rules for the name begin with daylight time.
        {Zone{"PST", 0}, utc(2027, 2, 10, 17)},
        // Before the first observance the database has.
        {Zone{"America/Los_Angeles", 0}, utc(1850, 2, 10, 17)},
        {Zone{"EST5EDT", 0}, utc(1900, 2, 10, 14)},
        {Zone{"Etc/GMT+8", 0}, utc(1850, 2, 10, 17)},
        {Zone{std::nullopt, 3600}, utc(1960, 2, 10, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone.identifier.value_or(std::to_string(c.zone.offsetSeconds)));
        auto event = timedEvent();
        event.timeZone = c.zone;
        event.start = c.start;
        event.end = c.start + hours(1);
        event = saved(event);
        auto calendar = parseFile(fileOf("calendar", event.identifier));
        auto* zone = icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT);
        ASSERT_TRUE(zone);
        std::optional<Instant> first;
        for (auto kind : {ICAL_XSTANDARD_COMPONENT, ICAL_XDAYLIGHT_COMPONENT})
            for (auto* o = icalcomponent_get_first_component(zone, kind); o; o = icalcomponent_get_next_component(zone, kind)) {
                auto since = icalproperty_get_dtstart(icalcomponent_get_first_property(o, ICAL_DTSTART_PROPERTY));
                auto from = icalproperty_get_tzoffsetfrom(icalcomponent_get_first_property(o, ICAL_TZOFFSETFROM_PROPERTY));
                auto onset = utc(since.year, since.month, since.day, since.hour, since.minute, since.second) - seconds(from);
                first = first ? std::min(*first, onset) : onset;
            }
        ASSERT_TRUE(first);
        EXPECT_LE(*first, c.start) << utcText(*first);
        expectSameEvent(store_->event(event.identifier).value(), event);
    }
}

TEST_F(VdirStoreTest, RemindersAreToDosDueOnADayOrAtAWallTime) {
    Reminder day{"", "reminders", "Pay rent", "Before noon", DateComponents{2025, 3, 10, {}, {}, {}}};
    Reminder timed{"", "reminders", "Call", std::nullopt, DateComponents{2025, 3, 10, 9, 30, 0}};
    Reminder none{"", "reminders", "Someday", std::nullopt, std::nullopt};
    for (auto* reminder : {&day, &timed, &none}) reminder->identifier = store_->saveReminder(*reminder).value();

    auto calendar = parseFile(fileOf("reminders", day.identifier));
    auto* item = icalcomponent_get_first_component(calendar.get(), ICAL_VTODO_COMPONENT);
    ASSERT_TRUE(item);
    EXPECT_EQ(property(item, ICAL_SUMMARY_PROPERTY), "Pay rent");
    EXPECT_EQ(property(item, ICAL_DESCRIPTION_PROPERTY), "Before noon");
    EXPECT_EQ(property(item, ICAL_DUE_PROPERTY), "20250310");
    calendar = parseFile(fileOf("reminders", timed.identifier));
    item = icalcomponent_get_first_component(calendar.get(), ICAL_VTODO_COMPONENT);
    EXPECT_EQ(property(item, ICAL_DUE_PROPERTY), "20250310T093000");
    EXPECT_EQ(parameter(item, ICAL_DUE_PROPERTY, ICAL_TZID_PARAMETER), "");

    for (auto* saved : {&day, &timed, &none}) {
        auto read = store_->reminder(saved->identifier).value();
        EXPECT_EQ(read.calendarIdentifier, "reminders");
        EXPECT_EQ(read.title, saved->title);
        EXPECT_EQ(read.notes, saved->notes);
        EXPECT_EQ(read.due, saved->due);
    }
}

TEST_F(VdirStoreTest, RemovingTakesTheFileOrOneOccurrence) {
    auto reminder = store_->saveReminder({"", "reminders", "Milk", std::nullopt, std::nullopt}).value();
    store_->removeReminder(reminder);
    EXPECT_FALSE(fs::exists(fileOf("reminders", reminder)));
    EXPECT_EQ(store_->itemKind(reminder), std::nullopt);
    EXPECT_EQ(descriptionOf([&] { store_->removeReminder(reminder); }), "No such reminder.");

    auto single = saved(timedEvent());
    store_->removeEvent(single.identifier);
    EXPECT_FALSE(fs::exists(fileOf("calendar", single.identifier)));

    auto weekly = timedEvent();
    weekly.rule = RecurrenceRule{Frequency::weekly, 1, {}, {}, {}, std::nullopt, std::nullopt};
    weekly = saved(weekly);
    store_->removeEvent(weekly.identifier);
    store_->removeEvent(weekly.identifier);
    auto calendar = parseFile(fileOf("calendar", weekly.identifier));
    ASSERT_TRUE(calendar);
    auto* item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    EXPECT_EQ(values(item, ICAL_EXDATE_PROPERTY), (std::vector<std::string>{"20250310T100000", "20250317T100000"}));
    EXPECT_EQ(parameter(item, ICAL_EXDATE_PROPERTY, ICAL_TZID_PARAMETER), "TZID=Europe/Berlin");
    EXPECT_TRUE(store_->event(weekly.identifier).has_value());

    // Days are excluded as days; the last occurrence takes the file with it.
    Event twice;
    twice.calendarIdentifier = "calendar";
    twice.title = "Twice";
    twice.allDay = true;
    twice.start = *zones::startOfDay(2025, 3, 10, zones::defaultZone());
    twice.end = *zones::startOfDay(2025, 3, 11, zones::defaultZone()) - seconds(1);
    twice.rule = RecurrenceRule{Frequency::daily, 1, {}, {}, {}, std::nullopt, 2};
    twice = saved(twice);
    store_->removeEvent(twice.identifier);
    calendar = parseFile(fileOf("calendar", twice.identifier));
    item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    EXPECT_EQ(values(item, ICAL_EXDATE_PROPERTY), (std::vector<std::string>{"20250310"}));
    store_->removeEvent(twice.identifier);
    EXPECT_FALSE(fs::exists(fileOf("calendar", twice.identifier)));

    // A rule that ends at the instant of its second occurrence (10:00 in Berlin, 09:00 UTC).
    auto untilSecond = timedEvent();
    untilSecond.rule = RecurrenceRule{Frequency::weekly, 1, {}, {}, {}, utc(2025, 3, 17, 9), std::nullopt};
    untilSecond = saved(untilSecond);
    store_->removeEvent(untilSecond.identifier);
    EXPECT_TRUE(fs::exists(fileOf("calendar", untilSecond.identifier)));
    store_->removeEvent(untilSecond.identifier);
    EXPECT_FALSE(fs::exists(fileOf("calendar", untilSecond.identifier)));
}

// The occurrence that the identifier yields is removed as the user sees it: the component that
// moved it goes too, however its RECURRENCE-ID names the occurrence.
TEST_F(VdirStoreTest, ARemovedOccurrenceTakesTheChangeThatMovedItWithIt) {
    store_->calendars(EntityType::event);
    const char* overrides[] = {"RECURRENCE-ID;TZID=Europe/Berlin:20270118T090000\n", "RECURRENCE-ID:20270118T080000Z\n"};
    for (const char* override : overrides) {
        SCOPED_TRACE(override);
        const auto file = root_ / "calendar" / "team.ics";
        writeFile(file, kivo::test::movedMeeting("\r\n", override));
        store_->removeEvent(kivo::test::kMovedMeetingUid);
        auto calendar = parseFile(file);
        ASSERT_TRUE(calendar);
        std::size_t events = 0;
        for (auto* c = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT); c;
             c = icalcomponent_get_next_component(calendar.get(), ICAL_VEVENT_COMPONENT))
            ++events;
        EXPECT_EQ(events, 1u);
        auto* item = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
        EXPECT_EQ(values(item, ICAL_EXDATE_PROPERTY),
                  (std::vector<std::string>{"20270104T090000", "20270111T090000", "20270118T090000"}));
        EXPECT_EQ(utcTexts(expansion(file, utc(2028, 1, 1))), std::vector<std::string>{"2027-01-25T08:00:00Z"});
        // The last occurrence takes the file.
        store_->removeEvent(kivo::test::kMovedMeetingUid);
        EXPECT_FALSE(fs::exists(file));
    }
}

// A rewrite changes the lines it means to change and keeps every other byte: line ends, folds,
// parameters and the lines the iCalendar library reads as errors.
TEST_F(VdirStoreTest, ARemovalKeepsEveryOtherByteOfTheFile) {
    store_->calendars(EntityType::event);
    // The file's line ends; and where the last two lines end with a carriage return alone, as
    // the library reads them once no line feed is left.
    const std::pair<std::string, std::string> endings[] = {{"\r\n", "\r\n"}, {"\n", "\n"}, {"\r", "\r"}, {"\n", "\r"}};
    for (const auto& [ending, last] : endings) {
        SCOPED_TRACE(testing::PrintToString(ending + last));
        const auto file = root_ / "calendar" / "team.ics";
        auto before = kivo::test::movedMeeting(ending);
        before.replace(before.rfind("END:VEVENT"), std::string::npos, "END:VEVENT" + last + "END:VCALENDAR" + last);
        writeFile(file, before);
        store_->removeEvent(kivo::test::kMovedMeetingUid);
        auto expected = before;
        const auto change = expected.find("BEGIN:VEVENT" + ending + "UID:planning@example.org" + ending + "RECURRENCE-ID");
        expected.erase(change, expected.find("END:VEVENT", change) + 10 + ending.size() - change);
        expected.insert(expected.find("BEGIN:VALARM"), "EXDATE;TZID=Europe/Berlin:20270118T090000" + ending);
        EXPECT_EQ(readFile(file), expected);
        EXPECT_NE(readFile(file).find("X-WR-CALDESC:" + ending), std::string::npos);
    }
}

// A file of several items, as an export dropped into the folder: each is found wherever it lies,
// and each removal takes that item's components alone. The time zones stay with the last item.
TEST_F(VdirStoreTest, AFileOfSeveralItemsLosesOnlyTheItemRemoved) {
    store_->calendars(EntityType::event);
    auto event = [](const std::string& uid, const std::string& start) {
        return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20261201T080000Z\r\nSUMMARY:" + uid +
               "\r\nDTSTART;TZID=Europe/Berlin:" + start + "\r\nEND:VEVENT\r\n";
    };
    const std::string head = kivo::test::movedMeeting().substr(0, kivo::test::movedMeeting().find("BEGIN:VEVENT"));
    const std::string first = event("first", "20270301T090000"), second = event("second", "20270302T090000"),
                      third = event("third", "20270303T090000"),
                      todo = "BEGIN:VTODO\r\nUID:todo\r\nDTSTAMP:20261201T080000Z\r\nSUMMARY:Todo\r\nEND:VTODO\r\n";
    const std::string tail = "END:VCALENDAR\r\n";
    const auto file = root_ / "calendar" / "export.ics";
    writeFile(file, head + first + second + todo + third + tail);

    EXPECT_EQ(store_->event("second").value().title, "second");
    EXPECT_EQ(store_->event("third").value().start, utc(2027, 3, 3, 8));
    store_->removeEvent("first");
    EXPECT_EQ(readFile(file), head + second + todo + third + tail);
    EXPECT_EQ(store_->itemKind("first"), std::nullopt);
    store_->removeReminder("todo");
    EXPECT_EQ(readFile(file), head + second + third + tail);

    // Saved again, an item moves to a file of its own and leaves the others where they were.
    auto moved = store_->event("second").value();
    moved.title = "Second, renamed";
    EXPECT_EQ(store_->saveEvent(moved), "second");
    EXPECT_EQ(readFile(file), head + third + tail);
    EXPECT_EQ(store_->event("second").value().title, "Second, renamed");
    EXPECT_TRUE(fs::exists(fileOf("calendar", "second")));

    store_->removeEvent("third");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store_->itemKind("second"), EntityType::event);
}

// Where the library reads the file's components otherwise than its lines pair up (a stray END
// inside the change), no text of ours is known to keep the rest: nothing is written.
TEST_F(VdirStoreTest, AFileWhoseComponentsTheLibraryReadsOtherwiseIsNotChanged) {
    store_->calendars(EntityType::event);
    auto bareWeekly = kivo::test::bareEvent();
    bareWeekly.insert(bareWeekly.find("END:VEVENT"), "RRULE:FREQ=WEEKLY;COUNT=2\r\nEND:X-B\r\n");
    struct Case {
        const char* name;
        std::string uid, text;
    };
    const Case cases[] = {
        {"in a calendar", kivo::test::kMovedMeetingUid,
         kivo::test::movedMeeting("\r\n", "RECURRENCE-ID;TZID=Europe/Berlin:20270118T090000\nEND:X-B\n")},
        {"without a calendar", kivo::test::kBareEventUid, bareWeekly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = root_ / "calendar" / "team.ics";
        writeFile(file, c.text);
        ASSERT_TRUE(store_->event(c.uid).has_value());
        EXPECT_EQ(descriptionOf([&] { store_->removeEvent(c.uid); }),
                  "The calendar file “" + file.string() +
                      "” cannot be changed without changing more of it than the event. Remove it with the program "
                      "that wrote it.");
        EXPECT_EQ(readFile(file), c.text);
    }
}

// A series of dates, with a rule or without: each removal takes the occurrence the identifier
// yields, whether DTSTART, an RDATE or the rule gives it, by an EXDATE in the form of the date it
// excludes; the other dates stay (as libical expands them, in time order), and the last takes the
// file. khal reads the same (AppleMethodsTest).
TEST_F(VdirStoreTest, ASeriesOfDatesLosesOnlyTheOccurrenceRemoved) {
    store_->calendars(EntityType::event);
    struct Case {
        const char* uid;
        std::string text;
        std::vector<std::string> exclusions;  // each removal's line, but the last
    };
    const Case cases[] = {
        {kivo::test::kConferenceUid,
         kivo::test::conferenceDays(),
         {"EXDATE;VALUE=DATE:20270308", "EXDATE;VALUE=DATE:20270309", "EXDATE;VALUE=DATE:20270310"}},
        {kivo::test::kCourseUid,
         kivo::test::courseMondays("\n"),
         {"EXDATE;TZID=Europe/Berlin:20270111T180000", "EXDATE;TZID=Europe/Berlin:20270118T180000"}},
        // The date comes before the rule's second occurrence.
        {kivo::test::kClinicUid,
         kivo::test::clinicRuleAndDate(),
         {"EXDATE;TZID=Europe/Berlin:20270104T090000", "EXDATE:20270106T080000Z"}},
    };
    auto occurrences = [](const fs::path& file) {
        auto out = expansion(file, utc(2028, 1, 1));
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const auto file = root_ / "calendar" / "series.ics";
        writeFile(file, c.text);
        const auto all = occurrences(file);
        ASSERT_EQ(all.size(), c.exclusions.size() + 1);
        const std::string ending = c.text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        auto expected = c.text;
        for (std::size_t removed = 0; removed < c.exclusions.size(); ++removed) {
            store_->removeEvent(c.uid);
            expected.insert(expected.find("END:VEVENT"), c.exclusions[removed] + ending);
            ASSERT_EQ(readFile(file), expected);
            EXPECT_EQ(occurrences(file), std::vector<Instant>(all.begin() + removed + 1, all.end()));
            EXPECT_TRUE(store_->event(c.uid).has_value());
        }
        store_->removeEvent(c.uid);
        EXPECT_FALSE(fs::exists(file));
    }
}

// As an Android sync adapter writes a file: the VTIMEZONE after the VEVENT that names it.
TEST_F(VdirStoreTest, ATimeZoneWrittenAfterTheEventDoesNotStandInTheWayOfARemoval) {
    store_->calendars(EntityType::event);
    for (const char* ending : {"\r\n", "\n"}) {
        SCOPED_TRACE(testing::PrintToString(ending));
        const auto file = root_ / "calendar" / "class.ics";
        const auto text = kivo::test::zoneAfterEvent(ending);
        writeFile(file, text);
        EXPECT_EQ(store_->event(kivo::test::kZoneAfterUid).value().start, utc(2027, 1, 5, 18));
        store_->removeEvent(kivo::test::kZoneAfterUid);
        auto expected = text;
        expected.insert(expected.find("END:VEVENT"), "EXDATE;TZID=Europe/Berlin:20270105T190000" + std::string(ending));
        EXPECT_EQ(readFile(file), expected);
        EXPECT_EQ(utcTexts(expansion(file, utc(2028, 1, 1))),
                  (std::vector<std::string>{"2027-01-12T18:00:00Z", "2027-01-19T18:00:00Z", "2027-01-26T18:00:00Z"}));
    }
}

// Items that libical reads without a VCALENDAR around them, and calendars concatenated in one
// file: each item is found, and a removal changes its own lines alone.
TEST_F(VdirStoreTest, ItemsWithoutACalendarAndFilesOfSeveralCalendarsAreFoundAndChanged) {
    store_->calendars(EntityType::event);
    const auto bare = root_ / "calendar" / "meetup.ics";
    writeFile(bare, kivo::test::bareEvent("\n"));
    auto event = store_->event(kivo::test::kBareEventUid).value();
    EXPECT_EQ(event.title, "Board games night");
    EXPECT_EQ(event.location, "Caf\xC3\xA9 Nord");
    EXPECT_EQ(event.start, utc(2027, 3, 10, 18));
    EXPECT_EQ(event.end, utc(2027, 3, 10, 21));
    EXPECT_EQ(event.calendarIdentifier, "calendar");
    store_->removeEvent(kivo::test::kBareEventUid);
    EXPECT_FALSE(fs::exists(bare));

    const auto task = root_ / "reminders" / "task.ics";
    writeFile(task, kivo::test::bareTodo());
    auto reminder = store_->reminder(kivo::test::kBareTodoUid).value();
    EXPECT_EQ(reminder.title, "Renew the passport");
    EXPECT_EQ(reminder.due, (DateComponents{2027, 4, 1, std::nullopt, std::nullopt, std::nullopt}));
    store_->removeReminder(kivo::test::kBareTodoUid);
    EXPECT_FALSE(fs::exists(task));

    // A bare repeating event gets its EXDATE among its own lines.
    auto weekly = kivo::test::bareEvent();
    weekly.insert(weekly.find("END:VEVENT"), "RRULE:FREQ=WEEKLY;COUNT=2\r\n");
    writeFile(bare, weekly);
    store_->removeEvent(kivo::test::kBareEventUid);
    auto expected = weekly;
    expected.insert(expected.find("END:VEVENT"), "EXDATE:20270310T180000Z\r\n");
    EXPECT_EQ(readFile(bare), expected);
    store_->removeEvent(kivo::test::kBareEventUid);
    EXPECT_FALSE(fs::exists(bare));

    // Two calendars: an occurrence goes from the first, the second goes whole once its one item
    // is removed, and the first stays byte for byte.
    const auto both = root_ / "calendar" / "concatenated.ics";
    const auto text = kivo::test::twoCalendars();
    writeFile(both, text);
    EXPECT_EQ(store_->event("dinner").value().start, utc(2027, 3, 5, 19));
    EXPECT_EQ(store_->event("review").value().start, utc(2027, 3, 1, 9));
    store_->removeEvent("review");
    expected = text;
    expected.insert(expected.find("END:VEVENT"), "EXDATE;TZID=Europe/Berlin:20270301T100000\r\n");
    EXPECT_EQ(readFile(both), expected);
    store_->removeEvent("dinner");
    expected.erase(expected.find("END:VCALENDAR\r\n") + 15);
    EXPECT_EQ(readFile(both), expected);
    EXPECT_EQ(utcTexts(expansion(both, utc(2028, 1, 1), "review")),
              (std::vector<std::string>{"2027-03-08T09:00:00Z", "2027-03-15T09:00:00Z"}));
    EXPECT_EQ(store_->itemKind("dinner"), std::nullopt);

    // The second calendar's item removed first: the first calendar stays as it was.
    writeFile(both, text);
    store_->removeEvent("dinner");
    EXPECT_EQ(readFile(both), text.substr(0, text.find("END:VCALENDAR\r\n") + 15));
}

TEST_F(VdirStoreTest, IdentifiersOfTheOtherKindNameNothingToRemove) {
    auto event = saved(timedEvent());
    auto reminder = store_->saveReminder({"", "reminders", "Milk", std::nullopt, std::nullopt}).value();
    EXPECT_EQ(store_->itemKind(event.identifier), EntityType::event);
    EXPECT_EQ(store_->itemKind(reminder), EntityType::reminder);
    EXPECT_EQ(store_->itemKind("nothing"), std::nullopt);
    EXPECT_EQ(store_->reminder(event.identifier), std::nullopt);
    EXPECT_EQ(store_->event(reminder), std::nullopt);

    EXPECT_EQ(descriptionOf([&] { store_->removeReminder(event.identifier); }), "No such reminder.");
    EXPECT_EQ(descriptionOf([&] { store_->removeEvent(reminder); }), "No such event.");
    EXPECT_EQ(descriptionOf([&] { store_->removeEvent(""); }), "No such event.");
    EXPECT_TRUE(fs::exists(fileOf("calendar", event.identifier)));
    EXPECT_TRUE(fs::exists(fileOf("reminders", reminder)));
}

TEST_F(VdirStoreTest, SavesIntoNoCalendarOrOneOfTheOtherTypeWriteNothing) {
    store_->calendars(EntityType::event);  // the fresh store's folders
    auto event = timedEvent();
    struct Case {
        std::string calendar, description;
    };
    const Case eventCases[] = {
        {"", "No calendar has been set."},
        {"gone", "No calendar has the identifier “gone”."},
        {"reminders", "The calendar “Reminders” cannot hold events."},
    };
    for (const auto& c : eventCases) {
        event.calendarIdentifier = c.calendar;
        EXPECT_EQ(descriptionOf([&] { store_->saveEvent(event); }), c.description);
    }
    EXPECT_EQ(descriptionOf([&] { store_->saveReminder({"", "calendar", "Milk", std::nullopt, std::nullopt}); }),
              "The calendar “Calendar” cannot hold reminders.");
    // A rule no file can hold is refused before anything is written.
    event.calendarIdentifier = "calendar";
    event.rule = RecurrenceRule{Frequency::monthly, 1, {}, {0}, {}, std::nullopt, std::nullopt};
    descriptionOf([&] { store_->saveEvent(event); });
    for (const char* folder : {"calendar", "reminders"})
        for (const auto& entry : fs::directory_iterator(root_ / folder))
            EXPECT_NE(entry.path().extension(), ".ics") << entry.path();
}

TEST_F(VdirStoreTest, AnItemTooLargeToReadBackIsNeverWritten) {
    // The store's own limit: 16 MiB of notes, folded and with the rest of the item, pass it.
    const std::string over(kMaxItemBytes, 'x');
    auto event = timedEvent();
    event.notes = over;
    EXPECT_EQ(descriptionOf([&] { store_->saveEvent(event); }),
              "The event is too large to be saved in a calendar file, which holds at most 16 MiB.");
    EXPECT_EQ(descriptionOf([&] { store_->saveReminder({"", "reminders", "Milk", over, std::nullopt}); }),
              "The reminder is too large to be saved in a calendar file, which holds at most 16 MiB.");
    for (const char* folder : {"calendar", "reminders"})
        for (const auto& entry : fs::directory_iterator(root_ / folder))
            EXPECT_NE(entry.path().extension(), ".ics") << entry.path();

    // One limit both ways, shown at a small one (reading 16 MiB is slow under the sanitizers):
    // the largest item written is found again, one byte of notes more is refused, and that file,
    // put there by another program, is not read but makes its lookup fail.
    constexpr std::size_t limit = 64u << 10;
    auto small = patientStore(root_, {.itemBytes = limit});
    auto withNotes = [&](std::size_t length) {
        auto e = timedEvent();
        e.identifier = "big";
        e.notes = std::string(length, 'x');
        return e;
    };
    std::size_t fits = 0, tooMany = limit;  // notes lengths whose file is within, and beyond, the limit
    while (tooMany - fits > 1) {
        auto middle = (fits + tooMany) / 2;
        (ical::writeEvent(withNotes(middle), "big").size() <= limit ? fits : tooMany) = middle;
    }
    EXPECT_EQ(small->saveEvent(withNotes(fits)), "big");
    EXPECT_LE(fs::file_size(fileOf("calendar", "big")), limit);
    EXPECT_EQ(small->event("big")->notes, withNotes(fits).notes);
    EXPECT_EQ(descriptionOf([&] { small->saveEvent(withNotes(tooMany)); }),
              "The event is too large to be saved in a calendar file, which holds at most 65536 bytes.");
    EXPECT_EQ(small->event("big")->notes, withNotes(fits).notes);
    writeFile(fileOf("calendar", "big"), ical::writeEvent(withNotes(tooMany), "big"));
    EXPECT_EQ(descriptionOf([&] { small->event("big"); }),
              "The calendar file “" + fileOf("calendar", "big").string() +
                  "” is too large to be read: a calendar file holds at most 65536 bytes, 200000 lines, 100 "
                  "parameters in a line, 4096 parameters and one more for every 8 of its bytes, a reach of 1 MiB and "
                  "8 bytes more for each of its bytes (the bytes from each parameter to its line's value, summed) and "
                  "components nested 32 deep. Shorten or remove it with the program that wrote it, then try again.");
    EXPECT_TRUE(store_->event("big").has_value());
}

TEST_F(VdirStoreTest, TextsAreStoredWholeOrNotAtAll) {
    // Every character a TEXT value carries comes back as it was: tab, line feed, the characters
    // it escapes, C1 controls and separators, and characters of four bytes across a folded line.
    const std::string kept[] = {
        "tab\there\nline two; comma, back\\slash \"quoted\" colon:",
        "\xC2\x85 next line, \xE2\x80\xA8 line separator, \xC3\xA9t\xC3\xA9",
        std::string(73, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" + std::string(80, 'b'),
    };
    for (const auto& text : kept) {
        SCOPED_TRACE(text);
        auto event = timedEvent();
        event.title = text;
        event.notes = text;
        event.location = text;
        event = saved(event);
        expectSameEvent(store_->event(event.identifier).value(), event);
        auto reminder = store_->saveReminder({"", "reminders", text, text, std::nullopt}).value();
        EXPECT_EQ(store_->reminder(reminder)->title, text);
        EXPECT_EQ(store_->reminder(reminder)->notes, text);
    }

    // What it cannot carry is refused, in every text of either kind, and nothing is written.
    auto files = [&] {
        std::size_t count = 0;
        for (const char* folder : {"calendar", "reminders"})
            for (const auto& entry : fs::directory_iterator(root_ / folder)) count += entry.path().extension() == ".ics";
        return count;
    };
    const auto before = files();
    const std::string refused[] = {
        std::string("A\0B", 3), "lone\rreturn", "two lines\r\n", "bell\x07", "escape\x1B[0m", "delete\x7F",
        "bad \xFF UTF-8",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(testing::PrintToString(text));
        for (const char* field : {"title", "notes", "location"}) {
            auto event = timedEvent();
            (std::string(field) == "title" ? event.title : std::string(field) == "notes" ? *event.notes : *event.location) =
                text;
            EXPECT_EQ(descriptionOf([&] { store_->saveEvent(event); }),
                      std::string("A character in the ") + field + " cannot be saved in a calendar file.");
        }
        EXPECT_EQ(descriptionOf([&] { store_->saveReminder({"", "reminders", text, std::nullopt, std::nullopt}); }),
                  "A character in the title cannot be saved in a calendar file.");
        EXPECT_EQ(descriptionOf([&] { store_->saveReminder({"", "reminders", "Milk", text, std::nullopt}); }),
                  "A character in the notes cannot be saved in a calendar file.");
    }
    EXPECT_EQ(files(), before);
}

TEST_F(VdirStoreTest, SavingAnItemAgainReplacesItsFile) {
    auto event = saved(timedEvent());
    event.title = "Renamed";
    EXPECT_EQ(store_->saveEvent(event), event.identifier);
    EXPECT_EQ(store_->event(event.identifier)->title, "Renamed");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "calendar"), fs::directory_iterator{}), 4);  // + 3 markers
}

TEST_F(VdirStoreTest, FilesOfOtherProgramsAreFoundByTheirUid) {
    fs::create_directories(root_ / "work");
    writeFile(root_ / "work" / "displayname", "Work\n");
    writeFile(root_ / "work" / "exported-1.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:meeting@example.org\r\n"
              "DTSTAMP:20250101T000000Z\r\nSUMMARY:Review\r\nDTSTART:20250310T140000Z\r\nDURATION:PT45M\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n");
    writeFile(root_ / "work" / "broken.ics", "not a calendar");
    // A UID line is read unfolded and with its escapes undone.
    writeFile(root_ / "work" / "folded.ics", otherEvent("fol\r\n ded"));
    writeFile(root_ / "work" / "escaped.ics", otherEvent("a\\,b\\;c"));
    // After an event without a UID, which names no item.
    const std::string noUid = "BEGIN:VEVENT\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T140000Z\r\nEND:VEVENT\r\n";
    auto afterNoUid = otherEvent("after-no-uid");
    writeFile(root_ / "work" / "second.ics", afterNoUid.insert(afterNoUid.find("BEGIN:VEVENT"), noUid));

    // Not a fresh store: no collections are added beside the one found.
    auto calendars = store_->calendars(EntityType::event);
    ASSERT_EQ(calendars.size(), 1u);
    EXPECT_EQ(calendars[0].title, "Work");
    auto event = store_->event("meeting@example.org").value();
    EXPECT_EQ(event.calendarIdentifier, "work");
    EXPECT_EQ(event.start, utc(2025, 3, 10, 14));
    EXPECT_EQ(event.end, utc(2025, 3, 10, 14, 45));
    store_->removeEvent("meeting@example.org");
    EXPECT_FALSE(fs::exists(root_ / "work" / "exported-1.ics"));
    EXPECT_EQ(store_->itemKind("folded"), EntityType::event);
    EXPECT_EQ(store_->itemKind("a,b;c"), EntityType::event);
    EXPECT_EQ(store_->itemKind("after-no-uid"), EntityType::event);
    // Its removal would leave only an event without a UID, which no lookup reads as an item: the
    // file stays as it is.
    EXPECT_EQ(descriptionOf([&] { store_->removeEvent("after-no-uid"); }),
              "The calendar file “" + (root_ / "work" / "second.ics").string() +
                  "” cannot be changed without changing more of it than the event. Remove it with the program "
                  "that wrote it.");
    EXPECT_EQ(readFile(root_ / "work" / "second.ics"), afterNoUid);
}

// Files as other programs write or damage them, each named otherwise than by its UID: the item
// is the one libical reads in the whole text, and a delete removes it.
TEST_F(VdirStoreTest, AFileIsReadAsLibicalReadsItsWholeText) {
    store_->calendars(EntityType::event);
    auto withUidLine = [](const std::string& line) {
        auto text = otherEvent("abc");
        return text.replace(text.find("UID:abc\r\n"), 9, line);
    };
    // Converted to CRLF twice: every line ends in two carriage returns and a line feed.
    auto convertedTwice = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n' && !out.empty() && out.back() == '\r') out += '\r';
            out += c;
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"after a byte order mark", "\xEF\xBB\xBF" + otherEvent("abc")},
        {"a carriage return before the colon", withUidLine("UID\r:abc\r\n")},
        {"a vertical tab before the colon", withUidLine("UID\v:abc\r\n")},
        {"a form feed before the colon", withUidLine("UID\f:abc\r\n")},
        {"a vertical tab before a parameter", withUidLine("UID\v;X-A=1:abc\r\n")},
        {"a folded carriage return", withUidLine("UID\r\n \r:abc\r\n")},
        {"converted to CRLF twice, with later folds", convertedTwice(otherEvent("abc", "DESCRIPTION:Fol\r\n ded\r\n"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // libical's own reading of the text.
        Ical whole(icalparser_parse_string(c.text.c_str()));
        ASSERT_TRUE(whole);
        ASSERT_EQ(icalcomponent_isa(whole.get()), ICAL_VCALENDAR_COMPONENT);
        auto* item = icalcomponent_get_first_component(whole.get(), ICAL_VEVENT_COMPONENT);
        ASSERT_TRUE(item);
        ASSERT_STREQ(icalcomponent_get_uid(item), "abc");

        writeFile(root_ / "calendar" / "exported.ics", c.text);
        EXPECT_EQ(store_->itemKind("abc"), EntityType::event);
        store_->removeEvent("abc");
        EXPECT_FALSE(fs::exists(root_ / "calendar" / "exported.ics"));
    }
}

// A short UID in one calendar, and another calendar whose files are named after their own UIDs,
// which contain it: a file whose UID lines give another UID is no candidate and costs no parse.
TEST_F(VdirStoreTest, AFileWhoseUidLinesGiveAnotherUidIsNoCandidate) {
    auto check = std::make_shared<ParseCheck>(helperProgram("kivo-calendar-check"), minutes(5));
    auto store = makeVdirStore(root_, {}, check);
    fs::create_directories(root_ / "a-numbers");
    fs::create_directories(root_ / "b-mine");
    for (int i = 10; i < 100; ++i) writeFile(root_ / "a-numbers" / (std::to_string(i) + ".ics"), otherEvent(std::to_string(i)));
    writeFile(root_ / "b-mine" / "exported.ics", otherEvent("1"));
    store->removeEvent("1");
    EXPECT_FALSE(fs::exists(root_ / "b-mine" / "exported.ics"));
    // The one file parsed is the item's.
    EXPECT_EQ(check->runs(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a-numbers"), fs::directory_iterator()), 90);
    // A UID line longer than the bytes a scan keeps of a line may give the UID: such a file is
    // parsed, and found.
    const std::string longUid = "long-" + std::string(ical::UidScan::kKeep, 'u');
    writeFile(root_ / "b-mine" / "long.ics", otherEvent(longUid));
    EXPECT_EQ(store->itemKind(longUid), EntityType::event);
}

// A UID line longer than the bytes a scan keeps may give any UID, so the file's outline decides,
// and it gives its own UID alone: seventeen files whose long UIDs contain a short one cost a
// lookup of that one no parse, where seventeen parses in vain would fail it.
TEST_F(VdirStoreTest, ALongUidLineGivesItsOwnUidAlone) {
    auto check = std::make_shared<ParseCheck>(helperProgram("kivo-calendar-check"), minutes(5));
    auto store = makeVdirStore(root_, {}, check);
    store->calendars(EntityType::event);
    const std::string padding(ical::UidScan::kKeep, 'u');
    for (int i = 0; i <= 16; ++i)
        writeFile(root_ / "calendar" / ("long-" + std::to_string(i) + ".ics"), otherEvent("short" + padding + std::to_string(i)));
    EXPECT_EQ(store->itemKind("short"), std::nullopt);
    EXPECT_EQ(check->runs(), 0u);
    EXPECT_EQ(store->itemKind("short" + padding + "16"), EntityType::event);
}

// libical spends time that grows with a line's parameters times the line's length (30 s on a line of
// 512 KiB of them): a file with a line of more than 100 is never given to it, not even to check.
TEST_F(VdirStoreTest, AFileWithALineOfMoreThanAHundredParametersIsNeverParsed) {
    auto check = std::make_shared<ParseCheck>(helperProgram("kivo-calendar-check"), minutes(5));
    auto store = makeVdirStore(root_, {}, check);
    store->calendars(EntityType::event);
    auto withParameters = [](std::size_t count) {
        auto text = otherEvent("hostile");
        return text.replace(text.find("UID:"), 4, "UID" + repeated(";A=q", count) + ":");
    };
    const auto file = root_ / "calendar" / "parameters.ics";
    writeFile(file, withParameters(100));
    EXPECT_EQ(store->itemKind("hostile"), EntityType::event);
    const auto runs = check->runs();
    for (std::size_t count : {std::size_t(101), std::size_t(512 << 10) / 4}) {
        SCOPED_TRACE(count);
        writeFile(file, withParameters(count));
        EXPECT_EQ(descriptionOf([&] { store->removeEvent("hostile"); }), tooLargeToRead(file));
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_EQ(check->runs(), runs);
    // It stands in the way only of the UID it may give.
    writeFile(root_ / "calendar" / "copy.ics", otherEvent("hostile"));
    EXPECT_EQ(store->itemKind("hostile"), EntityType::event);
}

// A file is read a piece of 64 KiB at a time for its UID lines: a UID line is found wherever a
// piece ends in it, and after lines far longer than a piece.
TEST_F(VdirStoreTest, UidLinesAreFoundWhereverTheReadingsPiecesEnd) {
    store_->calendars(EntityType::event);
    const std::string head = otherEvent("x").substr(0, otherEvent("x").find("UID:"));
    int n = 0;
    auto expectFound = [&](const std::string& before, const std::string& uidLine, const std::string& uid) {
        const auto file = root_ / "calendar" / ("piece-" + std::to_string(n++) + ".ics");
        writeFile(file, head + before + uidLine + "DTSTAMP:20250101T000000Z\r\nDTSTART:20250310T140000Z\r\n"
                                                  "END:VEVENT\r\nEND:VCALENDAR\r\n");
        EXPECT_EQ(store_->itemKind(uid), EntityType::event) << uid;
        fs::remove(file);
    };
    for (std::size_t end = 65'536 - 24; end <= 65'536 + 8; ++end) {
        // Padding that ends the file's text just before the piece's end moves, folded line by line.
        std::string padding = "X-PAD:";
        while (head.size() + padding.size() + 3 < end - 6) padding += padding.size() % 70 ? "x" : "\r\n x";
        padding += "\r\n";
        expectFound(padding.substr(0, padding.size()), "UID:piece-" + std::to_string(end) + "-fol\r\n ded\r\n",
                    "piece-" + std::to_string(end) + "-folded");
    }
    // After a line of 1 MiB.
    expectFound("DESCRIPTION:" + std::string(1 << 20, 'y') + "\r\n", "UID:after-long\r\n", "after-long");
    // A file without a line feed, its lines ended by carriage returns alone: the UID line lies
    // far beyond the first 64 KiB of what reads as one line.
    writeFile(root_ / "calendar" / "returns.ics",
              "BEGIN:VCALENDAR\rVERSION:2.0\rBEGIN:VEVENT\rX-A:" + std::string(100'000, 'y') +
                  "\rUID:after-return\rDTSTART:20250310T140000Z\rEND:VEVENT\rEND:VCALENDAR\r");
    EXPECT_EQ(store_->itemKind("after-return"), EntityType::event);
}

// A weekly meeting of 50 attendees with 200 changed occurrences, as a large organisation's server
// writes one: 12,063 content lines, 1.2 MB.
std::string heavyMeeting(const std::string& uid) {
    std::string attendees;
    for (int i = 0; i < 50; ++i)
        attendees += "ATTENDEE;CN=Participant " + std::to_string(i) +
                     ";CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:participant" +
                     std::to_string(i) + "@\r\n example.org\r\n";
    auto occurrence = [&](const std::string& head) {
        return "BEGIN:VEVENT\r\nUID:" + uid + "\r\n" + head +
               "DTSTAMP:20250101T000000Z\r\nSUMMARY:Weekly planning\r\nORGANIZER;CN=Organiser:mailto:organiser@example.org\r\n" +
               attendees + "END:VEVENT\r\n";
    };
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n" +
                       occurrence("DTSTART:20250303T090000Z\r\nDTEND:20250303T100000Z\r\nRRULE:FREQ=WEEKLY\r\n");
    auto week = sys_days(year(2025) / 3 / 3);
    for (int i = 1; i <= 200; ++i) {
        year_month_day date(week + days(7 * i));
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%04d%02u%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
        text += occurrence("RECURRENCE-ID:" + std::string(stamp) + "T090000Z\r\nDTSTART:" + stamp + "T093000Z\r\nDTEND:" +
                           stamp + "T103000Z\r\nSEQUENCE:3\r\n");
    }
    return text + "END:VCALENDAR\r\n";
}

TEST_F(VdirStoreTest, AHeavyMeetingIsReadAndOneOfItsOccurrencesRemoved) {
    store_->calendars(EntityType::event);
    const std::string uid = "weekly-planning@example.org";
    const auto text = heavyMeeting(uid);
    ASSERT_EQ(contentLines(text), 12'063u);
    ASSERT_GT(text.size(), 1'200'000u);
    writeFile(fileOf("calendar", uid), text);
    EXPECT_EQ(store_->event(uid).value().title, "Weekly planning");
    store_->removeEvent(uid);
    auto after = readFile(fileOf("calendar", uid));
    EXPECT_NE(after.find("EXDATE:20250303T090000Z"), std::string::npos);
    EXPECT_TRUE(store_->event(uid).has_value());
}

TEST_F(VdirStoreTest, AFileBeyondTheReadingBoundsIsAnErrorNeverAnAbsence) {
    // The documented bounds: 16 MiB, 200,000 content lines (unfolded), 100 parameters in a line,
    // components nested 32 deep (VCALENDAR counted). Beside VCALENDAR and VEVENT; the file's own
    // nine lines.
    constexpr std::size_t bytes = 16 << 20, lines = 200'000 - 9, depth = 32 - 2, parameters = 100;
    // An inline attachment of 20 MiB, folded as the servers that keep them write it.
    const std::string attachment =
        "ATTACH;ENCODING=BASE64;VALUE=BINARY:" + repeated(std::string(74, 'Q') + "\r\n ", 20 << 14) + "Q\r\n";
    struct Case {
        const char* name;
        std::string inside;
        bool read;
    };
    const Case cases[] = {
        {"at the depth bound", nested(depth), true},
        {"one level deeper", nested(depth + 1), false},
        {"deeper in every form of BEGIN the library takes",
         nested(depth + 1, {"begin:X-A\r\n", "BEGIN;X-P=1:X-A\r\n", "BEG\r\n IN:X-A\r\n", "BEGIN :X-A\r\n", "BEGIN:X-A\n",
                            "BEGIN\v:X-A\r\n", "BEGIN\f:X-A\r\n", "BEGIN\r:X-A\r\n", "BEGIN\v;X-P=1:X-A\r\n"}),
         false},
        {"400,000 levels in 8 MB", nested(400'000), false},
        {"99,000 levels begun with a vertical tab", nested(99'000, {"BEGIN\v:X-A\r\n"}), false},
        {"at the parameter bound", "X-A" + repeated(";A=q", parameters) + ":v\r\n", true},
        {"one parameter more", "X-A" + repeated(";A=q", parameters + 1) + ":v\r\n", false},
        {"at the line bound", repeated("X-A:v\r\n", lines), true},
        {"folded lines counted once", repeated("X-A:v\r\n w\r\n", lines), true},
        {"one line more", repeated("X-A:v\r\n", lines + 1), false},
        {"an inline attachment past the size bound", attachment, false},
    };
    ASSERT_GT(otherEvent("x", attachment).size(), bytes);
    store_->calendars(EntityType::event);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Not under the file name the UID gives: every file is looked at.
        const std::string uid = "item-" + std::to_string(i);
        const auto file = root_ / "calendar" / ("other-" + std::to_string(i) + ".ics");
        writeFile(file, otherEvent(uid, cases[i].inside));
        if (cases[i].read) {
            EXPECT_TRUE(store_->event(uid).has_value());
        } else {
            const std::string error = tooLargeToRead(file);
            EXPECT_EQ(descriptionOf([&] { store_->event(uid); }), error);
            EXPECT_EQ(descriptionOf([&] { store_->removeEvent(uid); }), error);
            EXPECT_TRUE(fs::exists(file));
        }
        // A file beyond the bounds stands in the way only of the UIDs it may hold.
        EXPECT_EQ(store_->itemKind("elsewhere"), std::nullopt);
        fs::remove(file);
    }
    // So is a file under the UID's own name, unless another file holds the item.
    writeFile(fileOf("calendar", "own"), otherEvent("own", nested(depth + 1)));
    EXPECT_THROW(store_->itemKind("own"), PlatformError);
    writeFile(root_ / "calendar" / "copy.ics", otherEvent("own"));
    EXPECT_EQ(store_->itemKind("own"), EntityType::event);
    // The text the library takes for the file ends at a NUL: such a file is not iCalendar at all.
    writeFile(root_ / "calendar" / "nul.ics", otherEvent("nul") + std::string("\0BEGIN:VEVENT\r\n", 16));
    EXPECT_EQ(store_->itemKind("nul"), std::nullopt);
}

// libical spends on every parameter of a file and searches for each the bytes up to its line's
// value: lines of 100 short parameters, each within the bound of a line, cost it 20 times the rest
// of their file. A file holds at most 4,096 parameters and one more for every 8 of its bytes, and
// their reach (the bytes from each to its line's value, summed) is at most 1 MiB and 8 bytes more
// for each of its bytes. Each bound is met exactly by a file of some size, and passed by the same
// lines in a file a byte smaller.
TEST_F(VdirStoreTest, AFilesParametersAreBoundedAsAWhole) {
    // 8 parameters in 39 bytes, a reach of 144: the count binds. 100 in 407, a reach of 20,200:
    // the reach binds.
    const std::string eight = "X-A" + repeated(";A=q", 8) + ":v\r\n";
    const std::string hundred = "X-A" + repeated(";A=q", 100) + ":v\r\n";
    struct Case {
        const char* name;
        std::string lines;
        std::size_t bytes;  // the file's size, none: as the lines make it
        bool read;
    };
    const Case cases[] = {
        {"at the count's bound", repeated(eight, 2'000), 8 * (8 * 2'000 - 4'096), true},
        {"a byte short of it", repeated(eight, 2'000), 8 * (8 * 2'000 - 4'096) - 1, false},
        {"at the reach's bound", repeated(hundred, 64), (20'200 * 64 - (1 << 20)) / 8, true},
        {"a byte short of it", repeated(hundred, 64), (20'200 * 64 - (1 << 20)) / 8 - 1, false},
        {"lines of 100 parameters alone", repeated(hundred, 2'000), 0, false},
    };
    store_->calendars(EntityType::event);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string uid = "item-" + std::to_string(i);
        std::string text = otherEvent(uid, c.lines);
        // A line without parameters makes up the size.
        if (c.bytes) {
            ASSERT_GE(c.bytes, text.size() + 6);
            text = otherEvent(uid, c.lines + "X-F:" + std::string(c.bytes - text.size() - 6, 'x') + "\r\n");
            ASSERT_EQ(text.size(), c.bytes);
        }
        const auto file = root_ / "calendar" / ("other-" + std::to_string(i) + ".ics");
        writeFile(file, text);
        if (c.read) {
            EXPECT_TRUE(store_->event(uid).has_value());
        } else {
            EXPECT_EQ(descriptionOf([&] { store_->removeEvent(uid); }), tooLargeToRead(file));
            EXPECT_TRUE(fs::exists(file));
        }
        fs::remove(file);
    }
}

TEST_F(VdirStoreTest, AnOccurrenceStaysWhenItsRemovalWouldPassTheLineBound) {
    auto daily = timedEvent();
    daily.rule = RecurrenceRule{Frequency::daily, 1, {}, {}, {}, std::nullopt, std::nullopt};
    daily = saved(daily);
    // Padded to the bound of 200,000 lines: the exclusion of the first day is one line more.
    auto text = readFile(fileOf("calendar", daily.identifier));
    text.insert(text.find("END:VEVENT"), repeated("X-PAD:v\r\n", 200'000 - contentLines(text)));
    writeFile(fileOf("calendar", daily.identifier), text);
    ASSERT_TRUE(store_->event(daily.identifier).has_value());
    EXPECT_EQ(descriptionOf([&] { store_->removeEvent(daily.identifier); }),
              "The event is too large to be saved in a calendar file, which holds at most 200000 lines.");
    EXPECT_EQ(readFile(fileOf("calendar", daily.identifier)), text);
}

TEST_F(VdirStoreTest, ALookupTriesTheItemsOwnFileFirstAndParsesAtMostSixteenFiles) {
    store_->calendars(EntityType::event);
    writeFile(fileOf("calendar", "mine"), otherEvent("mine"));
    // Files with a UID line that gives "copy" without being its item (an alarm's): each is parsed
    // in vain.
    const std::string alarm = "BEGIN:VALARM\r\nUID:copy\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n";
    for (int i = 0; i < 16; ++i)
        writeFile(root_ / "calendar" / ("file-" + std::to_string(i) + ".ics"), otherEvent("other-" + std::to_string(i), alarm));
    EXPECT_TRUE(store_->event("mine").has_value());
    EXPECT_EQ(store_->itemKind("copy"), std::nullopt);
    EXPECT_EQ(store_->itemKind("other-15"), EntityType::event);
    writeFile(root_ / "calendar" / "file-16.ics", otherEvent("other-16", alarm));
    EXPECT_EQ(descriptionOf([&] { store_->itemKind("copy"); }),
              "The calendars are too large to look the item up in: more than 16 of their files name “copy” "
              "without holding it. Remove the copies of it from " +
                  root_.string() + ", then try again.");
    EXPECT_TRUE(store_->event("mine").has_value());
    EXPECT_EQ(store_->itemKind("other-16"), EntityType::event);
}

// Many small files written quickly, each an event as calendar programs write one.
void generateEvents(const fs::path& folder, std::size_t count) {
    const std::string description =
        "DESCRIPTION:Agenda: the figures of the quarter\\, the plans for the next and what the team needs to g\r\n"
        " et there. Bring the notes of the last meeting.\r\n";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const auto text = otherEvent("event-" + n + "@example.org", "SUMMARY:Meeting " + n + "\r\n" + description);
        files::Fd file(::open((folder / ("item-" + n + ".ics")).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_GE(file.fd, 0);
        ASSERT_EQ(::write(file.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
}

TEST_F(VdirStoreTest, ALookupReadsTheUidLinesOfEveryFileOfALargeCollection) {
    // The trial's collection held 150,000 events (597 MB); 100,001 pass the figure at which a
    // lookup once gave up, and each file beside the item is read only for its UID lines.
    store_->calendars(EntityType::event);
    generateEvents(root_ / "calendar", 100'001);
    // A UID as long as a groupware server's, folded, in a file named otherwise.
    const std::string uid = "040000008200E00074C5B7101A82E0080000000010D5C2B2F63CDB01000000000000000010000000C6E3A1";
    writeFile(root_ / "calendar" / "exported.ics", otherEvent(uid.substr(0, 60) + "\r\n " + uid.substr(60)));
    store_->removeEvent(uid);
    EXPECT_FALSE(fs::exists(root_ / "calendar" / "exported.ics"));
    // Removed elsewhere: its absence is settled, not an error.
    EXPECT_EQ(descriptionOf([&] { store_->removeEvent(uid); }), "No such event.");
}

// 1,001 room calendars, as a sync program makes them for an organisation's resources, sort before
// the user's own.
TEST_F(VdirStoreTest, EveryCalendarOfAStoreOfOverAThousandIsListedChosenAndLookedIn) {
    auto reminder = store_->saveReminder({"", "reminders", "Milk", std::nullopt, std::nullopt}).value();
    auto event = saved(timedEvent());
    for (int i = 0; i < 1'001; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "c_%016x@resource.calendar.google.com", 0x1000 + i);
        fs::create_directory(root_ / name);
        writeFile(root_ / name / "displayname", "Room " + std::to_string(i));
    }
    EXPECT_EQ(store_->calendars(EntityType::event).size(), 1'002u);
    EXPECT_EQ(store_->calendars(EntityType::event).back().identifier, "calendar");
    EXPECT_EQ(store_->defaultCalendarForNewEvents().value().identifier, "calendar");
    EXPECT_EQ(store_->defaultCalendarForNewReminders().value().identifier, "reminders");
    EXPECT_EQ(store_->calendar("reminders").value().title, "Reminders");
    EXPECT_EQ(store_->reminder(reminder).value().calendarIdentifier, "reminders");
    EXPECT_EQ(store_->event(event.identifier).value().calendarIdentifier, "calendar");
    store_->removeReminder(reminder);
    store_->removeEvent(event.identifier);
    EXPECT_EQ(store_->itemKind(event.identifier), std::nullopt);
}

TEST_F(VdirStoreTest, AStoreOfMoreThanOneHundredThousandEntriesIsAnError) {
    store_->calendars(EntityType::event);
    auto add = [&](const std::string& name) {
        files::Fd(::open((root_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    };
    // 100,000 entries in all, the two collections among them.
    for (int i = 0; i < 99'998; ++i) add("entry-" + std::to_string(i));
    EXPECT_EQ(store_->calendars(EntityType::event).size(), 1u);
    add("one-more");
    const std::string error = "The calendar store " + root_.string() +
                              " holds more than 100000 entries, more than are read. Remove the calendars you no longer "
                              "use from it, then try again.";
    EXPECT_EQ(descriptionOf([&] { store_->calendars(EntityType::event); }), error);
    EXPECT_EQ(descriptionOf([&] { store_->saveEvent(timedEvent()); }), error);
}

TEST_F(VdirStoreTest, LinksInTheStoreAreNotFollowed) {
    auto event = saved(timedEvent());
    auto outside = home_.root() / "outside";
    fs::create_directories(outside);
    fs::copy(root_ / "calendar", outside / "calendar");
    // A collection and an item that are links lead nowhere.
    fs::create_directory_symlink(outside / "calendar", root_ / "linked");
    fs::create_symlink(outside / "calendar" / (event.identifier + ".ics"), root_ / "reminders" / "linked.ics");
    store_->removeEvent(event.identifier);
    EXPECT_EQ(store_->calendars(EntityType::event).size(), 1u);
    EXPECT_EQ(store_->itemKind(event.identifier), std::nullopt);

    // A root that is a link is refused as a whole.
    auto linkedRoot = home_.root() / ".local/share/app.kivo.test/linked-calendars";
    fs::create_directory_symlink(outside, linkedRoot);
    auto linked = patientStore(linkedRoot);
    EXPECT_TRUE(linked->calendars(EntityType::event).empty());
    EXPECT_THROW(linked->saveEvent(timedEvent()), PlatformError);
    EXPECT_THROW(linked->removeEvent(event.identifier), PlatformError);
    EXPECT_TRUE(fs::exists(outside / "calendar" / (event.identifier + ".ics")));
    fs::remove(linkedRoot);
    fs::remove(root_ / "linked");
}

TEST(CalendarModelTest, SavesAsScripted) {
    CalendarModel model;
    model.addCalendar("icloud-1", "Work", EntityType::event, SourceType::calDAV, "iCloud");
    Event event;
    event.calendarIdentifier = "icloud-1";
    EXPECT_EQ(model.saveEvent(event), "model-item-1");
    model.savesWithoutIdentifier = true;
    EXPECT_EQ(model.saveEvent(event), std::nullopt);
    EXPECT_EQ(model.events.size(), 2u);
    model.saveError = PlatformError(kErrorDomain, 9, "Disk full.");
    EXPECT_THROW(model.saveEvent(event), PlatformError);
    EXPECT_EQ(model.events.size(), 2u);
    model.events[0].rule = RecurrenceRule{};
    model.removeEvent("model-item-1");
    EXPECT_EQ(model.removedEventOccurrences, std::vector<std::string>{"model-item-1"});
    EXPECT_TRUE(model.event("model-item-1").has_value());
}

}  // namespace

// The description of the broken installation's error that `work` throws.
std::string installationFailureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, "KivoInstallation");
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

// Stand-ins of files that crash the parser, make it exit or hang it, for the check built with
// those hooks.
std::string hooked(const std::string& uid, const char* what) {
    return otherEvent(uid, std::string("X-KIVO-CHECK:") + what + "\r\n");
}

// A file that crashes the parser or makes it exit is passed over as unreadable: the host goes on,
// and a later file naming the same UID is still read. One that outlasts its check (hung, or on a
// busy machine) is not known to be unreadable: alone, it makes the lookup an error, never "gone".
TEST_F(VdirStoreTest, AFileThatTheParserCannotSurviveIsSkipped) {
    // The product's limit: a loaded machine may take seconds to start the program.
    auto check = std::make_shared<ParseCheck>(KIVO_CALENDAR_CHECK_HOOKED, ParseCheck::kTimeLimit);
    auto store = makeVdirStore(root_, {}, check);
    store->calendars(EntityType::event);
    for (const char* what : {"crash", "exit", "hang"}) {
        SCOPED_TRACE(what);
        const std::string uid = std::string("item-") + what;
        writeFile(fileOf("calendar", uid), hooked(uid, what));
        if (std::string_view(what) == "hang") {
            const auto unchecked = "The calendar file “" + fileOf("calendar", uid).string() +
                                   "” could not be checked within 10 s. Try again; if it keeps failing, shorten "
                                   "or remove it with the program that wrote it.";
            EXPECT_EQ(descriptionOf([&] { store->itemKind(uid); }), unchecked);
            EXPECT_EQ(descriptionOf([&] { store->removeEvent(uid); }), unchecked);
        } else {
            EXPECT_EQ(store->itemKind(uid), std::nullopt);
            EXPECT_EQ(descriptionOf([&] { store->removeEvent(uid); }), "No such event.");
        }
        EXPECT_TRUE(fs::exists(fileOf("calendar", uid)));
        // The same UID in a file the parser survives, listed after the one it does not.
        writeFile(root_ / "calendar" / ("later-" + uid + ".ics"), otherEvent(uid, "SUMMARY:Later\r\n"));
        EXPECT_EQ(store->event(uid).value().title, "Later");
    }
    EXPECT_TRUE(store->event(saved(timedEvent()).identifier).has_value());
}

// A text is checked once: again once the file's bytes change, never for the same bytes touched or
// found in another file.
TEST_F(VdirStoreTest, ATextIsCheckedOnce) {
    auto check = std::make_shared<ParseCheck>(KIVO_CALENDAR_CHECK_HOOKED);
    auto store = makeVdirStore(root_, {}, check);
    store->calendars(EntityType::event);
    const auto file = root_ / "calendar" / "other.ics";
    writeFile(file, hooked("item", "crash"));
    EXPECT_EQ(store->itemKind("item"), std::nullopt);
    EXPECT_EQ(store->itemKind("item"), std::nullopt);
    EXPECT_EQ(check->runs(), 1u);

    writeFile(file, otherEvent("item"));
    EXPECT_EQ(store->itemKind("item"), EntityType::event);
    EXPECT_TRUE(store->event("item").has_value());
    EXPECT_EQ(check->runs(), 2u);
    std::this_thread::sleep_for(milliseconds(20));
    fs::last_write_time(file, fs::last_write_time(file));
    writeFile(root_ / "calendar" / "copy.ics", otherEvent("item"));
    EXPECT_TRUE(store->event("item").has_value());
    EXPECT_EQ(check->runs(), 2u);
    // Files that name no UID looked up are neither checked nor parsed.
    EXPECT_EQ(store->itemKind("absent"), std::nullopt);
    EXPECT_EQ(check->runs(), 2u);
}

// What is proven is what the store read: a file rewritten in place after the store read it and
// before the check reads anything changes neither. The check program here rewrites the file, then
// runs the real one.
TEST_F(VdirStoreTest, TheBytesProvenAreTheBytesRead) {
    const auto file = fileOf("calendar", "item");
    // Of one length, so that the rewrite in place leaves nothing of the first behind.
    const auto read = otherEvent("item", "X-KIVO-CHECK:crash\r\nSUMMARY:Unchecked\r\n");
    const auto rewritten = otherEvent("item", "X-KIVO-CHECK:quiet\r\nSUMMARY:Rewritten\r\n");
    ASSERT_EQ(read.size(), rewritten.size());
    const auto replacement = home_.root() / "rewritten.ics";
    writeFile(replacement, rewritten);
    const auto program = home_.root() / "rewrite-then-check";
    writeFile(program, "#!/bin/sh\ndd if='" + replacement.string() + "' of='" + file.string() +
                           "' conv=notrunc status=none || exit 70\nexec '" KIVO_CALENDAR_CHECK_HOOKED "' \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
    auto check = std::make_shared<ParseCheck>(program);
    auto store = makeVdirStore(root_, {}, check);
    store->calendars(EntityType::event);
    writeFile(file, read);
    auto inode = [&file] {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const auto before = inode();

    EXPECT_FALSE(store->event("item").has_value());
    EXPECT_EQ(readFile(file), rewritten);
    EXPECT_EQ(inode(), before);
    // The bytes now in the file are proven in their turn.
    EXPECT_EQ(store->event("item").value().title, "Rewritten");
    EXPECT_EQ(check->runs(), 2u);
}

// Many files go to one run of the program; the one it stops on is the culprit, and the files
// after it are checked in a new run. A file that outlasts the time limit is no culprit: it is
// checked again when next asked. A program that is not there proves nothing, and says so.
TEST_F(VdirStoreTest, ManyFilesAreCheckedInOneRunThatResumesAfterTheCulprit) {
    struct Case {
        std::string text;
        std::optional<bool> parses;
    };
    const Case cases[] = {
        {otherEvent("a"), true},          {hooked("b", "crash"), false}, {otherEvent("c"), true},
        {hooked("d", "exit"), false},     {"not a calendar", false},     {hooked("e", "hang"), std::nullopt},
        {otherEvent("f"), true},          {otherEvent(std::string(kMaxItemBytes, 'x')), false},
    };
    std::vector<std::string_view> texts;
    std::vector<std::optional<bool>> expected;
    for (const auto& c : cases) {
        texts.push_back(c.text);
        expected.push_back(c.parses);
    }
    ParseCheck check(KIVO_CALENDAR_CHECK_HOOKED, ParseCheck::kTimeLimit);
    EXPECT_EQ(check.parses(texts), expected);
    EXPECT_EQ(check.runs(), 4u);
    EXPECT_EQ(check.parses(texts), expected);
    EXPECT_EQ(check.runs(), 5u);

    const auto program = home_.root() / "no-such-program";
    ParseCheck missing(program);
    EXPECT_EQ(installationFailureOf([&] { missing.parses({texts[0]}); }),
              "The installation is broken: the program " + program.string() + " is missing.");
    EXPECT_EQ(missing.runs(), 0u);
}

// A check program that ends before it has said a word (a broken build, a library it lacks) says
// nothing about the files: the installation is broken, and no file is taken for unreadable.
TEST_F(VdirStoreTest, ACheckThatEndsBeforeItBeginsIsABrokenInstallation) {
    const auto program = home_.root() / "ends-at-once";
    const std::string text = otherEvent("item");
    for (const char* end : {"exit 0", "exit 1", "kill -KILL $$"}) {
        SCOPED_TRACE(end);
        writeFile(program, std::string("#!/bin/sh\n") + end + "\n");
        fs::permissions(program, fs::perms::owner_all);
        ParseCheck check(program);
        EXPECT_EQ(installationFailureOf([&] { check.parses({text}); }),
                  "The installation is broken: the program " + program.string() + " ended before it began its work.");
    }
}

// Without its check program the store cannot tell what a file holds: it says that the installation
// is broken, and never takes the user's item for gone.
TEST_F(VdirStoreTest, WithoutTheCheckProgramAnItemIsNeverTakenForGone) {
    auto uid = store_->saveReminder({"", "reminders", "Milk", std::nullopt, std::nullopt}).value();
    const auto program = home_.root() / "KivoNativeBridge" / "kivo-calendar-check";
    auto store = makeVdirStore(root_, {}, std::make_shared<ParseCheck>(program));
    const std::string broken = "The installation is broken: the program " + program.string() + " is missing.";
    EXPECT_EQ(installationFailureOf([&] { store->itemKind(uid); }), broken);
    EXPECT_EQ(installationFailureOf([&] { store->removeReminder(uid); }), broken);
    EXPECT_TRUE(fs::exists(fileOf("reminders", uid)));
    EXPECT_EQ(store_->reminder(uid).value().title, "Milk");
}
