// The sync intent: the host's count in words, and the sync request's failures as they come.

#include "TauriNativeBridge/SyncAppleQueueIntent.h"
#include "tests/bridge/CaptureFixture.h"
#include "tests/support/RunningTask.h"

#include <chrono>
#include <thread>

namespace kivo::test {
namespace {

using bridge::NativeCapture;
using bridge::NativeFailure;
using bridge::SyncAppleQueueIntent;
using platform::intents::IntentResult;
using namespace std::chrono_literals;

// The fixture boots the bridge and sets a capture user, so perform() reaches a sync request unless
// a test clears that user.
class SyncIntent : public CaptureTest {
protected:
    SyncIntent() {
        boot();
        lib::KivoSharedDefaults::writeCaptureUserId("user-1");
    }

    // The id of the one sync request waiting; empty (and the test failed) when none came.
    static std::string waitingId() {
        // Polls the main actor every millisecond, since `syncRequests` is read there, until
        // exactly one request waits; the map's key is the id.
        for (auto deadline = std::chrono::steady_clock::now() + test::patience; std::chrono::steady_clock::now() < deadline;) {
            std::string id;
            onMain([&] {
                auto& requests = NativeCapture::shared().syncRequests;
                if (requests.size() == 1) id = requests.begin()->first;
            });
            if (!id.empty()) return id;
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "no sync request";
        return {};
    }

    static void answer(const std::string& id, std::int64_t count, std::optional<std::string> error = std::nullopt) {
        onMain([&] { NativeCapture::shared().completeSync(id, count, error); });
    }

    // "code: message" of the failure the run ended with.
    static std::string failureOf(RunningTask<IntentResult>& running) {
        // Rethrows the stored failure so that the catch can check its type; a failure of any other
        // type propagates out of this helper.
        try {
            if (auto error = running.failure()) std::rethrow_exception(error);
        } catch (const NativeFailure& failure) {
            return failure.code + ": " + failure.message;
        }
        return "no failure";
    }
};

TEST_F(SyncIntent, SaysHowManyTheHostFiled) {
    // Zero gets its own sentence; every other count fills the same template, so 1 also reads
    // "items".
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "Nothing was waiting for this device."},
        {1, "Filed 1 queued items."},
        {5, "Filed 5 queued items."},
    };
    for (const auto& [count, dialog] : cases) {
        // Each case starts a fresh perform; `waitingId` needs exactly one waiting request, so the
        // previous case must already have been answered.
        auto running = RunningTask<IntentResult>::start(SyncAppleQueueIntent{}.perform());
        answer(waitingId(), count);
        auto result = running.value();
        EXPECT_EQ(result.dialog, dialog);
        EXPECT_TRUE(result.value.is_null());
    }
}

TEST_F(SyncIntent, PassesTheSyncRequestsFailuresThrough) {
    auto reported = RunningTask<IntentResult>::start(SyncAppleQueueIntent{}.perform());
    // With an error text, the count of 3 is not reported; the text becomes the sync_failed
    // message.
    answer(waitingId(), 3, "The backend is unreachable.");
    EXPECT_EQ(failureOf(reported), "sync_failed: The backend is unreachable.");

    auto cancelled = RunningTask<IntentResult>::start(SyncAppleQueueIntent{}.perform());
    // Waits until the request is registered, so the cancel ends a waiting request rather than one
    // still starting.
    waitingId();
    cancelled.cancel();
    EXPECT_EQ(failureOf(cancelled), "sync_failed: Sync cancelled.");

    // With no user, the failure arrives without any sync request having waited.
    lib::KivoSharedDefaults::writeCaptureUserId(std::nullopt);
    auto signedOut = RunningTask<IntentResult>::start(SyncAppleQueueIntent{}.perform());
    EXPECT_EQ(failureOf(signedOut), "not_signed_in: Sign in to Kivo first.");
}

}  // namespace
}  // namespace kivo::test
