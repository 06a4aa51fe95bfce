/*
 * Unicode helpers over UTF-8 views, built on ICU. Trimming and sanitising decode one code point at
 * a time through a window of at most four bytes, so U8_NEXT and U8_PREV never read past the view.
 * Case folding and the grapheme count hand the whole text to ICU's UnicodeString and character
 * break iterator. The views returned point into the caller's text, which must outlive them.
 */
#include "platform/core/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kivo::platform::text {

std::string_view trimmed(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto window = text.substr(start, 4);
        int32_t i = 0;
        UChar32 c;
        // U8_NEXT sets c negative on an ill-formed sequence; either way it moves i forward, which
        // gives the width to skip.
        U8_NEXT(window.data(), i, static_cast<int32_t>(window.size()), c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start += static_cast<std::size_t>(i);
    }
    std::size_t end = text.size();
    while (end > start) {
        // The window looks back at most four bytes and never before `start`, so the end trim
        // cannot reach back into the part the leading trim already cut.
        std::size_t from = end - std::min<std::size_t>(4, end - start);
        auto window = text.substr(from, end - from);
        int32_t i = static_cast<int32_t>(window.size());
        UChar32 c;
        // U8_PREV moves i back to the start of the last code point. Example: end=10, start=0 gives
        // a window over bytes 6..9; a two-byte space there leaves i=2, so end becomes 8.
        U8_PREV(window.data(), 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = from + static_cast<std::size_t>(i);
    }
    return text.substr(start, end - start);
}

std::string caseFolded(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string folded;
    unicode.foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(folded);
    return folded;
}

std::string_view leadingCharacters(std::string_view text, std::size_t count) {
    // A character takes at least one byte.
    if (text.size() <= count) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If ICU could not make the UText or the iterator, nothing is cut.
    if (U_FAILURE(status)) return text;
    characters->setText(utext.get(), status);
    if (U_FAILURE(status)) return text;
    int32_t end = characters->first();
    // Each next() passes one grapheme. Example: "e" plus U+0301 then "x" is four bytes; with count
    // 1 the first boundary is at 3, so "é" is returned whole.
    for (std::size_t i = 0; i < count; ++i) {
        int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // A character takes at most four bytes: read through a window, whatever the text's length.
        auto window = text.substr(at, 4);
        int32_t i = 0;
        UChar32 c;
        U8_NEXT(window.data(), i, static_cast<int32_t>(window.size()), c);
        if (c < 0) {
            // i has still advanced past the bad bytes, so the loop moves on.
            out += "\uFFFD";
        } else {
            switch (u_charType(c)) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
                out += '?';
                break;
            default:
                // The character's own bytes are copied unchanged.
                out.append(window.data(), static_cast<std::size_t>(i));
            }
        }
        at += static_cast<std::size_t>(i);
    }
    return out;
}

}  // namespace kivo::platform::text
