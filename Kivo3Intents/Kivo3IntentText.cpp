#include "Kivo3Intents/Kivo3IntentText.h"

#include "platform/core/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/rbbi.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <memory>

namespace kivo::intents::Kivo3IntentText {
namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Breaks between runs of white space and runs of anything else: words as the names' capitalisation
// sees them (ICU's own word breaks would also split at hyphens and dots).
const icu::BreakIterator* wordRuns() {
    static const icu::BreakIterator* iterator = []() -> icu::BreakIterator* {
        UErrorCode status = U_ZERO_ERROR;
        UParseError error;
        auto made = std::make_unique<icu::RuleBasedBreakIterator>(
            icu::UnicodeString(u"$Space = [\\p{White_Space}];\n$Space+;\n[^$Space]+;\n"), error, status);
        return U_SUCCESS(status) ? made.release() : nullptr;
    }();
    return iterator;
}

}  // namespace

std::optional<std::string> normalizedBody(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto body = platform::text::trimmed(*text);
    if (body.empty()) return std::nullopt;
    return std::string(body);
}

std::string lowercased(std::string_view text) {
    auto unicode = fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    return toUTF8(unicode);
}

std::string capitalized(std::string_view text) {
    auto unicode = fromUTF8(text);
    // An iterator is not for concurrent use: each call works on its own copy. Without one (rules
    // that did not build) ICU takes its own word breaks.
    std::unique_ptr<icu::BreakIterator> words(wordRuns() ? wordRuns()->clone() : nullptr);
    unicode.toTitle(words.get(), icu::Locale::getRoot(), U_TITLECASE_ADJUST_TO_CASED);
    return toUTF8(unicode);
}

}  // namespace kivo::intents::Kivo3IntentText
