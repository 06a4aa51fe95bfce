/*
 * Finds the first instant after `after` whose wall-clock reading in ICU's default zone matches
 * every component the calendar trigger sets. It walks local dates one day at a time with integer
 * day-count conversions and skips dates whose year, month, day or weekday differ. On a matching
 * date it tries each allowed hour and minute through an ICU Gregorian calendar and returns the
 * first instant strictly later than `after`.
 */
#include "platform/notifications/CalendarFire.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>

namespace kivo::platform::notifications {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long daysFromCivil(int y, int m, int d) {
    // Counts years from March, so January and February belong to the previous year and the leap
    // day ends a year; for example, 1970-01-01 gives 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(long z, int& y, int& m, int& d) {
    // Shifts the epoch to 0000-03-01, the start of the March-based year.
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

bool matches(const std::optional<int>& wanted, int value) { return !wanted || *wanted == value; }

// Every combination of weekday and leap day comes back within 28 years.
constexpr long kSearchDays = 366L * 29;

}  // namespace

std::optional<WallTime> nextCalendarFire(const CalendarTrigger& trigger, WallTime after) {
    // An hour or minute outside these ranges can never match, so no search is made.
    if ((trigger.hour && (*trigger.hour < 0 || *trigger.hour > 23)) ||
        (trigger.minute && (*trigger.minute < 0 || *trigger.minute > 59)))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::GregorianCalendar calendar(*zone, status);
    if (U_FAILURE(status)) return std::nullopt;
    const auto afterMs = std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count();
    calendar.setTime(UDate(afterMs), status);
    if (U_FAILURE(status)) return std::nullopt;
    // A day before the local date of `after`: a reading late on it may still lie after `after`
    // where the zone's clock went back.
    long day = daysFromCivil(calendar.get(UCAL_YEAR, status), calendar.get(UCAL_MONTH, status) + 1,
                             calendar.get(UCAL_DATE, status)) - 1;
    if (U_FAILURE(status)) return std::nullopt;
    for (long n = 0; n < kSearchDays; ++n, ++day) {
        int y, m, d;
        civilFromDays(day, y, m, d);
        // Days only increase, so once past the wanted year nothing later can match.
        if (trigger.year && y > *trigger.year) break;
        // Sunday is 1, so day 0 gives 5; the added 7 keeps dates before 1970 in range.
        const int weekday = int(((day + 4) % 7 + 7) % 7) + 1;  // 1970-01-01 was a Thursday
        if (!matches(trigger.year, y) || !matches(trigger.month, m) || !matches(trigger.day, d) ||
            !matches(trigger.weekday, weekday))
            continue;
        // An absent hour or minute spans its full range.
        for (int hour = trigger.hour.value_or(0); hour <= trigger.hour.value_or(23); ++hour) {
            for (int minute = trigger.minute.value_or(0); minute <= trigger.minute.value_or(59); ++minute) {
                // Drops the milliseconds that setTime left, so each reading lands on a whole
                // minute.
                calendar.clear();
                calendar.set(y, m - 1, d, hour, minute, 0);
                UDate at = calendar.getTime(status);
                if (U_FAILURE(status)) return std::nullopt;
                if (at > double(afterMs)) return WallTime(std::chrono::milliseconds(static_cast<long long>(at)));
            }
        }
    }
    return std::nullopt;
}

}  // namespace kivo::platform::notifications
