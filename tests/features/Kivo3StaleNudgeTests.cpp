/*
 * Checks the stale-inbox nudge from the outside. The tests read its settings and stored times out
 * of JSON, count kivoes older than the threshold, choose the next 09:00 local firing time and word
 * the notification. Each test feeds table rows to one function and compares the results. Firing
 * times go through text() so that a mismatch prints as a UTC date. kMaxMillis is the clamp the
 * reading functions are expected to apply to absurd values, and kBerlin is the default zone for
 * the scheduling tables.
 */
#include "Features/Kivo3StaleNudge.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using kivo::features::Kivo3StaleNudge;
using kivo::features::Kivo3StaleNudgeContent;
using Instant = Kivo3StaleNudge::Instant;
using Zone = Kivo3StaleNudge::Zone;
namespace json = boost::json;

// Where the host's absurd clock values are held (±100,000,000 days around 1970).
constexpr std::int64_t kMaxMillis = 8'640'000'000'000'000;

// Builds an instant from a UTC civil date and time, so utc(2025, 6, 16, 7) is
// 2025-06-16T07:00:00.000Z. The time parts are added as durations, so an hour of 24 rolls into the
// next day.
Instant utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
    return Instant(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + milliseconds(ms));
}

// Wraps a raw millisecond count as the Instant's duration, matching how the clamp and JSON
// expectations are written.
Instant ms(std::int64_t count) { return Instant(milliseconds(count)); }

// Firing times compared as UTC text, so that a failure reads as a date.
std::string text(std::optional<Instant> instant) {
    if (!instant) return "none";
    // floor rounds toward the past rather than toward zero, so an instant before 1970 still gets
    // its own calendar day and a time of day between 0 and 24 hours.
    const auto day = floor<days>(*instant);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{*instant - day};
    char out[64];
    // The counts are cast to long long because the hh_mm_ss member types depend on the duration.
    // 64 bytes hold any year an int can give.
    std::snprintf(out, sizeof out, "%d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()), static_cast<long long>(time.seconds().count()),
                  static_cast<long long>(time.subseconds().count()));
    return out;
}

// A named zone. The second field is an offset in seconds, which the fixed-offset case below uses
// with no name: +5 hours turns 09:00 local into 04:00Z.
const Zone kBerlin{"Europe/Berlin", 0};

// ---- Settings -------------------------------------------------------------------------------

TEST(Kivo3StaleNudgeTest, SanitizeTakesOnlyStrictTypesAndFallsBackToDefaults) {
    struct Case {
        const char* json;  // nullptr: nothing arrived
        bool enabled;
        int afterDays;
    };
    // The rows pin the rules. Only a JSON object is read, and `enabled` must be a real boolean.
    // `afterDays` must be a whole number from 1 to 365, so 30.0 and 1e2 pass while 3.5, true, "3"
    // and a value past 64 bits fall back. Each rejected field takes its own default of false or 7
    // without spoiling the other field.
    const Case cases[] = {
        {nullptr, false, 7},
        {"null", false, 7},
        {"[true, 14]", false, 7},
        {"\"enabled\"", false, 7},
        {"{}", false, 7},
        {R"({"enabled":true})", true, 7},
        {R"({"enabled":false,"afterDays":14})", false, 14},
        {R"({"enabled":1})", false, 7},
        {R"({"enabled":"true"})", false, 7},
        {R"({"enabled":null})", false, 7},
        {R"({"enabled":true,"afterDays":1})", true, 1},
        {R"({"afterDays":365})", false, 365},
        {R"({"afterDays":366})", false, 7},
        {R"({"afterDays":0})", false, 7},
        {R"({"afterDays":-3})", false, 7},
        {R"({"afterDays":true})", false, 7},
        {R"({"afterDays":false})", false, 7},
        {R"({"afterDays":"3"})", false, 7},
        {R"({"afterDays":3.5})", false, 7},
        {R"({"afterDays":30.0})", false, 30},
        {R"({"afterDays":1e2})", false, 100},
        {R"({"afterDays":18446744073709551615})", false, 7},
        {R"({"afterDays":[14]})", false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "(nothing)");
        std::optional<json::value> value;
        if (c.json) value = json::parse(c.json);
        // An absent setting is passed as a null pointer, the same as no stored value at all.
        const auto nudge = Kivo3StaleNudge::sanitize(value ? &*value : nullptr);
        EXPECT_EQ(nudge.enabled, c.enabled);
        EXPECT_EQ(nudge.afterDays, c.afterDays);
    }
}

TEST(Kivo3StaleNudgeTest, CaptureTimesAreAllNumbersOrNone) {
    struct Case {
        const char* json;  // nullptr: no `createdAts`
        std::vector<std::int64_t> millis;
    };
    // A non-array, or an array with any element that is not a number, yields no times at all
    // rather than a partial list. Otherwise the array order is kept as given, not sorted.
    const Case cases[] = {
        {nullptr, {}},
        {"1000", {}},
        {R"({"0":1000})", {}},
        {"[]", {}},
        {"[1000, 1500]", {1000, 1500}},  // half a second apart
        {"[3000, 1000, 2000]", {3000, 1000, 2000}},
        {R"([1000, "x"])", {}},
        {"[1000, true]", {}},
        {"[1000, null]", {}},
        {"[1000, [2000]]", {}},
        {"[-86400000]", {-86400000}},
        {"[1700000000000.0]", {1700000000000}},
        // Absurd but finite times still count as kivoes, held where arithmetic is safe.
        {"[1e300, -1e300]", {kMaxMillis, -kMaxMillis}},
        {"[18446744073709551615]", {kMaxMillis}},
        // Beyond a double's range the reader gives infinity; still a kivo, held the same way.
        {"[1000, 1e400, -1e400]", {1000, kMaxMillis, -kMaxMillis}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "(nothing)");
        std::optional<json::value> value;
        if (c.json) value = json::parse(c.json);
        std::vector<Instant> expected;
        for (auto m : c.millis) expected.push_back(ms(m));
        EXPECT_EQ(Kivo3StaleNudge::captureTimes(value ? &*value : nullptr), expected);
    }

    // A NaN cannot come from JSON text, only from a value built in memory.
    const json::value withNaN = json::array{1000, std::nan(""), 2000};
    // A string or null element empties the whole list, but a NaN number is dropped on its own and
    // its neighbours remain.
    EXPECT_EQ(Kivo3StaleNudge::captureTimes(&withNaN), (std::vector<Instant>{ms(1000), ms(2000)}));
}

TEST(Kivo3StaleNudgeTest, LastFiredAtIsAPositiveFiniteTime) {
    struct Case {
        double seconds;
        std::optional<std::int64_t> millis;
    };
    // The input is in seconds and may be fractional, so 1.5 becomes 1500 ms. Zero, negatives, NaN
    // and infinity mean no earlier firing, and huge values clamp to kMaxMillis as capture times
    // do.
    const Case cases[] = {
        {0, std::nullopt},
        {-5, std::nullopt},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {1.5, 1500},
        {1750000000.25, 1750000000250},
        {1e300, kMaxMillis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto got = Kivo3StaleNudge::lastFiredAt(c.seconds);
        EXPECT_EQ(got, c.millis ? std::optional<Instant>(ms(*c.millis)) : std::nullopt);
    }
}

// ---- Stale count ----------------------------------------------------------------------------

TEST(Kivo3StaleNudgeTest, StaleCountIncludesACaptureExactlyAtTheThreshold) {
    const Instant at = utc(2025, 6, 16, 7);
    const Instant sevenDays = at - hours(7 * 24);
    // One capture well past the seven-day threshold, one exactly on it, one a second short of it,
    // and one taken at the evaluation instant itself.
    const std::vector<Instant> captured{sevenDays - hours(100), sevenDays, sevenDays + seconds(1), at};
    struct Case {
        int afterDays;
        std::int64_t count;
    };
    // With 7 days the first two count, because the boundary is inclusive. With 1 day everything
    // but `at` is older than 24 hours, giving 3. The oldest capture is about 11 days old, so 30
    // and 365 give 0.
    const Case cases[] = {{7, 2}, {1, 3}, {30, 0}, {365, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterDays);
        EXPECT_EQ(Kivo3StaleNudge::staleCount(captured, c.afterDays, at), c.count);
    }
    EXPECT_EQ(Kivo3StaleNudge::staleCount({}, 7, at), 0);
}

// ---- Next firing time -----------------------------------------------------------------------

TEST(Kivo3StaleNudgeTest, NextFireIsTheFirstQualifyingNineOClock) {
    // Berlin in June is UTC+2, so 09:00 there is 07:00Z.
    const Instant tenDaysAgo = utc(2025, 6, 6, 10);
    struct Case {
        const char* name;
        std::vector<Instant> captured;
        std::optional<Instant> lastFiredAt;
        Instant from;
        std::optional<Instant> fire;
        Zone zone = kBerlin;
    };
    // A slot qualifies when it is strictly after `from`, at or after the oldest capture plus
    // afterDays, and at or after the last firing plus the cooldown. For example, a capture at
    // 2025-06-14 12:00Z is stale from 2025-06-21 12:00Z. That is 14:00 in Berlin, so the first
    // qualifying 09:00 is on the 22nd at 07:00Z.
    const Case cases[] = {
        {"at 08:00 it fires today", {tenDaysAgo}, {}, utc(2025, 6, 16, 6), utc(2025, 6, 16, 7)},
        {"at 09:00 exactly it fires tomorrow", {tenDaysAgo}, {}, utc(2025, 6, 16, 7), utc(2025, 6, 17, 7)},
        {"a moment after 09:00 it fires tomorrow", {tenDaysAgo}, {}, utc(2025, 6, 16, 7, 0, 0, 1),
         utc(2025, 6, 17, 7)},
        {"late evening fires tomorrow", {tenDaysAgo}, {}, utc(2025, 6, 16, 21, 59), utc(2025, 6, 17, 7)},
        {"the oldest capture rules, in any order", {utc(2025, 6, 15, 10), tenDaysAgo}, {}, utc(2025, 6, 16, 6),
         utc(2025, 6, 16, 7)},
        {"stale only at 15:00 today fires tomorrow", {utc(2025, 6, 9, 13)}, {}, utc(2025, 6, 16, 6),
         utc(2025, 6, 17, 7)},
        {"stale at 09:00 today exactly fires today", {utc(2025, 6, 9, 7)}, {}, utc(2025, 6, 16, 6),
         utc(2025, 6, 16, 7)},
        {"not yet stale waits for the first 09:00 after", {utc(2025, 6, 14, 12)}, {}, utc(2025, 6, 16, 6),
         utc(2025, 6, 22, 7)},
        {"a cooldown ending at 09:00 allows that 09:00", {tenDaysAgo}, utc(2025, 6, 9, 7), utc(2025, 6, 16, 6),
         utc(2025, 6, 16, 7)},
        {"a cooldown ending a moment later waits a day", {tenDaysAgo}, utc(2025, 6, 9, 7, 0, 0, 1),
         utc(2025, 6, 16, 6), utc(2025, 6, 17, 7)},
        {"an old last nudge holds nothing back", {tenDaysAgo}, utc(2024, 1, 1), utc(2025, 6, 16, 6),
         utc(2025, 6, 16, 7)},
        {"a zone the database does not know reads as UTC", {tenDaysAgo}, {}, utc(2025, 6, 16, 6),
         utc(2025, 6, 16, 9), Zone{"Nowhere/Atlantis", 0}},
        {"a fixed offset zone", {tenDaysAgo}, {}, utc(2025, 6, 16, 6), utc(2025, 6, 17, 4), Zone{std::nullopt, 5 * 3600}},
    };
    // Enabled with a seven-day threshold. The cooldown rows show a cooldown of seven days as well:
    // a firing at 06-09 07:00Z allows 06-16 07:00Z.
    const Kivo3StaleNudge nudge{true, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing rendered text makes a wrong day or hour readable in the failure output; an
        // empty result renders as "none".
        EXPECT_EQ(text(nudge.nextFire(c.captured, c.lastFiredAt, c.from, c.zone)), text(c.fire));
    }
}

// Nine o'clock stays nine o'clock on the wall, while each waiting period is 604,800 seconds, so
// across a change the period ends an hour later or earlier on the clock.
TEST(Kivo3StaleNudgeTest, NextFireAcrossDaylightSavingChanges) {
    struct Case {
        const char* name;
        std::vector<Instant> captured;
        std::optional<Instant> lastFiredAt;
        Instant from;
        std::optional<Instant> fire;
        Zone zone = kBerlin;
    };
    // Worked example: 2025-03-26 08:00Z is 09:00 CET. Adding 604,800 seconds gives 2025-04-02
    // 08:00Z, which is 10:00 CEST, so 09:00 that day is an hour too early and the firing moves to
    // 2025-04-03 07:00Z. In autumn the same sum lands at 08:00 CET, before 09:00, so that same day
    // qualifies.
    const Case cases[] = {
        // Berlin springs forward on 2025-03-30 (02:00 CET becomes 03:00 CEST).
        {"captured 09:00 CET is stale at 10:00 CEST", {utc(2025, 3, 26, 8)}, {}, utc(2025, 3, 26, 9),
         utc(2025, 4, 3, 7)},
        {"captured 08:00 CET is stale at 09:00 CEST", {utc(2025, 3, 26, 7)}, {}, utc(2025, 3, 26, 9),
         utc(2025, 4, 2, 7)},
        {"a cooldown from 09:00 CET ends at 10:00 CEST", {utc(2025, 1, 1)}, utc(2025, 3, 27, 8),
         utc(2025, 3, 27, 9), utc(2025, 4, 4, 7)},
        {"from the night of the gap, 09:00 CEST that day", {utc(2025, 1, 1)}, {}, utc(2025, 3, 30, 0, 30),
         utc(2025, 3, 30, 7)},
        {"a day step into the gap keeps the day", {utc(2025, 3, 22, 12)}, {}, utc(2025, 3, 29, 1, 30),
         utc(2025, 3, 30, 7)},
        // Berlin falls back on 2025-10-26 (03:00 CEST becomes 02:00 CET).
        {"captured 09:00 CEST is stale at 08:00 CET", {utc(2025, 10, 22, 7)}, {}, utc(2025, 10, 22, 8),
         utc(2025, 10, 29, 8)},
        {"a cooldown from 09:00 CEST ends at 08:00 CET", {utc(2025, 1, 1)}, utc(2025, 10, 22, 7),
         utc(2025, 10, 22, 8), utc(2025, 10, 29, 8)},
        {"from the first 02:30 of the overlap, 09:00 CET that day", {utc(2025, 1, 1)}, {}, utc(2025, 10, 26, 0, 30),
         utc(2025, 10, 26, 8)},
        {"from the second 02:30 of the overlap", {utc(2025, 1, 1)}, {}, utc(2025, 10, 26, 1, 30), utc(2025, 10, 26, 8)},
        // Santiago springs forward at midnight: 2024-09-08 00:00 (UTC-4) becomes 01:00 (UTC-3). A
        // day step from Saturday 00:30 lands in that gap and must still give Sunday.
        {"a day whose midnight is skipped is not skipped", {utc(2024, 9, 1, 11)}, {}, utc(2024, 9, 7, 4, 30),
         utc(2024, 9, 8, 12), Zone{"America/Santiago", 0}},
    };
    const Kivo3StaleNudge nudge{true, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(nudge.nextFire(c.captured, c.lastFiredAt, c.from, c.zone)), text(c.fire));
    }
}

TEST(Kivo3StaleNudgeTest, NextFireFindsNothingOutsideTheSearch) {
    // From 2025-01-01 10:00 CET, today's 09:00 has passed; day 400 is 2026-02-05, 09:00 CET = 08:00Z.
    const Instant from = utc(2025, 1, 1, 9);
    const Instant lastDay = utc(2026, 2, 5, 8);
    const Instant old = utc(2024, 1, 1);
    const Kivo3StaleNudge nudge{true, 7};

    // A cooldown or a staleness ending exactly at the last searched 09:00 still finds that slot.
    // One millisecond later pushes the only qualifying slot past the search, so the result is none
    // rather than a later day.
    EXPECT_EQ(nudge.nextFire({old}, lastDay - hours(7 * 24), from, kBerlin), lastDay);
    EXPECT_EQ(nudge.nextFire({lastDay - hours(7 * 24)}, std::nullopt, from, kBerlin), lastDay);
    EXPECT_EQ(nudge.nextFire({old}, lastDay - hours(7 * 24) + milliseconds(1), from, kBerlin), std::nullopt);
    EXPECT_EQ(nudge.nextFire({lastDay - hours(7 * 24) + milliseconds(1)}, std::nullopt, from, kBerlin),
              std::nullopt);

    // A disabled nudge and an empty inbox both give no firing, whatever the other inputs are.
    EXPECT_EQ((Kivo3StaleNudge{false, 7}.nextFire({old}, std::nullopt, from, kBerlin)), std::nullopt);
    EXPECT_EQ(nudge.nextFire({}, std::nullopt, from, kBerlin), std::nullopt);

    // The ends of the instant's range neither overflow nor find a day.
    const Instant far = ms(std::numeric_limits<std::int64_t>::max());
    const Instant before = ms(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(nudge.nextFire({far}, std::nullopt, from, kBerlin), std::nullopt);
    EXPECT_EQ(nudge.nextFire({old}, far, from, kBerlin), std::nullopt);
    EXPECT_EQ(nudge.nextFire({old}, std::nullopt, far, kBerlin), std::nullopt);
    // Even with nothing holding it back, a search that starts at the lowest instant gives none.
    EXPECT_EQ(nudge.nextFire({before}, before, before, kBerlin), std::nullopt);
    // A kivo and a nudge at the start of the range are long past: the next 09:00 qualifies.
    EXPECT_EQ(text(nudge.nextFire({before}, before, from, kBerlin)), text(utc(2025, 1, 2, 8)));
}

// ---- Texts ----------------------------------------------------------------------------------

TEST(Kivo3StaleNudgeTest, PeriodPhrase) {
    struct Case {
        int days;
        const char* phrase;
    };
    // Only 1, 7, 14 and 30 have worded phrases. Every other count, even 2 and 31, is written as
    // digits plus "days".
    const Case cases[] = {{1, "a day"},    {7, "a week"},  {14, "two weeks"}, {30, "a month"},
                          {2, "2 days"},   {10, "10 days"}, {31, "31 days"},  {365, "365 days"}};
    for (const auto& c : cases) EXPECT_EQ(Kivo3StaleNudge::periodPhrase(c.days), c.phrase) << c.days;
}

TEST(Kivo3StaleNudgeTest, NotificationContentTexts) {
    struct Case {
        std::int64_t staleCount;
        int afterDays;
        std::optional<std::string> body;
    };
    // A count of 1 takes the singular "kivo has" and any larger count takes "kivoes have", with
    // the period taken from periodPhrase. A count of zero or below gives no notification at all,
    // not an empty one.
    const Case cases[] = {
        {1, 1, "1 kivo has been in your Inbox for over a day."},
        {3, 14, "3 kivoes have been in your Inbox for over two weeks."},
        {2, 7, "2 kivoes have been in your Inbox for over a week."},
        {1, 30, "1 kivo has been in your Inbox for over a month."},
        {12, 10, "12 kivoes have been in your Inbox for over 10 days."},
        {0, 7, std::nullopt},
        {-1, 7, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staleCount);
        const auto content = Kivo3StaleNudge::notificationContent(c.staleCount, c.afterDays);
        if (!c.body) {
            EXPECT_EQ(content, std::nullopt);
            continue;
        }
        ASSERT_TRUE(content);
        EXPECT_EQ(content->title, "Some kivoes are gathering dust");
        EXPECT_EQ(content->body, *c.body);
    }
}

}  // namespace
