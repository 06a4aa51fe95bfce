#include "platform/notifications/CalendarFire.h"
#include "tests/support/DefaultZone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo::platform::notifications {
namespace {

using std::chrono::seconds;

WallTime at(long long epochSeconds) { return WallTime(seconds(epochSeconds)); }

struct Case {
    const char* name;
    const char* zone;
    CalendarTrigger trigger;
    long long after;
    std::optional<long long> expected;
};

class CalendarFireTest : public ::testing::TestWithParam<Case> {};

TEST_P(CalendarFireTest, FindsTheNextMatchingInstant) {
    const auto& c = GetParam();
    test::DefaultZone zone(c.zone);
    auto next = nextCalendarFire(c.trigger, at(c.after));
    if (!c.expected) {
        EXPECT_FALSE(next.has_value());
        return;
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(std::chrono::duration_cast<seconds>(next->time_since_epoch()).count(), *c.expected);
}

CalendarTrigger daily(int hour, int minute) {
    CalendarTrigger t;
    t.hour = hour;
    t.minute = minute;
    t.repeats = true;
    return t;
}

CalendarTrigger dated(int year, int month, int day, int hour, int minute) {
    CalendarTrigger t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    return t;
}

CalendarTrigger weekly(int weekday, int hour) {
    CalendarTrigger t;
    t.weekday = weekday;
    t.hour = hour;
    t.minute = 0;
    return t;
}

CalendarTrigger leapDay() {
    CalendarTrigger t;
    t.month = 2;
    t.day = 29;
    t.hour = 8;
    t.minute = 0;
    return t;
}

CalendarTrigger everyHourAt(int minute) {
    CalendarTrigger t;
    t.minute = minute;
    return t;
}

// Instants: 2026-03-10 12:00 UTC = 1773144000; 2026-03-29 00:00 UTC = 1774742400 (Berlin
// springs forward at 01:00 UTC); 2026-10-25 00:00 UTC = 1792886400 (Berlin falls back at 01:00 UTC).
INSTANTIATE_TEST_SUITE_P(
    Triggers, CalendarFireTest,
    ::testing::Values(
        // 09:00 Berlin (CET) is 08:00 UTC; the day's 09:00 passed, so the next day's.
        Case{"DailyTomorrow", "Europe/Berlin", daily(9, 0), 1773144000, 1773144000 + 20 * 3600},
        Case{"DailyToday", "Europe/Berlin", daily(14, 30), 1773144000, 1773144000 + 90 * 60},
        Case{"SameMinuteIsNotAfter", "UTC", daily(12, 0), 1773144000, 1773144000 + 86400},
        // 2026-03-10 is a Tuesday (3); Sunday (1) 10:00 UTC is 2026-03-15.
        Case{"Weekday", "UTC", weekly(1, 10), 1773144000, 1773144000 + 4 * 86400 + 22 * 3600},
        Case{"LeapDayTwoYearsAhead", "UTC", leapDay(), 1773144000, 1835395200 + 8 * 3600},
        // 02:30 does not exist on 2026-03-29 in Berlin: ICU reads it as 03:30 CEST (01:30 UTC).
        Case{"SpringGap", "Europe/Berlin", dated(2026, 3, 29, 2, 30), 1774742400, 1774742400 + 90 * 60},
        // An hourly ":30" gives the gap's reading and the next hour's the same instant: once.
        Case{"HourlyAcrossGap", "Europe/Berlin", everyHourAt(30), 1774742400 + 90 * 60, 1774742400 + 150 * 60},
        // 02:30 comes twice on 2026-10-25: one instant.
        Case{"AutumnOverlapOnce", "Europe/Berlin", dated(2026, 10, 25, 2, 30), 1792886400,
             1792886400 + 90 * 60},
        Case{"YearGoneBy", "UTC", dated(2020, 1, 1, 0, 0), 1773144000, std::nullopt},
        Case{"DayThatDoesNotExist", "UTC", dated(2027, 2, 30, 0, 0), 1773144000, std::nullopt},
        Case{"HourOutOfRange", "UTC", daily(24, 0), 1773144000, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::platform::notifications
