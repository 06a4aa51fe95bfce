#pragma once
// A private home with fresh capture, drag and notification handlers, and the host's side of the
// event channel.

#include "Features/NativeDrag.h"
#include "Features/NativeNotifications.h"
#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "TauriNativeBridge/NativeCapture.h"
#include "kivo_native.h"
#include "platform/core/Uuid.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

// Fresh capture, drag and notification handlers for the test, and an empty message log. The log
// is cleared after the old handlers are silenced: work of the previous test may still be queued.
inline void installFreshCaptureHandlers() {
    onMain([] {
        bridge::NativeCapture::replaceShared(std::make_unique<bridge::NativeCapture>());
        features::NativeDrag::replaceShared(std::make_unique<features::NativeDrag>());
        features::NativeNotifications::replaceShared(std::make_unique<features::NativeNotifications>());
    });
    MessageLog::instance().clear();
}

// Waits until no review scan of a boot is reading any more.
inline void settleReviewScans() {
    bool ended = waitUntil(
        [] {
            bool running = true;
            onMain([&running] { running = bridge::NativeCapture::shared().reviewScanRunning(); });
            return !running;
        },
        patience, std::chrono::milliseconds(5));
    if (!ended) ADD_FAILURE() << "the review scan did not end";
}

class CaptureTest : public ::testing::Test {
protected:
    CaptureTest() {
        installFreshCaptureHandlers();
    }
    ~CaptureTest() override { drainMain(); }

    // Boots on the main thread, and waits until its review scan has read the inbox.
    static void boot(kivo_native_callback callback = &MessageLog::callback) {
        onMain([callback] { kivo_native_boot(callback); });
        settleReviewScans();
    }

    // The host events so far, once the review scans and the notifications have settled.
    static std::vector<std::string> hostEvents() {
        settleReviewScans();
        settleNotifications();
        std::vector<std::string> events;
        for (auto& message : MessageLog::instance().messages("host"))
            events.emplace_back(message.at("event").as_string());
        return events;
    }

    // Leaves one envelope in the inbox, as an earlier run would have: no notification is posted.
    static void writeEnvelope(std::optional<std::string> userId, bool review, bool capture = true) {
        lib::NativeInboxEnvelope envelope;
        envelope.id = platform::newUuidString();
        envelope.userId = std::move(userId);
        envelope.review = review;
        if (capture) {
            lib::Kivo3PendingKivo kivo;
            kivo.entityType = "note";
            kivo.title = "Waiting";
            envelope.capture = kivo;
        } else {
            lib::Kivo3PendingMutation mutation;
            mutation.kivoId = "kivo-1";
            envelope.mutation = mutation;
        }
        std::ofstream(lib::Kivo3NativeInbox::file(envelope.id)) << envelope.encode();
    }

    TemporaryHome home;
};

}  // namespace kivo::test
