#pragma once
// Live transcription: the microphone's tap copies each buffer into a bounded stream; a conversion
// task converts it to the analyzer's format, appends it to the recording file and hands it to the
// analyzer; a results task turns the module's results into the text so far. Both tasks run off
// the main actor; every callback of the caller runs on it.

#include "platform/audio/Audio.h"
#include "platform/core/AsyncStream.h"
#include "platform/core/MainActor.h"
#include "platform/core/SpawnedTask.h"
#include "platform/core/Task.h"
#include "platform/speech/Speech.h"
#include "speech/DesktopSpeechService.h"


#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::bridge {

// One buffer of microphone audio, copied on the capture thread; it belongs to nobody else.
class DesktopPCM {
public:
    // A deep copy of `source`, or nothing when the memory cannot be had.
    static std::optional<DesktopPCM> copying(const platform::audio::PCMBuffer& source);

    std::unique_ptr<platform::audio::PCMBuffer> buffer;
};

// Set once audio had to be dropped; shared by the tap and the conversion.
class DesktopSpeechOverload {
public:
    void set() {
        std::lock_guard guard(lock_);
        value_ = true;
    }
    bool value() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

class DesktopLiveSpeech final : public DesktopSpeechCapture, public std::enable_shared_from_this<DesktopLiveSpeech> {
public:
    // Buffers waiting between tap and conversion, and inputs waiting for the analyzer.
    static constexpr std::size_t kQueueLimit = 32;
    static constexpr std::uint32_t kTapFrames = 4096;
    static constexpr double kDurationLimitSeconds = 1800;
    static constexpr std::uint32_t kCapacitySlack = 256;
    static constexpr std::uint32_t kDrainFrames = 4096;
    static constexpr int kDrainPasses = 64;

    // Sets up a session for `module` on the platform's microphone and analyzer; the recording
    // goes to `recording`. Main actor.
    static Awaitable<std::shared_ptr<DesktopLiveSpeech>> make(std::shared_ptr<platform::speech::Module> module,
                                                              DesktopRecordingLocation recording,
                                                              std::function<void(std::string)> onUpdate);

    // The block the input calls with each buffer, on the capture thread: it copies and offers,
    // never waits.
    static platform::audio::TapBlock captureTap(std::shared_ptr<platform::AsyncStream<DesktopPCM>> raw,
                                                std::shared_ptr<DesktopSpeechOverload> overload);

    Awaitable<void> cancel() override;
    Awaitable<std::string> finish() override;
    void watchFailure(std::function<void(std::exception_ptr)> handler) override;

private:
    DesktopLiveSpeech() = default;
    static Awaitable<std::shared_ptr<DesktopLiveSpeech>> setUp(std::shared_ptr<platform::speech::Module> module,
                                                               DesktopRecordingLocation recording,
                                                               std::function<void(std::string)> onUpdate);
    // Stops everything of a session that could not be set up, and waits for its tasks.
    Awaitable<void> tearDown();
    // Ends both streams and cancels both tasks at once; the wait returned stops the analyzer and
    // ends when both tasks have.
    Awaitable<void> stopWork();
    // Reports the failure of one task to `handler` unless the session is finishing or cancelled.
    static Awaitable<void> watch(std::weak_ptr<DesktopLiveSpeech> session, Awaitable<std::exception_ptr> failure,
                                 std::function<void(std::exception_ptr)> handler);

    DesktopRecordingLocation recording_;
    std::unique_ptr<platform::audio::AudioInput> engine_;
    std::shared_ptr<platform::speech::Analyzer> analyzer_;
    std::shared_ptr<platform::AsyncStream<DesktopPCM>> raw_;
    std::shared_ptr<platform::AsyncStream<platform::speech::AnalyzerInput>> input_;
    std::shared_ptr<platform::SpawnedTask<void>> conversion_;
    std::shared_ptr<platform::SpawnedTask<std::string>> results_;
    std::shared_ptr<platform::SpawnedTask<std::string>> ending_;
    bool cancelled_ = false;
    bool tapInstalled_ = false;
};

}  // namespace kivo::bridge
