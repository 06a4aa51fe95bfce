/*
 * A live dictation session. A microphone tap copies each buffer into a bounded raw stream. A
 * conversion task on the background sequence turns those buffers into the analyzer's format,
 * writes them to the recording file and offers them to the analyzer's bounded input stream. A
 * results task reads the module's results and posts the text so far to the main actor. A shared
 * overload flag is set when either stream drops a buffer: analysis stops, while recording goes on
 * and the session fails once conversion ends. `finish` lets the conversion drain and the analyzer
 * finalize, then returns the final text; `cancel` and watched failures stop everything at once.
 * Both, like `setUp` and `watchFailure`, assert that they run on the main actor.
 */
#include "speech/DesktopLiveSpeech.h"

#include "platform/core/Background.h"
#include "platform/core/Platform.h"
#include "platform/core/Text.h"

#include <boost/asio/strand.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace kivo::bridge {

using platform::runToEnd;
using platform::SpawnedTask;

namespace asio = boost::asio;
using platform::AsyncStream;
using platform::MainActor;
using platform::OneShot;
using platform::audio::AudioFormat;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::PCMBuffer;
using platform::speech::AnalyzerInput;

namespace {

// Recorded audio counted in whole frames of its sample rate, so that many short buffers add up
// exactly; a change of rate settles what came before in seconds.
class RecordedDuration {
public:
    // While no rate change has occurred, the check is exact in whole frames. At 48000 Hz the
    // buffer fails when the frames so far plus its own exceed the limit times 48000. After a
    // change of rate, seconds are summed in floating point instead.
    bool wouldExceed(std::uint32_t frames, double rate, double limitSeconds) const {
        if (settledSeconds_ == 0 && (frames_ == 0 || rate == rate_))
            return static_cast<double>(frames_ + frames) > limitSeconds * rate;
        return settledSeconds_ + frames_ / rate_ + frames / rate > limitSeconds;
    }
    // A change of rate settles the frames counted so far as seconds: 96000 frames at 48000 Hz
    // become 2 s, and counting restarts in frames at the new rate.
    void add(std::uint32_t frames, double rate) {
        if (rate != rate_) {
            if (frames_ > 0) settledSeconds_ += frames_ / rate_;
            frames_ = 0;
            rate_ = rate;
        }
        frames_ += frames;
    }

private:
    // Seconds from earlier rates; while it is zero the exact frame comparison applies.
    double settledSeconds_ = 0;
    // Frames at `rate_` since the last change of rate.
    std::int64_t frames_ = 0;
    double rate_ = 0;
};

NativeFailure conversionFailure(const char* message) { return NativeFailure("conversion_failed", message); }
// Used both when the needed size cannot be a frame count and when the buffer cannot be made.
NativeFailure allocationFailure() { return NativeFailure("capacity", "Could not allocate speech audio."); }

// Hands converted audio to the analyzer unless recognition has stopped; a full input stops it.
void offer(AsyncStream<AnalyzerInput>& input, DesktopSpeechOverload& overload, std::unique_ptr<PCMBuffer> output) {
    // Once overloaded, converted audio is no longer offered but is still written to the recording
    // by the caller.
    if (overload.value()) return;
    if (input.offer(AnalyzerInput(std::move(output))) == AsyncStream<AnalyzerInput>::Offer::dropped) {
        overload.set();
        // Ending the input makes the analyzer stop taking audio; the flag turns the end of
        // conversion into a failure.
        input.finish();
    }
}

// For each raw buffer: check the duration limit, count the frames, make the converter from the
// first buffer's format, convert into a buffer sized from the rate ratio, then write and offer it.
// After the raw stream ends, the converter is drained, and only then is an overload reported.
Awaitable<void> convertAndRecord(std::shared_ptr<AsyncStream<DesktopPCM>> raw,
                                 std::shared_ptr<AsyncStream<AnalyzerInput>> input, DesktopRecordingLocation recording,
                                 AudioFormat format, std::shared_ptr<DesktopSpeechOverload> overload,
                                 std::shared_ptr<platform::audio::AudioSystem> audio) {
    // The recording holds the converted audio, in the analyzer's format.
    auto file = audio->createForWriting(recording.folder->fd, recording.name, format);
    RecordedDuration recorded;
    std::unique_ptr<platform::audio::AudioConverter> converter;
    for (;;) {
        auto item = co_await raw->next();
        // The raw stream ends when `finish` or `stopWork` ends it, or when the tap overloads;
        // either way the drain below still runs.
        if (!item) break;
        co_await platform::throwIfCancelled();
        const PCMBuffer& buffer = *item->buffer;
        const double rate = buffer.format().sampleRate;
        // Checked before counting, so the buffer that would pass the limit is neither recorded nor
        // counted.
        if (recorded.wouldExceed(buffer.frameLength(), rate, DesktopLiveSpeech::kDurationLimitSeconds))
            throw NativeFailure("duration_limit",
                                "The 30-minute recording limit was reached. Your recording is retained locally.");
        recorded.add(buffer.frameLength(), rate);
        if (!converter) {
            converter = audio->makeConverter(buffer.format(), format);
            if (!converter) throw conversionFailure("Could not convert microphone audio.");
        }
        // Worst-case output frames plus slack: 4096 frames from 48000 Hz to 16000 Hz need
        // ceil(1365.33) = 1366 frames plus `kCapacitySlack`.
        const double capacity =
            std::ceil(format.sampleRate * buffer.frameLength() / rate) + DesktopLiveSpeech::kCapacitySlack;
        // Written negated so that NaN, from a zero or broken sample rate, is refused too.
        if (!(capacity >= 0 && capacity <= std::numeric_limits<std::uint32_t>::max())) throw allocationFailure();
        auto output = PCMBuffer::make(format, static_cast<std::uint32_t>(capacity));
        if (!output) throw allocationFailure();
        bool given = false;
        // The input block hands over this one buffer, then reports no data for now, so each call
        // converts exactly one buffer.
        auto status = converter->convert(*output, [&](const PCMBuffer*& next) {
            if (given) {
                next = nullptr;
                return ConverterInputStatus::noDataNow;
            }
            given = true;
            next = &buffer;
            return ConverterInputStatus::haveData;
        });
        if (status == ConverterOutputStatus::error) throw conversionFailure("Microphone audio conversion failed.");
        file->write(*output);
        offer(*input, *overload, std::move(output));
    }

    if (converter) {
        // Input is reported as ended so the converter flushes what it still holds; at most
        // `kDrainPasses` buffers of `kDrainFrames` frames.
        for (int pass = 0;; ++pass) {
            if (pass == DesktopLiveSpeech::kDrainPasses)
                throw conversionFailure("Microphone audio conversion did not finish.");
            auto output = PCMBuffer::make(format, DesktopLiveSpeech::kDrainFrames);
            if (!output) throw allocationFailure();
            auto status = converter->convert(*output, [](const PCMBuffer*& next) {
                next = nullptr;
                return ConverterInputStatus::endOfStream;
            });
            if (status == ConverterOutputStatus::error)
                throw conversionFailure("Could not finish microphone audio conversion.");
            const bool empty = output->frameLength() == 0;
            if (!empty) {
                file->write(*output);
                offer(*input, *overload, std::move(output));
            }
            // A dry input with output produced may still hold more, so the loop continues; only an
            // empty dry pass or the end of stream stops it.
            if (status == ConverterOutputStatus::endOfStream || (status == ConverterOutputStatus::inputRanDry && empty))
                break;
        }
    }
    // Reported only after the whole recording has been written and drained.
    if (overload->value())
        throw NativeFailure("recognition_overload",
                            "Live speech could not keep up. Retry the retained recording locally.");
}

// The conversion task: whichever way it ends, the analyzer sees the end of its input.
Awaitable<void> conversion(std::shared_ptr<AsyncStream<DesktopPCM>> raw, std::shared_ptr<AsyncStream<AnalyzerInput>> input,
                           DesktopRecordingLocation recording, AudioFormat format,
                           std::shared_ptr<DesktopSpeechOverload> overload,
                           std::shared_ptr<platform::audio::AudioSystem> audio) {
    // The failure is held and rethrown after `finish`, so the analyzer's input also ends on errors
    // and on cancellation.
    std::exception_ptr failure;
    try {
        // A copy is moved on, so `input` stays usable for the `finish` below.
        auto consumer = input;
        co_await convertAndRecord(std::move(raw), std::move(consumer), std::move(recording), format, std::move(overload),
                                  std::move(audio));
    } catch (...) {
        failure = std::current_exception();
    }
    input->finish();
    if (failure) std::rethrow_exception(failure);
}

// Calls `onUpdate` with `text` on the main actor and waits for the call.
Awaitable<void> update(const std::function<void(std::string)>& onUpdate, std::string text) {
    // The results task waits for each call. Updates therefore reach `onUpdate` one at a time and
    // in order, and an exception from it fails the results task.
    auto done = OneShot<void>::make();
    MainActor::post([done, onUpdate, text = std::move(text)]() mutable {
        try {
            onUpdate(std::move(text));
        } catch (...) {
            done->fail(std::current_exception());
            return;
        }
        done->resume();
    });
    co_await done->wait();
}

// The results task: the text so far to `onUpdate`, the final text (trimmed) as its result.
Awaitable<std::string> readResults(std::shared_ptr<platform::speech::Module> module,
                                   std::function<void(std::string)> onUpdate) {
    auto results = module->results();
    std::string finalText;
    std::string committed;
    std::set<std::string> taken;
    for (;;) {
        auto result = co_await results->next();
        if (!result) break;
        co_await platform::throwIfCancelled();
        // Range start as value/timescale identifies the stretch of audio a result covers.
        std::string key = std::to_string(result->rangeStartValue);
        key += '/';
        key += std::to_string(result->rangeStartTimescale);
        // A final "Hello " at 0/600 followed by a partial "wor" shows "Hello wor". Repeating that
        // final shows "Hello " again without appending it.
        if (result->isFinal) {
            // A final result repeated for the same stretch of audio is not taken twice.
            if (taken.insert(std::move(key)).second) finalText += result->text;
            std::string text = finalText;
            co_await update(onUpdate, std::move(text));
            // Later partials are shown after this text.
            committed = finalText;
        } else {
            co_await update(onUpdate, committed + result->text);
        }
    }
    co_return std::string(platform::text::trimmed(finalText));
}

// The finishing task: the conversion drains, the analyzer finishes its input, the results end.
Awaitable<std::string> ending(std::shared_ptr<SpawnedTask<void>> conversionTask,
                              std::shared_ptr<SpawnedTask<std::string>> resultsTask,
                              std::shared_ptr<platform::speech::Analyzer> analyzer) {
    // Order: conversion drains and ends the analyzer's input, the analyzer finalizes through that
    // end, then the results task yields the text. On the first failure, the analyzer stops at once
    // and the results task is cancelled; that failure is rethrown.
    std::exception_ptr failure;
    try {
        co_await conversionTask->value();
        co_await analyzer->finalizeAndFinishThroughEndOfInput();
        co_return co_await resultsTask->value();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // A failure while stopping is dropped so that the first failure is the one reported.
        co_await analyzer->cancelAndFinishNow();
    } catch (...) {
    }
    resultsTask->cancel();
    std::rethrow_exception(failure);
}

// Stops the analyzer at once and waits until both tasks have ended, whatever their outcome.
Awaitable<void> stopAndWait(std::shared_ptr<platform::speech::Analyzer> analyzer,
                            std::shared_ptr<SpawnedTask<void>> conversionTask,
                            std::shared_ptr<SpawnedTask<std::string>> resultsTask) {
    // The tasks' failures are awaited only to wait for their end; their errors are not reported
    // from here.
    try {
        co_await analyzer->cancelAndFinishNow();
    } catch (...) {
    }
    co_await conversionTask->failure();
    co_await resultsTask->failure();
}

}  // namespace

// A copy of the tap's buffer, `byteLength()` bytes of each plane; none if the copy cannot be made,
// its plane count differs or a plane is shorter than that.
std::optional<DesktopPCM> DesktopPCM::copying(const PCMBuffer& source) {
    auto copy = PCMBuffer::make(source.format(), source.frameLength());
    if (!copy || copy->planeCount() != source.planeCount()) return std::nullopt;
    copy->setFrameLength(source.frameLength());
    const std::size_t bytes = source.byteLength();
    for (std::size_t i = 0; i < source.planeCount(); ++i) {
        auto from = source.plane(i);
        auto to = copy->plane(i);
        if (from.size() < bytes || to.size() < bytes) return std::nullopt;
        if (bytes > 0) std::memcpy(to.data(), from.data(), bytes);
    }
    return DesktopPCM{std::move(copy)};
}

// A failed copy or a full raw stream sets the overload and ends the raw stream; conversion then
// drains what it has and fails with `recognition_overload`.
platform::audio::TapBlock DesktopLiveSpeech::captureTap(std::shared_ptr<AsyncStream<DesktopPCM>> raw,
                                                        std::shared_ptr<DesktopSpeechOverload> overload) {
    return [raw = std::move(raw), overload = std::move(overload)](const PCMBuffer& buffer) {
        auto copy = DesktopPCM::copying(buffer);
        // Audio lost here would leave a gap in the recording: capture ends and the session fails.
        if (!copy || raw->offer(std::move(*copy)) == AsyncStream<DesktopPCM>::Offer::dropped) {
            overload->set();
            raw->finish();
        }
    };
}

Awaitable<std::shared_ptr<DesktopLiveSpeech>> DesktopLiveSpeech::make(std::shared_ptr<platform::speech::Module> module,
                                                                      DesktopRecordingLocation recording,
                                                                      std::function<void(std::string)> onUpdate) {
    co_return co_await runToEnd(setUp(std::move(module), std::move(recording), std::move(onUpdate)));
}

// Streams and both tasks exist before the analyzer starts; the tap goes in only once it has
// started. A co_await cannot appear inside a handler, so the failure is held and teardown runs
// after the try.
Awaitable<std::shared_ptr<DesktopLiveSpeech>> DesktopLiveSpeech::setUp(std::shared_ptr<platform::speech::Module> module,
                                                                       DesktopRecordingLocation recording,
                                                                       std::function<void(std::string)> onUpdate) {
    MainActor::assertOnMain();
    platform::audio::system();
    platform::speech::framework();
    auto audio = platform::Platform::current().audio;
    auto framework = platform::Platform::current().speech;

    std::shared_ptr<DesktopLiveSpeech> session(new DesktopLiveSpeech);
    session->recording_ = recording;
    session->engine_ = audio->makeInput();
    session->analyzer_ = framework->makeAnalyzer(module);

    auto format = session->analyzer_->bestAvailableAudioFormat();
    // Thrown before any stream or task exists, so nothing needs tearing down.
    if (!format) throw NativeFailure("unsupported_audio", "No supported microphone format is available.");
    co_await platform::throwIfCancelled();

    session->raw_ = AsyncStream<DesktopPCM>::make(kQueueLimit);
    session->input_ = AsyncStream<AnalyzerInput>::make(kQueueLimit);
    session->results_ = SpawnedTask<std::string>::spawn(platform::backgroundSequence(), readResults(module, std::move(onUpdate)));
    auto overload = std::make_shared<DesktopSpeechOverload>();
    session->conversion_ = SpawnedTask<void>::spawn(
        platform::backgroundSequence(), conversion(session->raw_, session->input_, recording, *format, overload, audio));

    std::exception_ptr failure;
    try {
        auto input = session->input_;
        co_await session->analyzer_->start(std::move(input));
        auto inputFormat = session->engine_->outputFormat();
        // Negated so that a zero or NaN rate counts as no microphone.
        if (!(inputFormat.sampleRate > 0)) throw NativeFailure("no_microphone", "No microphone is available.");
        session->engine_->installTap(kTapFrames, inputFormat, captureTap(session->raw_, overload));
        // Set right after installing, so a failure in `prepare` or `start` still stops the engine
        // and removes the tap.
        session->tapInstalled_ = true;
        session->engine_->prepare();
        session->engine_->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await session->tearDown();
        std::rethrow_exception(failure);
    }
    co_return session;
}

Awaitable<void> DesktopLiveSpeech::tearDown() {
    if (tapInstalled_) {
        engine_->stop();
        engine_->removeTap();
    }
    co_await stopWork();
}

// Not a coroutine: the streams end and both tasks are cancelled at the call itself; the returned
// awaitable only stops the analyzer and waits for the tasks.
Awaitable<void> DesktopLiveSpeech::stopWork() {
    raw_->finish();
    input_->finish();
    conversion_->cancel();
    results_->cancel();
    return stopAndWait(analyzer_, conversion_, results_);
}

// The first call stops capture and starts the ending on the main executor; any later call awaits
// the same task and gets the same text or failure.
Awaitable<std::string> DesktopLiveSpeech::finish() {
    MainActor::assertOnMain();
    if (!ending_) {
        engine_->stop();
        engine_->removeTap();
        // The conversion ends the analyzer's input once it has drained what is queued.
        raw_->finish();
        ending_ = SpawnedTask<std::string>::spawn(MainActor::executor(), ending(conversion_, results_, analyzer_));
    }
    // The local copy keeps the task alive while it is awaited.
    auto task = ending_;
    co_return co_await runToEnd(task->value());
}

Awaitable<void> DesktopLiveSpeech::cancel() {
    MainActor::assertOnMain();
    // Set before any wait, so repeated calls return at once.
    if (cancelled_) co_return;
    cancelled_ = true;
    engine_->stop();
    engine_->removeTap();
    if (ending_) ending_->cancel();
    // Keeps the session alive until the work has stopped.
    auto self = shared_from_this();
    auto stopping = stopWork();
    co_await runToEnd(std::move(stopping));
}

// One watcher for each task's failure; the weak pointer lets the session go while they wait.
void DesktopLiveSpeech::watchFailure(std::function<void(std::exception_ptr)> handler) {
    MainActor::assertOnMain();
    SpawnedTask<void>::spawn(MainActor::executor(), watch(weak_from_this(), conversion_->failure(), handler));
    SpawnedTask<void>::spawn(MainActor::executor(), watch(weak_from_this(), results_->failure(), std::move(handler)));
}

Awaitable<void> DesktopLiveSpeech::watch(std::weak_ptr<DesktopLiveSpeech> session, Awaitable<std::exception_ptr> failure,
                                         std::function<void(std::exception_ptr)> handler) {
    // No failure, or a session that is gone, cancelled or already ending, calls no handler.
    auto error = co_await std::move(failure);
    if (!error) co_return;
    auto self = session.lock();
    if (!self || self->cancelled_ || self->ending_) co_return;
    // cancel() marks the session cancelled before it waits: a second failure stops above.
    co_await self->cancel();
    handler(error);
}

}  // namespace kivo::bridge
