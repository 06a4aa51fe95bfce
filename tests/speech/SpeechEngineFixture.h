/*
 * Provides a gtest fixture that puts fresh in-process speech and audio models into a temporary
 * home and holds a DesktopSpeech engine, plus two predicates that check the exception a task ended
 * with. A test drives the engine while changing the models the home hands out. isFailure and
 * isPlatformError rethrow the stored exception and match it by type, each naming what was thrown
 * when it differs.
 */
#pragma once
// The speech engine on the in-process speech and audio models, in a temporary home.

#include "Lib/NativeFailure.h"
#include "platform/audio/AudioModel.h"
#include "platform/core/PlatformError.h"
#include "platform/speech/SpeechModel.h"
#include "speech/DesktopSpeech.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

namespace kivo::test {

using platform::audio::AudioModel;
using platform::speech::AssetStatus;
using platform::speech::SpeechModel;
using Kind = SpeechModel::Kind;

class SpeechEngineFixture : public ::testing::Test {
protected:
    SpeechEngineFixture() {
        // The body runs after every member is initialised, so both models exist when the home
        // takes them.
        home->speech = speech;
        home->audio = audio;
    }

    TemporaryHome home;
    std::shared_ptr<SpeechModel> speech = std::make_shared<SpeechModel>();
    std::shared_ptr<AudioModel> audio = std::make_shared<AudioModel>();
    // The engine is made before any test changes the models, so what it sees depends on the home's
    // models at each call.
    std::shared_ptr<bridge::DesktopSpeech> engine = std::make_shared<bridge::DesktopSpeech>();
};

// Whether `error` is the handler failure `code` with `message` (any message when empty).
inline ::testing::AssertionResult isFailure(std::exception_ptr error, const std::string& code,
                                            const std::string& message = {}) {
    // A null pointer means the task ended without throwing, which counts as a mismatch.
    if (!error) return ::testing::AssertionFailure() << "no failure";
    try {
        std::rethrow_exception(error);
    } catch (const bridge::NativeFailure& e) {
        if (e.code != code || (!message.empty() && e.message != message))
            return ::testing::AssertionFailure() << "failure " << e.code << " \"" << e.message << "\"";
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other failure: " << e.what();
    }
}

// Whether `error` is the platform error with `description`.
inline ::testing::AssertionResult isPlatformError(std::exception_ptr error, const std::string& description) {
    if (!error) return ::testing::AssertionFailure() << "no failure";
    try {
        std::rethrow_exception(error);
    } catch (const platform::PlatformError& e) {
        // The whole description must match exactly, not just a prefix.
        if (e.what() != description) return ::testing::AssertionFailure() << "platform error " << e.what();
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other failure: " << e.what();
    }
}

}  // namespace kivo::test
