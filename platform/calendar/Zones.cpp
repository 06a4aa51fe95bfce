/*
 * Converts between instants and the wall clocks of time zones with ICU, and checks the days, zone
 * identifiers and offsets the calendar files use. A Zone becomes an ICU zone through icuZone,
 * either a named zone the database knows or a fixed offset, and gregorianCalendar wraps that zone
 * in a calendar that startOfDay and localTime read from and write to. vtimezone gives a known
 * zone's rules as VTIMEZONE text, starting from a given instant.
 */
#include "platform/calendar/Zones.h"

#include "platform/calendar/IcuCalendar.h"

#include <unicode/gregocal.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unicode/vtzone.h>

#include <cmath>
#include <limits>
#include <memory>

namespace kivo::platform::calendar::zones {
namespace {

// The years a "yyyy" day can name; the calendar's own range is far wider, but nothing here
// needs it and a narrow range keeps every instant well inside what ICU computes exactly.
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;

// Gregorian leap rule: 2024 and 2000 are leap years, 1900 is not.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs a month from 1 to 12, since it indexes the table directly; isDay checks the month
    // before it calls this.
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

bool isDay(int year, int month, int day) {
    return year >= kFirstYear && year <= kLastYear && month >= 1 && month <= 12 && day >= 1 &&
           day <= daysInMonth(year, month);
}

// Zone identifiers are ASCII; anything else (invalid UTF-8, a NUL inside) is not one.
bool isPlainAscii(const std::string& text) {
    // Rejects spaces, control characters and every byte of a multi-byte UTF-8 sequence, so only
    // printable ASCII passes.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return !text.empty();
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

Zone defaultZone() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    auto identifier = toUtf8(id);
    if (isKnown(identifier)) return Zone{identifier, 0};
    // A default that the database does not name (a custom offset): keep its offset.
    return Zone{std::nullopt, zone->getRawOffset() / 1000};
}

bool isKnown(const std::string& identifier) {
    if (!isPlainAscii(identifier)) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    UBool isSystemID = false;
    icu::TimeZone::getCanonicalID(icu::UnicodeString::fromUTF8(identifier), canonical, isSystemID, status);
    // A custom ID such as an offset written out is not a system ID, and the canonical unknown zone
    // counts as unknown too.
    return U_SUCCESS(status) && isSystemID && canonical != icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID);
}

// 64'800 seconds is 18 hours, so offsets from -18:00 to +18:00 are accepted.
bool isValidOffset(std::int64_t seconds) { return seconds >= -64'800 && seconds <= 64'800; }

std::optional<Instant> startOfDay(int year, int month, int day, const Zone& zone) {
    if (!isDay(year, month, day)) return std::nullopt;
    auto tz = icuZone(zone);
    if (!tz) return std::nullopt;
    auto calendar = gregorianCalendar(std::move(tz));
    if (!calendar) return std::nullopt;
    calendar->clear();
    // ICU months count from 0. A midnight that the zone skips moves to the next valid wall time,
    // so the instant returned may read 01:00.
    calendar->set(year, month - 1, day, 0, 0, 0);
    UErrorCode status = U_ZERO_ERROR;
    const UDate time = calendar->getTime(status);
    if (U_FAILURE(status) || !std::isfinite(time)) return std::nullopt;
    // UDate is a double of milliseconds, so it is rounded to a whole millisecond.
    const Instant instant{std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(time)))};
    // A zone that skips the whole day (a date-line move) has no instant on it.
    const auto local = localTime(instant, zone);
    if (local.year != year || local.month != month || local.day != day) return std::nullopt;
    return instant;
}

LocalTime localTime(Instant instant, const Zone& zone) {
    auto tz = icuZone(zone);
    // An unknown zone reads as UTC, as ICU's own unknown zone does.
    if (!tz) tz = std::make_unique<icu::SimpleTimeZone>(0, icu::UnicodeString(u"GMT"));
    auto calendar = gregorianCalendar(std::move(tz));
    if (!calendar) return {};
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(static_cast<UDate>(instant.time_since_epoch().count()), status);
    LocalTime local;
    // The extended year carries no era, so 1 BC reads as year 0.
    local.year = calendar->get(UCAL_EXTENDED_YEAR, status);
    local.month = calendar->get(UCAL_MONTH, status) + 1;
    local.day = calendar->get(UCAL_DATE, status);
    local.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    local.minute = calendar->get(UCAL_MINUTE, status);
    local.second = calendar->get(UCAL_SECOND, status);
    // Any failed field read gives a default LocalTime and no partial one.
    if (U_FAILURE(status)) return {};
    return local;
}

std::optional<std::string> vtimezone(const std::string& identifier, Instant from) {
    if (!isKnown(identifier)) return std::nullopt;
    std::unique_ptr<icu::VTimeZone> zone(icu::VTimeZone::createVTimeZoneByID(icu::UnicodeString::fromUTF8(identifier)));
    if (!zone) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text;
    // Only the rules in force from `from` on are written, so earlier transitions are left out.
    zone->write(static_cast<UDate>(from.time_since_epoch().count()), text, status);
    if (U_FAILURE(status) || text.isEmpty()) return std::nullopt;
    return toUtf8(text);
}

LocalTime nextDay(LocalTime day) {
    // For example, 28 February 2023 becomes 1 March, 28 February 2024 becomes 29 February, and 31
    // December becomes 1 January of the next year.
    if (day.month >= 1 && day.month <= 12 && day.day < daysInMonth(day.year, day.month)) {
        ++day.day;
    } else if (day.month < 12) {
        ++day.month;
        day.day = 1;
    } else {
        ++day.year;
        day.month = 1;
        day.day = 1;
    }
    return day;
}

std::unique_ptr<icu::TimeZone> icuZone(const Zone& zone) {
    if (zone.identifier) {
        if (!isKnown(*zone.identifier)) return nullptr;
        return std::unique_ptr<icu::TimeZone>(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*zone.identifier)));
    }
    if (!isValidOffset(zone.offsetSeconds)) return nullptr;
    // ICU takes the offset in milliseconds.
    return std::make_unique<icu::SimpleTimeZone>(zone.offsetSeconds * 1000, icu::UnicodeString(u"GMT"));
}

std::unique_ptr<icu::GregorianCalendar> gregorianCalendar(std::unique_ptr<icu::TimeZone> zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) return nullptr;
    // Moving the Julian switch to the earliest date makes the calendar Gregorian for every year,
    // including those before 1582.
    calendar->setGregorianChange(-std::numeric_limits<double>::max(), status);
    if (U_FAILURE(status)) return nullptr;
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    // A wall time that occurs twice resolves to its first instant, and one that is skipped
    // resolves to the next valid wall time.
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

}  // namespace kivo::platform::calendar::zones
