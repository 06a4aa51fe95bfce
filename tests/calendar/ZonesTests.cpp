/*
 * Table-driven tests of the zones helpers. startOfDay turns a civil date and a zone into the UTC
 * instant where that local day begins, and gives nullopt for dates, zones or offsets that do not
 * exist. localTime reads an instant on a zone's wall clock, and nextDay steps a LocalTime forward
 * one calendar day. isValidOffset and isKnown check fixed offsets and zone identifiers, and
 * defaultZone is read while a DefaultZone helper is alive.
 */
#include "platform/calendar/Zones.h"
#include "tests/support/DefaultZone.h"

#include <gtest/gtest.h>
#include <chrono>

namespace {

using namespace kivo::platform::calendar;
using namespace std::chrono;
using kivo::test::DefaultZone;

// Builds the expected instant on std::chrono's proleptic Gregorian calendar, so utc(1582, 10, 10)
// still names a real day.
Instant utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return Instant(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss));
}

// A named zone carries only an identifier with a zero offset, while fixed carries no identifier
// and an offset in seconds ahead of UTC, so fixed(3600) is +01:00.
Zone named(const char* identifier) { return Zone{identifier, 0}; }
Zone fixed(int seconds) { return Zone{std::nullopt, seconds}; }

struct StartCase {
    const char* name;
    int y, m, d;
    Zone zone;
    Instant expected;
};

// Each expected value is local midnight minus the zone's offset. Berlin in July at UTC+2 gives
// 22:00 UTC the day before, and fixed(-64'800) is UTC-18, so local midnight falls at 18:00 UTC on
// the same day.
TEST(ZonesTest, StartOfDayIsTheFirstInstantOfTheDay) {
    const StartCase cases[] = {
        {"utc", 2025, 3, 10, named("UTC"), utc(2025, 3, 10)},
        {"berlin winter", 2025, 1, 15, named("Europe/Berlin"), utc(2025, 1, 14, 23)},
        {"berlin summer", 2025, 7, 1, named("Europe/Berlin"), utc(2025, 6, 30, 22)},
        {"berlin, clocks go forward at 02:00", 2025, 3, 30, named("Europe/Berlin"), utc(2025, 3, 29, 23)},
        // Daylight time starts at 00:00: the day begins at 01:00 local, three hours behind UTC.
        {"santiago, no midnight", 2025, 9, 7, named("America/Santiago"), utc(2025, 9, 7, 4)},
        {"santiago, the day before", 2025, 9, 6, named("America/Santiago"), utc(2025, 9, 6, 4)},
        {"fixed +01:00", 2025, 3, 10, fixed(3600), utc(2025, 3, 9, 23)},
        {"fixed -18:00", 2025, 3, 10, fixed(-64'800), utc(2025, 3, 10, 18)},
        {"leap day", 2024, 2, 29, named("UTC"), utc(2024, 2, 29)},
        {"before the Julian switch", 1582, 10, 10, named("UTC"), utc(1582, 10, 10)},
    };
    for (const auto& c : cases) {
        // Tags any failure with the case name, since every case reports the same source line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zones::startOfDay(c.y, c.m, c.d, c.zone), c.expected);
    }
}

// Days are checked against their month and year, so 29 February 1900 fails because 1900 is a
// century year not divisible by 400. Years are limited to 1 through 9999.
TEST(ZonesTest, StartOfDayRefusesDaysAndZonesThatDoNotExist) {
    const StartCase cases[] = {
        {"30 February", 2025, 2, 30, named("UTC"), {}},
        {"29 February of a common year", 2025, 2, 29, named("UTC"), {}},
        {"29 February 1900", 1900, 2, 29, named("UTC"), {}},
        {"31 April", 2025, 4, 31, named("UTC"), {}},
        {"month 13", 2025, 13, 1, named("UTC"), {}},
        {"month 0", 2025, 0, 1, named("UTC"), {}},
        {"day 0", 2025, 1, 0, named("UTC"), {}},
        {"year 0", 0, 1, 1, named("UTC"), {}},
        {"year 10000", 10000, 1, 1, named("UTC"), {}},
        {"unknown zone", 2025, 3, 10, named("Mars/Olympus"), {}},
        {"ICU's unknown zone", 2025, 3, 10, named("Etc/Unknown"), {}},
        {"offset beyond 18 hours", 2025, 3, 10, fixed(64'801), {}},
        // Samoa crossed the date line: 30 December 2011 never happened there.
        {"a day the zone skipped", 2011, 12, 30, named("Pacific/Apia"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zones::startOfDay(c.y, c.m, c.d, c.zone), std::nullopt);
    }
}

TEST(ZonesTest, LocalTimeReadsTheWallClockOfTheZone) {
    // 23:30:15 UTC lies close to midnight, so any positive offset moves the wall clock into the
    // next day.
    const Instant instant = utc(2025, 3, 10, 23, 30, 15);
    EXPECT_EQ(zones::localTime(instant, named("UTC")), (zones::LocalTime{2025, 3, 10, 23, 30, 15}));
    // Berlin is still on UTC+1 in early March, so the date rolls over to 11 March.
    EXPECT_EQ(zones::localTime(instant, named("Europe/Berlin")), (zones::LocalTime{2025, 3, 11, 0, 30, 15}));
    EXPECT_EQ(zones::localTime(instant, named("America/Santiago")), (zones::LocalTime{2025, 3, 10, 20, 30, 15}));
    // fixed(-5400) is UTC-01:30, which shows that a half-hour offset shifts the minutes as well as
    // the hour.
    EXPECT_EQ(zones::localTime(instant, fixed(-5400)), (zones::LocalTime{2025, 3, 10, 22, 0, 15}));
}

// nextDay keeps the time of day and has no upper year limit: 9999-12-31 becomes 10000-01-01,
// although startOfDay refuses year 10000.
TEST(ZonesTest, NextDayCrossesMonthYearAndLeapDayEnds) {
    struct Case {
        zones::LocalTime day, expected;
    } cases[] = {
        {{2025, 3, 10, 9, 30, 0}, {2025, 3, 11, 9, 30, 0}},
        {{2025, 4, 30}, {2025, 5, 1}},
        {{2025, 12, 31}, {2026, 1, 1}},
        {{2025, 2, 28}, {2025, 3, 1}},
        {{2024, 2, 28}, {2024, 2, 29}},
        {{2024, 2, 29}, {2024, 3, 1}},
        {{2000, 2, 28}, {2000, 2, 29}},
        {{1900, 2, 28}, {1900, 3, 1}},
        {{9999, 12, 31}, {10000, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.day.year << "-" << c.day.month << "-" << c.day.day);
        EXPECT_EQ(zones::nextDay(c.day), c.expected);
    }
}

// The bound 64'800 is 18 × 3600 seconds, and it is inclusive in both directions.
TEST(ZonesTest, OffsetsReachEighteenHoursEitherWay) {
    EXPECT_TRUE(zones::isValidOffset(0));
    EXPECT_TRUE(zones::isValidOffset(64'800));
    EXPECT_TRUE(zones::isValidOffset(-64'800));
    EXPECT_FALSE(zones::isValidOffset(64'801));
    EXPECT_FALSE(zones::isValidOffset(-64'801));
    EXPECT_FALSE(zones::isValidOffset(std::int64_t{1} << 40));
}

TEST(ZonesTest, KnownZonesAreThoseOfTheDatabase) {
    for (const char* known : {"Europe/Berlin", "America/Santiago", "UTC", "Asia/Kolkata"})
        EXPECT_TRUE(zones::isKnown(known)) << known;
    // Matching is exact, so a change of case, a trailing space, an appended byte, an offset string
    // or an empty string all count as unknown.
    for (const char* unknown : {"", "Mars/Olympus", "Etc/Unknown", "europe/berlin ", "GMT+01:00", "Europe/Berlin\xff"})
        EXPECT_FALSE(zones::isKnown(unknown)) << unknown;
    // The length 5 keeps an embedded NUL followed by x, and this string must not be read as plain
    // UTC.
    EXPECT_FALSE(zones::isKnown(std::string("UTC\0x", 5)));
}

// Each DefaultZone lives in its own block, so one is destroyed before the next is made. startOfDay
// on defaultZone() then reflects Berlin's UTC+1 in March.
TEST(ZonesTest, DefaultZoneFollowsIcusDefault) {
    {
        DefaultZone berlin("Europe/Berlin");
        EXPECT_EQ(zones::defaultZone(), named("Europe/Berlin"));
        EXPECT_EQ(zones::startOfDay(2025, 3, 10, zones::defaultZone()), utc(2025, 3, 9, 23));
    }
    {
        DefaultZone santiago("America/Santiago");
        EXPECT_EQ(zones::defaultZone(), named("America/Santiago"));
    }
}

}  // namespace
