/*
 * Parses the strict day and date-time texts by hand. A digit reader takes fixed-width fields, and
 * a day reader checks the "yyyy-MM-dd" prefix both forms share, letting std::chrono reject days
 * that do not exist. parseInstant reads the time, an optional fraction and a zone suffix after
 * that prefix, then subtracts the offset to reach UTC.
 */
#include "platform/calendar/DateText.h"

#include <chrono>

namespace kivo::platform::calendar {
namespace {

// Reads exactly `width` ASCII digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    // The bounds check comes first, so a short text fails instead of being read past its end.
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<Day> dayAt(std::string_view text) {
    // Only the first ten characters are checked here; parseDay adds the exact-length rule, and
    // parseInstant reads on past them.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    if (!year || !month || !day) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                     std::chrono::day(unsigned(*day))};
    // ok() rejects days such as "2023-02-29" or month 13, which the digit reads alone accept.
    if (!date.ok()) return std::nullopt;
    return Day{*year, *month, *day};
}

}  // namespace

std::optional<Day> parseDay(std::string_view text) {
    if (text.size() != 10) return std::nullopt;
    return dayAt(text);
}

std::optional<Instant> parseInstant(std::string_view text, Fraction fraction) {
    auto day = dayAt(text);
    // Positions are fixed: 'T' at 10, colons at 13 and 16, seconds at 17-18. A size of at least 20
    // guarantees text[19] exists for the fraction or suffix check.
    if (!day || text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    std::size_t at = 19;
    std::chrono::milliseconds millis{0};
    if (text[at] == '.') {
        if (fraction == Fraction::refused) return std::nullopt;
        std::size_t start = ++at;
        int scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits weigh 100, 10, 1, then 0: ".1234" gives 100+20+3+0 = 123 ms. Later digits are
            // consumed but add nothing.
            millis += std::chrono::milliseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    std::chrono::seconds offset{0};
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        auto hours = digits(text, at + 1, 2), minutes = digits(text, at + 4, 2);
        if (!hours || !minutes || at + 3 >= text.size() || text[at + 3] != ':' || *hours > 23 || *minutes > 59)
            return std::nullopt;
        offset = std::chrono::hours(*hours) + std::chrono::minutes(*minutes);
        // The sign is applied after hours and minutes are joined, so "-05:30" gives -(5h30m), not
        // -5h+30m.
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    std::chrono::sys_days date{std::chrono::year(day->year) / day->month / day->day};
    auto local = date + std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(*second);
    // The wall time minus the offset: "10:00:00+02:00" becomes 08:00 UTC, then the fraction's
    // milliseconds are added.
    return std::chrono::time_point_cast<std::chrono::milliseconds>(local - offset) + millis;
}

}  // namespace kivo::platform::calendar
