// One share request on a scripted sheet and scripted work: when the sheet shows and what it says,
// how failures, the button and cancellation end the request, and what stays in the inbox.

#include "tests/share/ShareFixture.h"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using platform::PlatformError;
namespace file_error = platform::file_error;

// Records what the controller shows.
struct ScriptedSheet : share::Sheet {
    // Each call overwrites the last text, so checks see only the latest status.
    void setStatus(const std::string& text) override { status = text; }
    void setButtonTitle(const std::string& text) override { title = text; }
    // Whatever is stored here is what press() runs; the tests press even before any presentation.
    void setAction(std::function<void()> a) override { action = std::move(a); }
    // A count rather than a flag, so the tests can tell "never shown" (0) from "shown exactly
    // once" (1).
    void present() override { ++presentations; }
    void hideSpinner() override { spinnerHidden = true; }
    // The failure cases poll this flag as their sign that the failure is on screen and waiting.
    void awaitClose() override { closeAwaited = true; }

    std::string status, title;
    std::function<void()> action;
    int presentations = 0;
    bool spinnerHidden = false;
    bool closeAwaited = false;
};

class ShareViewControllerTest : public ::testing::Test {
protected:
    // Resets the controller on the main queue, then drains that queue, so anything still queued
    // there runs before the fixture's members are destroyed.
    ~ShareViewControllerTest() override {
        onMain([&] { controller.reset(); });
        drainMain();
    }

    // The delay goes into the scripted steps: the tests pass 1h to keep the sheet from showing on
    // its own and 20ms to let it show while a gate holds the work.
    void start(platform::ContinuousClock::duration delay) {
        onMain([&] {
            // Creation and viewDidLoad share one main-queue block, so no other main work runs
            // between them.
            controller = share::ShareViewController::make(sheet, request, work.steps(delay));
            controller->viewDidLoad();
        });
    }
    void press() {
        onMain([&] { sheet->action(); });
    }
    // Read on the main queue, like every other access to the controller and the request; any
    // completion at all counts as completed.
    share::ExitStatus status() {
        share::ExitStatus status{};
        onMain([&] { status = share::exitStatus(request->completions > 0, controller->failed()); });
        return status;
    }
    static std::vector<lib::NativeInboxEnvelope> envelopes() { return lib::Kivo3NativeInbox::pending(); }
    // An empty list gives false here, so a true result means at least one file was staged and all
    // of them are still on disk.
    bool stagedFilesExist() {
        for (auto& file : work.stagedFiles)
            if (!fs::exists(file)) return false;
        return !work.stagedFiles.empty();
    }
    // An empty list gives true here: with nothing staged, nothing is left.
    bool noStagedFileLeft() {
        for (auto& file : work.stagedFiles)
            if (fs::exists(file)) return false;
        return true;
    }

    // Declared first, so it is destroyed last, after the controller, request, sheet and work.
    TemporaryHome home;
    ScriptedWork work;
    // Shared with the controller, so the test reads the same sheet the controller writes to.
    std::shared_ptr<ScriptedSheet> sheet = std::make_shared<ScriptedSheet>();
    std::shared_ptr<RecordingRequest> request = std::make_shared<RecordingRequest>();
    std::shared_ptr<share::ShareViewController> controller;
};

// With an hour's delay the scripted work finishes long before the sheet would show, so the request
// ends without any presentation.
TEST_F(ShareViewControllerTest, AQuickShareShowsNothingAndCompletes) {
    start(1h);
    // Waits until the request ended either way, by completion or by cancellation.
    ASSERT_TRUE(eventually([&] { return request->ends() > 0; }));
    onMain([&] {
        EXPECT_EQ(request->completions, 1);
        EXPECT_EQ(sheet->presentations, 0);
        EXPECT_FALSE(controller->presentationPending());
        EXPECT_TRUE(controller->delivered());
        // After delivery the controller keeps no staged files of its own; the files are checked
        // below to still exist.
        EXPECT_TRUE(controller->preparation.staged.empty());
    });
    EXPECT_EQ(status(), share::completed);

    auto inbox = envelopes();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].review);
    ASSERT_TRUE(inbox[0].capture);
    EXPECT_EQ(inbox[0].capture->title, "Shared note");
    EXPECT_EQ(inbox[0].capture->files.size(), 1u);
    // The inbox owns the staged file now.
    EXPECT_TRUE(stagedFilesExist());
}

// Each case breaks a different step; the failure must show at once, without waiting for the
// hour-long delay, and the request stays open until the button is pressed.
TEST_F(ShareViewControllerTest, AFailureShowsAtOnceAndWaitsForTheButton) {
    struct Case {
        const char* name;
        std::function<void(ScriptedWork&, TemporaryHome&)> arrange;
        std::string text;
        std::string title;
        bool delivered;
        share::ExitStatus status;
    };
    const Case cases[] = {
        {"preparation fails",
         [](ScriptedWork& w, TemporaryHome&) {
             // The expected status is the fixed prefix, a newline, then this error's description.
             w.prepareFailure = PlatformError("KivoNativeCapture", 1, "There was nothing to kivo in that selection.");
         },
         "Could not prepare this capture.\nThere was nothing to kivo in that selection.", "Cancel", false,
         share::failedBeforeDelivery},
        {"the envelope cannot be written",
         [](ScriptedWork&, TemporaryHome&) {
             // The inbox folder's place is taken by a file.
             auto inbox = lib::Kivo3NativeInbox::directory();
             // With a plain file where the folder should be, writing the envelope fails; the
             // expected text stops after the newline because the description is not fixed here.
             fs::remove_all(inbox);
             writeFile(inbox, "");
         },
         "Could not prepare this capture.\n", "Cancel", false, share::failedBeforeDelivery},
        {"the host cannot be found",
         [](ScriptedWork& w, TemporaryHome&) { w.wakeFailure = PlatformError::file(file_error::noSuchFile); },
         "Your shared draft is kept in Kivo, but Kivo could not open. Open Kivo to review it.\nThe file doesn't exist.",
         "Close", true, share::deliveredHostNotWoken},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home, new work, sheet and request per case keep one case's state out of the next.
        TemporaryHome caseHome;
        work = ScriptedWork();
        sheet = std::make_shared<ScriptedSheet>();
        request = std::make_shared<RecordingRequest>();
        c.arrange(work, caseHome);

        start(1h);
        // Waits for the sheet to be shown and waiting for the user.
        ASSERT_TRUE(eventually([&] { return sheet->closeAwaited; }));
        onMain([&] {
            EXPECT_EQ(sheet->presentations, 1);
            EXPECT_TRUE(sheet->spinnerHidden);
            EXPECT_TRUE(sheet->status.starts_with(c.text)) << sheet->status;
            // The status must be longer than notPreparedPrefix, so some description follows it.
            EXPECT_GT(sheet->status.size(), std::string(share::notPreparedPrefix).size()) << "no description";
            EXPECT_EQ(sheet->title, c.title);
            EXPECT_FALSE(controller->presentationPending());
            EXPECT_EQ(request->ends(), 0) << "the request stays open";
        });
        // A delivered share keeps its staged files for the inbox; a failure before delivery leaves
        // none behind, so exactly one of the two checks below holds.
        EXPECT_EQ(stagedFilesExist(), c.delivered);
        EXPECT_EQ(noStagedFileLeft(), !c.delivered);

        // The button ends the request: a delivered share completes, an undelivered one is
        // cancelled with userCancelled.
        press();
        onMain([&] {
            if (c.delivered) {
                EXPECT_EQ(request->completions, 1);
            } else {
                ASSERT_EQ(request->cancellations.size(), 1u);
                EXPECT_EQ(request->cancellations[0].code, file_error::userCancelled);
            }
        });
        EXPECT_EQ(status(), c.status);
        // (The inbox folder of the second case cannot be listed.)
        if (c.delivered) {
            EXPECT_EQ(envelopes().size(), 1u);
        }
        // Drops this case's controller on the main queue before the next case replaces the sheet
        // and request.
        onMain([&] { controller.reset(); });
    }
}

// A 20ms delay lets the sheet show while a gate still holds the work.
TEST_F(ShareViewControllerTest, TheSheetAppearsAfterTheDelayWithWhatIsGoingOn) {
    struct Case {
        const char* name;
        bool holdPreparation;
        std::string status;
        std::string title;
    };
    const Case cases[] = {
        {"while preparing", true, "Preparing shared content…", "Cancel"},
        {"while the host wakes", false, "Opening Kivo…", "Close"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome caseHome;
        work = ScriptedWork();
        sheet = std::make_shared<ScriptedSheet>();
        request = std::make_shared<RecordingRequest>();
        // Holding preparation shows the preparing text with Cancel; otherwise preparation runs
        // through and only the wake is held, which shows the waking text with Close.
        if (c.holdPreparation) work.prepareGate = std::make_shared<Gate>();
        // The wake is always held, so the sheet is on screen before the request can end.
        work.wakeGate = std::make_shared<Gate>();

        start(20ms);
        ASSERT_TRUE(eventually([&] { return sheet->presentations > 0; }));
        onMain([&] {
            EXPECT_EQ(sheet->presentations, 1);
            EXPECT_EQ(sheet->status, c.status);
            EXPECT_EQ(sheet->title, c.title);
            // The spinner stays visible while work is still running.
            EXPECT_FALSE(sheet->spinnerHidden);
        });
        if (c.holdPreparation) {
            work.prepareGate->open();
            // Once preparation is let through and the wake step is reached, the same sheet
            // switches to the waking text and the Close title.
            ASSERT_TRUE(eventually([&] { return work.wakeGate->reached; }));
            onMain([&] { EXPECT_EQ(sheet->status, "Opening Kivo…"); EXPECT_EQ(sheet->title, "Close"); });
        }
        work.wakeGate->open();
        ASSERT_TRUE(eventually([&] { return request->ends() > 0; }));
        onMain([&] { EXPECT_EQ(request->completions, 1); });
        EXPECT_EQ(status(), share::completed);
        onMain([&] { controller.reset(); });
    }
}

// Cancelling during preparation must remove what was staged, write no envelope and never wake the
// host.
TEST_F(ShareViewControllerTest, CancelWhileLoadingRemovesTheStagedFilesAndWritesNothing) {
    // Also when the preparation finishes in the same moment instead of giving up.
    for (bool finishesAnyway : {false, true}) {
        SCOPED_TRACE(finishesAnyway ? "preparation finishes anyway" : "preparation gives up");
        TemporaryHome caseHome;
        work = ScriptedWork();
        sheet = std::make_shared<ScriptedSheet>();
        request = std::make_shared<RecordingRequest>();
        work.staging = 2;
        work.prepareGate = std::make_shared<Gate>(!finishesAnyway);

        start(1h);
        // The press comes only after preparation reached its gate, when the staged files already
        // exist on disk.
        ASSERT_TRUE(eventually([&] { return work.prepareGate->reached; }));
        EXPECT_TRUE(stagedFilesExist());
        // The sheet was never presented (checked below), yet the button's action is already in
        // place and cancels the request.
        press();
        if (finishesAnyway) {
            // Releases preparation after the press, so its result arrives after the cancellation;
            // the test waits until prepare has returned.
            work.prepareGate->open();
            ASSERT_TRUE(eventually([&] { return work.prepareReturned; }));
        }
        // Lets the controller handle any late result on the main queue before the checks.
        drainMain();
        onMain([&] {
            ASSERT_EQ(request->cancellations.size(), 1u);
            EXPECT_EQ(request->cancellations[0].domain, file_error::domain);
            EXPECT_EQ(request->cancellations[0].code, file_error::userCancelled);
            EXPECT_EQ(request->completions, 0);
            EXPECT_EQ(sheet->presentations, 0);
            // The host is never woken once the request was cancelled.
            EXPECT_EQ(work.wakes, 0);
        });
        EXPECT_EQ(status(), share::cancelledByUser);
        EXPECT_TRUE(noStagedFileLeft());
        EXPECT_TRUE(envelopes().empty());
        onMain([&] { controller.reset(); });
    }
}

// Pressing Close while the host wakes must complete the request once; the envelope written before
// the wake stays in the inbox.
TEST_F(ShareViewControllerTest, CloseWhileTheHostWakesCompletesOnceAndKeepsTheShare) {
    work.wakeGate = std::make_shared<Gate>();
    start(1h);
    ASSERT_TRUE(eventually([&] { return work.wakeGate->reached; }));
    // The press completes the request at once, before the wake step ends.
    press();
    onMain([&] { EXPECT_EQ(request->completions, 1); });
    EXPECT_EQ(status(), share::completed);

    // Neither a second press nor the end of the wake changes anything.
    press();
    // Lets the held wake finish after the request has already completed; the drain below runs
    // whatever it queued.
    work.wakeGate->open();
    drainMain();
    onMain([&] {
        EXPECT_EQ(request->completions, 1);
        EXPECT_TRUE(request->cancellations.empty());
        EXPECT_EQ(sheet->presentations, 0);
        EXPECT_FALSE(controller->failed());
    });
    // The envelope and staged files written before the wake are kept.
    EXPECT_EQ(envelopes().size(), 1u);
    EXPECT_TRUE(stagedFilesExist());
}

}  // namespace
}  // namespace kivo::test
