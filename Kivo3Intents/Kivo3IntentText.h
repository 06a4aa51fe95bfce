#pragma once
// The text rules the intents share: notes as they are stored, and Unicode case for matching and
// for names shown to the user.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::intents::Kivo3IntentText {

// `text` without white space and line breaks at its ends; none when nothing else is left. Inner
// spaces and line breaks stay.
std::optional<std::string> normalizedBody(const std::optional<std::string>& text);

// Unicode's full lower-case mapping, the same in every locale. Not case folding: "ß" stays "ß".
// Invalid UTF-8 sequences become U+FFFD.
std::string lowercased(std::string_view text);

// The first cased letter of each word upper (title) case, the rest of the word lower case; words
// are separated by white space (spaces, tabs, line ends). Invalid UTF-8 sequences become U+FFFD.
std::string capitalized(std::string_view text);

}  // namespace kivo::intents::Kivo3IntentText
