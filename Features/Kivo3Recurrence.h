#pragma once
// The short repetition texts of the inbox reminder, such as "weekly;byday=MO,TU,WE,TH,FR": a bare
// frequency first, then `byday` and `bymonthday` parts. Reading is lenient: only the frequency
// decides whether a text is a rule, and parts that cannot be read are skipped.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::features {

enum class Kivo3RecurrenceFrequency { daily, weekly, monthly, yearly };

// "daily", "weekly", "monthly", "yearly".
std::string_view rawValue(Kivo3RecurrenceFrequency frequency);
// Only an exact raw value converts; no case folding, no trimming.
std::optional<Kivo3RecurrenceFrequency> frequencyFromRawValue(std::string_view text);

struct Kivo3ParsedRecurrence {
    Kivo3RecurrenceFrequency frequency = Kivo3RecurrenceFrequency::daily;
    // Weekday numbers 0 (Sunday) to 6 (Saturday), distinct, ascending.
    std::vector<int> weekdays;
    // 1 to 31, from the last readable `bymonthday` part.
    std::optional<int> monthDay;

    bool operator==(const Kivo3ParsedRecurrence&) const = default;
};

namespace Kivo3Recurrence {

// A code's position is its weekday number.
inline constexpr std::array<std::string_view, 7> dayCodes{"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// Nothing for an absent or empty text, or one whose first part is not a frequency. Never throws.
std::optional<Kivo3ParsedRecurrence> parse(std::optional<std::string_view> text);

}  // namespace Kivo3Recurrence

}  // namespace kivo::features
