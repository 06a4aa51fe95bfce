#include "Features/Kivo3Recurrence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::features {
namespace {

using Frequency = Kivo3RecurrenceFrequency;

struct Case {
    std::optional<std::string> text;
    std::optional<Kivo3ParsedRecurrence> expected;
};

Kivo3ParsedRecurrence rule(Frequency frequency, std::vector<int> weekdays = {}, std::optional<int> monthDay = {}) {
    return {frequency, std::move(weekdays), monthDay};
}

std::string show(const std::optional<Kivo3ParsedRecurrence>& r) {
    if (!r) return "nothing";
    std::string out(rawValue(r->frequency));
    out += " days[";
    for (int d : r->weekdays) out += std::to_string(d) + ",";
    out += "]";
    if (r->monthDay) out += " monthDay " + std::to_string(*r->monthDay);
    return out;
}

TEST(Kivo3Recurrence, ParsesRuleTexts) {
    const std::vector<Case> cases = {
        // Not a rule: no text, or no frequency first.
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {";;", std::nullopt},
        {"freq=weekly;byday=MO", std::nullopt},
        {"weekly\n;byday=MO", std::nullopt},          // a line break is not trimmed
        {"weekly\u2028", std::nullopt},               // nor a line separator
        {"fortnightly", std::nullopt},
        {"week ly", std::nullopt},
        // The frequency: Unicode lower-casing and horizontal trimming, empty pieces dropped.
        {"WEEKLY", rule(Frequency::weekly)},
        {"Weekly ; ", rule(Frequency::weekly)},
        {";daily", rule(Frequency::daily)},
        {"\u00A0monthly\u3000", rule(Frequency::monthly)},  // no-break and ideographic spaces trim
        {"WEE\u212ALY", rule(Frequency::weekly)},            // KELVIN SIGN lower-cases to k
        // Days: case-insensitive, trimmed, unknown skipped, once each, ascending, accumulating.
        {"weekly ; byday = mo , fr", rule(Frequency::weekly, {1, 5})},
        {"weekly;byday=MO,XX,MO,SU", rule(Frequency::weekly, {0, 1})},
        {"weekly;byday=MO;BYDAY=we", rule(Frequency::weekly, {1, 3})},
        {"weekly;byday=SA,FR,TH,WE,TU,MO,SU", rule(Frequency::weekly, {0, 1, 2, 3, 4, 5, 6})},
        {"weekly;byday=\u00A0sa\t", rule(Frequency::weekly, {6})},
        {"weekly;byday=\u017Fa", rule(Frequency::weekly, {6})},  // LONG S upper-cases to S
        {"weekly;byday=MO\n", rule(Frequency::weekly)},
        {"weekly;byday=MO=TU", rule(Frequency::weekly)},       // later "=" belong to the value
        {"weekly;byday=1MO,-1FR", rule(Frequency::weekly)},    // numbered days are skipped
        {"weekly;byday=\xFF,TU", rule(Frequency::weekly, {2})}, // invalid UTF-8 is just no code
        {"weekly;byday=", rule(Frequency::weekly)},
        {"weekly;byday=,,", rule(Frequency::weekly)},
        {"weekly;byday", rule(Frequency::weekly)},
        {"weekly;interval=2;byday=WE", rule(Frequency::weekly, {3})},
        {"daily;byday=MO", rule(Frequency::daily, {1})},
        // Month day: a signed decimal in 1...31; the last readable one wins.
        {"monthly;bymonthday=15;bymonthday=40", rule(Frequency::monthly, {}, 15)},
        {"monthly;bymonthday=40", rule(Frequency::monthly)},
        {"monthly;bymonthday=+7", rule(Frequency::monthly, {}, 7)},
        {"monthly;bymonthday=07", rule(Frequency::monthly, {}, 7)},
        {"monthly;BYMONTHDAY = 31 ", rule(Frequency::monthly, {}, 31)},
        {"monthly;bymonthday=000000000000000000000000031", rule(Frequency::monthly, {}, 31)},
        {"monthly;bymonthday=0", rule(Frequency::monthly)},
        {"monthly;bymonthday=-3", rule(Frequency::monthly)},
        {"monthly;bymonthday=1.5", rule(Frequency::monthly)},
        {"monthly;bymonthday=12a", rule(Frequency::monthly)},
        {"monthly;bymonthday=+-5", rule(Frequency::monthly)},
        {"monthly;bymonthday=+", rule(Frequency::monthly)},
        {"monthly;bymonthday=", rule(Frequency::monthly)},
        {"monthly;bymonthday=1 5", rule(Frequency::monthly)},
        {"monthly;bymonthday=\u0661\u0665", rule(Frequency::monthly)},  // only ASCII digits
        {"monthly;bymonthday=18446744073709551631", rule(Frequency::monthly)},  // wraps to 15 if unchecked
        {"monthly;bymonthday=9;bymonthday=x", rule(Frequency::monthly, {}, 9)},
        {"yearly;bymonthday=3", rule(Frequency::yearly, {}, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : std::string("absent"));
        auto parsed = Kivo3Recurrence::parse(c.text);
        EXPECT_EQ(parsed, c.expected) << show(parsed);
    }
}

TEST(Kivo3Recurrence, FrequencyRawValuesAreExact) {
    for (auto f : {Frequency::daily, Frequency::weekly, Frequency::monthly, Frequency::yearly})
        EXPECT_EQ(frequencyFromRawValue(rawValue(f)), f);
    EXPECT_EQ(rawValue(Frequency::monthly), "monthly");
    EXPECT_EQ(frequencyFromRawValue("Daily"), std::nullopt);
    EXPECT_EQ(frequencyFromRawValue(" daily"), std::nullopt);
}

}  // namespace
}  // namespace kivo::features
