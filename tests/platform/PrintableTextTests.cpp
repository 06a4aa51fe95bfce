// Another program's text made fit for a line of ours, whatever bytes it holds.

#include "platform/core/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::platform {
namespace {

// Each control or format character becomes one "?", while bytes that are not valid UTF-8 become
// U+FFFD. The cut pair "\xe2\x80" gives a single U+FFFD, the encoded surrogate "\xed\xa0\x80"
// gives three, and the final lone "\xe2" gives one.
TEST(PrintableText, ReplacesEveryControlAndFormatCharacterAndRepairsUtf8) {
    struct Case {
        const char* name;
        std::string text;
        std::string printable;
    };
    const Case cases[] = {
        {"plain text and characters beyond ASCII stay", "Caf\u00e9 \U0001F600 \u4e2d", "Caf\u00e9 \U0001F600 \u4e2d"},
        {"C0 controls, tab and delete", std::string("a\0b\tc\nd\re\x1b[2Jf\x7fg", 16), "a?b?c?d?e?[2Jf?g"},
        {"C1 controls", "a\u0085b\u009b2Jc\u0080", "a?b?2Jc?"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a?b?c"},
        {"bidirectional overrides, embeddings and isolates", "\u202ea\u202d\u202a\u2066b\u2069\u200e\u061c",
         "?a???b???"},
        {"other format characters", "soft\u00adhyphen zero\u200bwidth\u200d\ufeff tag\U000E0041", "soft?hyphen zero?width?? tag?"},
        {"invalid and cut sequences", "a\xff" "b\xe2\x80" "c\xed\xa0\x80" "d\xe2", "a\ufffdb\ufffdc\ufffd\ufffd\ufffdd\ufffd"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::printable(c.text), c.printable);
    }
}

}  // namespace
}  // namespace kivo::platform
