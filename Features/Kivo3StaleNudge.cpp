#include "Features/Kivo3StaleNudge.h"

#include "platform/calendar/IcuCalendar.h"
#include "platform/calendar/Zones.h"
#include "platform/core/Json.h"

#include <unicode/gregocal.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace kivo::features {
namespace {

using Instant = Kivo3StaleNudge::Instant;
using Zone = Kivo3StaleNudge::Zone;
using std::chrono::milliseconds;

constexpr int kMaxAfterDays = 365;
constexpr std::int64_t kDayMillis = 86'400'000;
constexpr int kSearchDays = 400;
constexpr int kFireHour = 9;
// The host's clock values are untrusted numbers; they are held to ±100,000,000 days around 1970
// (the range of a JavaScript Date), far inside what an instant and ICU's calendar can hold, so
// that no arithmetic on them overflows and an absurd time still counts as a kivo.
constexpr std::int64_t kMaxMillis = 8'640'000'000'000'000;

Instant clampedInstant(double millis) {
    const double held = std::clamp(millis, -static_cast<double>(kMaxMillis), static_cast<double>(kMaxMillis));
    return Instant(milliseconds(std::llround(held)));
}

Instant clampedInstant(std::int64_t millis) {
    return Instant(milliseconds(std::clamp(millis, -kMaxMillis, kMaxMillis)));
}

// Instant plus or minus whole milliseconds, held at the ends of the instant's range.
Instant shifted(Instant instant, std::int64_t delta) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(instant.time_since_epoch().count(), delta, &out))
        out = delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return Instant(milliseconds(out));
}

// The zone, or UTC for one the database does not know (as the wall-clock reading of Zones.h
// does). Wall times in a daylight-saving gap move forward to the first valid instant, so a day
// step that lands at 00:30 of a day whose clock jumps from 00:00 to 01:00 stays on that day
// instead of falling back to the day before, which would skip the day.
std::unique_ptr<icu::GregorianCalendar> makeCalendar(const Zone& zone) {
    auto tz = platform::calendar::zones::icuZone(zone);
    if (!tz) tz = std::make_unique<icu::SimpleTimeZone>(0, icu::UnicodeString(u"GMT"));
    return platform::calendar::zones::gregorianCalendar(std::move(tz));
}

std::optional<Instant> toInstant(UDate time) {
    if (!std::isfinite(time) || std::fabs(time) > static_cast<double>(kMaxMillis)) return std::nullopt;
    return Instant(milliseconds(std::llround(time)));
}

UDate toUDate(Instant instant) { return static_cast<UDate>(instant.time_since_epoch().count()); }

struct CalendarDay {
    int year, month, day;
};

// `from` plus `days` days, keeping the clock time; its day.
std::optional<CalendarDay> dayAfter(icu::GregorianCalendar& calendar, Instant from, int days) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(toUDate(from), status);
    calendar.add(UCAL_DATE, days, status);
    CalendarDay out{calendar.get(UCAL_EXTENDED_YEAR, status), calendar.get(UCAL_MONTH, status),
                    calendar.get(UCAL_DATE, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// 09:00:00.000 of the day. None when the day has no such wall time at all (a day the zone
// skipped whole), seen by the day ICU lands on.
std::optional<Instant> nineOClock(icu::GregorianCalendar& calendar, CalendarDay day) {
    calendar.clear();
    calendar.set(UCAL_EXTENDED_YEAR, day.year);
    calendar.set(UCAL_MONTH, day.month);
    calendar.set(UCAL_DATE, day.day);
    calendar.set(UCAL_HOUR_OF_DAY, kFireHour);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    UErrorCode status = U_ZERO_ERROR;
    const UDate time = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    const bool sameDay = calendar.get(UCAL_EXTENDED_YEAR, status) == day.year &&
                         calendar.get(UCAL_MONTH, status) == day.month && calendar.get(UCAL_DATE, status) == day.day;
    if (U_FAILURE(status) || !sameDay) return std::nullopt;
    return toInstant(time);
}

}  // namespace

Kivo3StaleNudge Kivo3StaleNudge::sanitize(const boost::json::value* value) {
    Kivo3StaleNudge out;
    const auto* object = value ? value->if_object() : nullptr;
    if (!object) return out;
    // exactInt64 refuses booleans, texts and fractions; 30.0 is the whole number 30.
    if (auto days = platform::json::exactInt64(*object, "afterDays"); days && *days >= 1 && *days <= kMaxAfterDays)
        out.afterDays = static_cast<int>(*days);
    out.enabled = platform::json::optionalBool(*object, "enabled").value_or(false);
    return out;
}

std::vector<Instant> Kivo3StaleNudge::captureTimes(const boost::json::value* createdAts) {
    const auto* list = createdAts ? createdAts->if_array() : nullptr;
    if (!list) return {};
    std::vector<Instant> out;
    out.reserve(list->size());
    for (const auto& element : *list) {
        switch (element.kind()) {
        case boost::json::kind::int64: out.push_back(clampedInstant(element.get_int64())); break;
        case boost::json::kind::uint64:
            out.push_back(clampedInstant(static_cast<std::int64_t>(
                std::min<std::uint64_t>(element.get_uint64(), static_cast<std::uint64_t>(kMaxMillis)))));
            break;
        case boost::json::kind::double_:
            // 1e400 is a number the host sent for a kivo, read as infinite: it counts like 1e300.
            if (!std::isnan(element.get_double())) out.push_back(clampedInstant(element.get_double()));
            break;
        default: return {};
        }
    }
    return out;
}

std::optional<Instant> Kivo3StaleNudge::lastFiredAt(double seconds) {
    // An infinite stored time is damage, not a nudge: it would hold every later nudge back.
    if (!std::isfinite(seconds) || !(seconds > 0)) return std::nullopt;
    return clampedInstant(seconds * 1000.0);
}

std::optional<Instant> Kivo3StaleNudge::nextFire(const std::vector<Instant>& captured,
                                                 std::optional<Instant> lastFiredAt, Instant from,
                                                 const Zone& zone) const {
    if (!enabled || captured.empty()) return std::nullopt;
    // Waiting periods are fixed 86,400-second days; only the day steps and 09:00 follow the zone.
    const std::int64_t period = std::clamp(afterDays, 1, kMaxAfterDays) * kDayMillis;
    const Instant earliest = shifted(*std::min_element(captured.begin(), captured.end()), period);
    const Instant cooldownEnd = lastFiredAt ? shifted(*lastFiredAt, period) : Instant::min();

    auto calendar = makeCalendar(zone);
    if (!calendar) return std::nullopt;
    for (int i = 0; i <= kSearchDays; ++i) {
        const auto day = dayAfter(*calendar, from, i);
        if (!day) continue;
        const auto candidate = nineOClock(*calendar, *day);
        if (!candidate) continue;
        if (*candidate > from && *candidate >= earliest && *candidate >= cooldownEnd)
            return candidate;
    }
    return std::nullopt;
}

std::int64_t Kivo3StaleNudge::staleCount(const std::vector<Instant>& captured, int afterDays, Instant at) {
    const Instant threshold = shifted(at, -static_cast<std::int64_t>(afterDays) * kDayMillis);
    return std::count_if(captured.begin(), captured.end(), [&](Instant c) { return c <= threshold; });
}

std::optional<Kivo3StaleNudgeContent> Kivo3StaleNudge::notificationContent(std::int64_t staleCount, int afterDays) {
    if (staleCount < 1) return std::nullopt;
    std::string body = staleCount == 1 ? std::string("1 kivo has been in your Inbox for over ")
                                       : std::to_string(staleCount) + " kivoes have been in your Inbox for over ";
    body += periodPhrase(afterDays);
    body += '.';
    return Kivo3StaleNudgeContent{"Some kivoes are gathering dust", std::move(body)};
}

std::string Kivo3StaleNudge::periodPhrase(int days) {
    switch (days) {
    case 1: return "a day";
    case 7: return "a week";
    case 14: return "two weeks";
    case 30: return "a month";
    default: return std::to_string(days) + " days";
    }
}

}  // namespace kivo::features
