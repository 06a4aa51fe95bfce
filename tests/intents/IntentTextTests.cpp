/*
 * Table-driven tests of the three text helpers in Kivo3IntentText. normalizedBody trims white
 * space, Unicode spaces included, from both ends only, and turns absent or blank text into
 * nullopt. lowercased applies full Unicode lowercase mapping, not case folding. capitalized
 * uppercases the first letter of each word. Each row's input is streamed into its failure message.
 */
#include "Kivo3Intents/Kivo3IntentText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::intents {
namespace {

struct Mapping {
    std::string in;
    std::string out;
};

TEST(IntentText, NormalizedBodyTrimsEndsOnly) {
    using Body = std::optional<std::string>;
    const std::vector<std::pair<Body, Body>> cases{
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n\u00A0\u2028\u3000", std::nullopt},
        {"\n\n  Buy milk\n\n", "Buy milk"},
        {"\n line one\n\n  line two \n", "line one\n\n  line two"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(Kivo3IntentText::normalizedBody(in), out) << in.value_or("(none)");
}

TEST(IntentText, LowercasedIsTheFullMappingNotFolding) {
    const std::vector<Mapping> cases{
        {"ÉCOLE", "école"},
        {"Straße", "straße"},
        {"STRASSE", "strasse"},
        // Final sigma takes its context; the dotted capital I expands in every locale alike.
        {"ΟΔΟΣ", "οδος"},
        {"İ", "i\u0307"},
        {"", ""},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(Kivo3IntentText::lowercased(in), out) << in;
}

// Only white space starts a word, so "hello-world.app" keeps its lowercase w. The rest of each
// word is lowercased ("gCAL" gives "Gcal"), ß titlecases to "Ss", and a leading quote is skipped
// so the next letter is capitalized.
TEST(IntentText, CapitalizedWordsAreSeparatedByWhiteSpace) {
    const std::vector<Mapping> cases{
        {"kivo3", "Kivo3"},
        {"gCAL", "Gcal"},
        {"google calendar", "Google Calendar"},
        {"a\tb\nc  d", "A\tB\nC  D"},
        {"hello-world.app", "Hello-world.app"},
        {"ßig", "Ssig"},
        {"élan vital", "Élan Vital"},
        {"'quoted", "'Quoted"},
        {"", ""},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(Kivo3IntentText::capitalized(in), out) << in;
}

}  // namespace
}  // namespace kivo::intents
