// The sheet without a display: the states it prints once shown, and a failure that closes it.

#include "extensions/KivoNativeShare/TerminalSheet.h"
#include "tests/share/ShareFixture.h"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

std::string written(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += char(c);
    return text;
}

TEST(TerminalSheet, PrintsEachStateOnceShownAndAFailureClosesIt) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::shared_ptr<share::TerminalSheet> sheet;
    int presses = 0;
    onMain([&] {
        sheet = std::make_shared<share::TerminalSheet>(out);
        sheet->setAction([&] { ++presses; });
        sheet->setStatus("Preparing shared content…");
        sheet->setButtonTitle("Cancel");
    });
    EXPECT_EQ(written(out), "") << "nothing before the sheet is shown";

    onMain([&] {
        sheet->present();
        sheet->setStatus("Opening Kivo…");
        sheet->setStatus("Opening Kivo…");
    });
    EXPECT_EQ(written(out), "Preparing shared content…\nOpening Kivo…\n");

    // A failure has no one to close it: it closes by itself.
    onMain([&] { sheet->awaitClose(); });
    EXPECT_TRUE(eventually([&] { return presses == 1; }));
    onMain([&] { sheet.reset(); });
    std::fclose(out);
}

}  // namespace
}  // namespace kivo::test
