// The sheet without a display: the states it prints once shown, and a failure that closes it.

#include "extensions/KivoNativeShare/TerminalSheet.h"
#include "tests/share/ShareFixture.h"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
namespace file_error = platform::file_error;

// Flushes pending output, rewinds and reads to EOF, so each call returns everything written to the
// stream so far, not only what is new since the previous call.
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
    // The status, action and button title were all set before present(), and they are expected to
    // leave the stream empty.
    EXPECT_EQ(written(out), "") << "nothing before the sheet is shown";

    // After present() the status set earlier is printed first; the same status set twice in a row
    // is expected to appear once.
    onMain([&] {
        sheet->present();
        sheet->setStatus("Opening Kivo…");
        sheet->setStatus("Opening Kivo…");
    });
    EXPECT_EQ(written(out), "Preparing shared content…\nOpening Kivo…\n");

    // A failure has no one to close it: it closes by itself.
    onMain([&] { sheet->awaitClose(); });
    // Polled with eventually because the action is expected to run later, not inside the onMain
    // call; exactly one press is counted.
    EXPECT_TRUE(eventually([&] { return presses == 1; }));
    onMain([&] { sheet.reset(); });
    std::fclose(out);
}

TEST(TerminalSheet, AQuickFailurePrintsOnlyTheFailure) {
    struct Case {
        const char* name;
        bool failsWaking;
        std::string expected;
    };
    // Both cases use the same readCorruptFile error. Only the step it is attached to differs, and
    // with it the first printed line.
    const Case cases[] = {
        {"before delivery", false, "Could not prepare this capture.\nThe file isn't in the correct format.\n"},
        {"while waking the host", true,
         "Your shared draft is kept in Kivo, but Kivo could not open. Open Kivo to review it.\n"
         "The file isn't in the correct format.\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome home;
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ScriptedWork work;
        auto failure = platform::PlatformError::file(file_error::readCorruptFile);
        (c.failsWaking ? work.wakeFailure : work.prepareFailure) = failure;
        auto request = std::make_shared<RecordingRequest>();
        std::shared_ptr<share::ShareViewController> controller;
        onMain([&] {
            controller = share::ShareViewController::make(std::make_shared<share::TerminalSheet>(out), request,
                                                          work.steps(1h));
            controller->viewDidLoad();
        });
        // The output is read only after the request has ended once, so it holds everything the
        // failure printed.
        ASSERT_TRUE(eventually([&] { return request->ends() == 1; }));
        // Never the status that the failure replaced.
        EXPECT_EQ(written(out), c.expected);
        // The controller is released on the main actor, and queued main work is drained, before
        // the stream it was given is closed.
        onMain([&] { controller.reset(); });
        drainMain();
        std::fclose(out);
    }
}

}  // namespace
}  // namespace kivo::test
