/*
 * Parses repetition texts with ICU. The UTF-8 text becomes UTF-16 and is split on ';' into
 * trimmed, non-empty pieces. The first piece, lower-cased, must be a frequency name; each later
 * "key=value" piece is matched by its lower-cased key. `byday` values are split on ',',
 * upper-cased and looked up in `dayCodes`, while `bymonthday` goes through `decimalInteger` and a
 * range check. Matching is case-insensitive here, unlike `frequencyFromRawValue`, which receives
 * the already-lowered text.
 */
#include "Features/Kivo3Recurrence.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace kivo::features {

namespace {

using icu::UnicodeString;

// The order matches the enum, so an index and a frequency convert into each other by a cast.
constexpr std::array<std::string_view, 4> kFrequencies{"daily", "weekly", "monthly", "yearly"};

// Space separators and the tab; line breaks are deliberately kept, so "weekly\n" is no frequency.
bool isHorizontalSpace(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// The loops step by whole code points (`U16_LENGTH` is 2 for a surrogate pair), so trimming never
// splits a character.
UnicodeString trimmed(const UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end) {
        UChar32 c = text.char32At(start);
        if (!isHorizontalSpace(c)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        UChar32 c = text.char32At(end - 1);
        if (!isHorizontalSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    return UnicodeString(text, start, end - start);
}

// The trimmed, non-empty pieces of `text` between separators.
std::vector<UnicodeString> pieces(const UnicodeString& text, char16_t separator) {
    std::vector<UnicodeString> out;
    int32_t from = 0;
    // The `<=` visits the piece after the last separator too. "a;;b;" gives "a" and "b", because
    // the empty pieces are dropped.
    while (from <= text.length()) {
        int32_t at = text.indexOf(separator, from);
        if (at < 0) at = text.length();
        UnicodeString piece = trimmed(UnicodeString(text, from, at - from));
        if (!piece.isEmpty()) out.push_back(std::move(piece));
        from = at + 1;
    }
    return out;
}

std::string lowered(UnicodeString text) {
    std::string out;
    // The root locale keeps case mapping independent of the user's locale, so, for example,
    // Turkish dotted-I rules never change a key or a code.
    text.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string uppered(UnicodeString text) {
    std::string out;
    text.toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// An optional sign and ASCII digits only, within a signed 64-bit integer.
std::optional<std::int64_t> decimalInteger(const UnicodeString& value) {
    std::string text;
    value.toUTF8String(text);
    std::string_view digits = text;
    // The sign is checked first so the digit test sees digits alone. "5.0", "0x5" and "" are
    // refused, while "+5" and "-3" pass, and -3 is then refused by the caller's range check.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a minus but no plus, and keeps the full negative range.
    std::string_view number = text.front() == '+' ? std::string_view(text).substr(1) : std::string_view(text);
    std::int64_t result = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
    // A value beyond the 64-bit range, such as a 20-digit number, gives `result_out_of_range` and
    // therefore nullopt.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return result;
}

}  // namespace

std::string_view rawValue(Kivo3RecurrenceFrequency frequency) {
    return kFrequencies[static_cast<std::size_t>(frequency)];
}

std::optional<Kivo3RecurrenceFrequency> frequencyFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kFrequencies.size(); ++i)
        if (kFrequencies[i] == text) return static_cast<Kivo3RecurrenceFrequency>(i);
    return std::nullopt;
}

std::optional<Kivo3ParsedRecurrence> Kivo3Recurrence::parse(std::optional<std::string_view> text) {
    // Absent and empty texts are treated alike.
    if (!text || text->empty()) return std::nullopt;
    // Invalid UTF-8 becomes U+FFFD, which matches no frequency, key or code.
    auto unicode = UnicodeString::fromUTF8(icu::StringPiece(text->data(), static_cast<int32_t>(text->size())));
    auto parts = pieces(unicode, u';');
    // A text of only separators and spaces, such as " ; ", has no parts.
    if (parts.empty()) return std::nullopt;
    auto frequency = frequencyFromRawValue(lowered(parts.front()));
    if (!frequency) return std::nullopt;

    Kivo3ParsedRecurrence rule;
    rule.frequency = *frequency;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        int32_t equals = parts[i].indexOf(u'=');
        // Parts without '=', such as "foo" in "weekly;foo", are skipped. Unknown keys fall through
        // both branches.
        if (equals < 0) continue;
        std::string key = lowered(trimmed(UnicodeString(parts[i], 0, equals)));
        UnicodeString value = trimmed(UnicodeString(parts[i], equals + 1));
        if (key == "byday") {
            for (const auto& code : pieces(value, u',')) {
                // Unknown codes are skipped and repeated codes are kept once. "mo,MO,xx" gives
                // [1].
                auto found = std::find(Kivo3Recurrence::dayCodes.begin(), Kivo3Recurrence::dayCodes.end(), uppered(code));
                if (found == Kivo3Recurrence::dayCodes.end()) continue;
                int weekday = static_cast<int>(found - Kivo3Recurrence::dayCodes.begin());
                if (std::find(rule.weekdays.begin(), rule.weekdays.end(), weekday) == rule.weekdays.end())
                    rule.weekdays.push_back(weekday);
            }
        } else if (key == "bymonthday") {
            auto day = decimalInteger(value);
            // A later valid part replaces an earlier one. An unreadable or out-of-range part, such
            // as "32", leaves the earlier value.
            if (day && *day >= 1 && *day <= 31) rule.monthDay = static_cast<int>(*day);
        }
    }
    // Sorting gives the ascending order the header promises. "FR,MO" gives [1, 5].
    std::sort(rule.weekdays.begin(), rule.weekdays.end());
    return rule;
}

}  // namespace kivo::features
