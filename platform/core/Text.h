#pragma once
// Text in the sense of Unicode.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::platform::text {

// `text` without "white space and line breaks" at its ends: the code points of Unicode's
// White_Space property. An invalid UTF-8 sequence stops the trim like any other non-space.
std::string_view trimmed(std::string_view text);

// `text` case-folded by Unicode's default (locale-free) folding: two texts that differ only in
// case fold alike. Invalid UTF-8 sequences become U+FFFD.
std::string caseFolded(std::string_view text);

// The first `count` user-perceived characters (extended grapheme clusters) of `text`, all of it
// when it holds no more. Invalid UTF-8 sequences count as one character each.
std::string_view leadingCharacters(std::string_view text, std::size_t count);

// Another program's text made fit for a line of ours (the journal's, a message's): every control
// and format character (C0 and C1 controls, line and paragraph separators, bidirectional
// overrides, zero-width characters) becomes "?", and every invalid UTF-8 sequence U+FFFD. Nothing
// then breaks the line, reorders it on a terminal, or hides a part of it.
std::string printable(std::string_view text);

}  // namespace kivo::platform::text
