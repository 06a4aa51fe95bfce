/*
 * Drives live speech capture sessions of a desktop speech engine against scripted speech and audio
 * models. Each test checks the running text handed to the update handler, the text finish()
 * returns, the recorded file and the failures that are reported. The fixture builds fresh models,
 * starts a session through engine->start with an update handler, and installs a failure watch on
 * the main actor. Both handlers push into a shared Calls record under its mutex and notify its
 * condition variable. Tests feed PCM buffers through the audio model, give scripted results to the
 * last analyzer made, then finish or cancel and inspect the counters the models keep.
 */
#include "speech/DesktopLiveSpeech.h"
#include "tests/speech/SpeechEngineFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace kivo::test {
namespace {

using bridge::DesktopSpeechCapture;
using platform::PlatformError;
using platform::audio::AudioFormat;
using platform::audio::ConverterOutputStatus;
using platform::audio::PCMBuffer;
using platform::audio::SampleFormat;
using platform::files::Fd;

// Sample rate 16000, one channel, 16-bit integer samples. The fixture gives it to the microphone,
// and the analyzer inputs are expected in it too.
constexpr AudioFormat kMono16k{16000, 1, SampleFormat::int16, true};

// `frames` frames of `format` whose every sample is `value`.
std::unique_ptr<PCMBuffer> buffer(std::uint32_t frames, std::int16_t value, const AudioFormat& format = kMono16k) {
    auto b = PCMBuffer::make(format, frames);
    b->setFrameLength(frames);
    auto plane = b->plane(0);
    // Writes value into each 2-byte slot of plane 0 only. The loop stops when fewer than two bytes
    // remain, and other planes of a multi-plane format are left as allocated.
    for (std::size_t i = 0; i + 1 < plane.size(); i += 2) std::memcpy(plane.data() + i, &value, 2);
    return b;
}

std::vector<std::byte> bytesOf(const PCMBuffer& b) {
    // Only the first byteLength() bytes are taken, so any slack past the frame length is not part
    // of a comparison.
    auto plane = b.plane(0).first(b.byteLength());
    return {plane.begin(), plane.end()};
}

class DesktopLiveSpeechTest : public SpeechEngineFixture {
protected:
    DesktopLiveSpeechTest() { useModels(); }

    // Fresh models: an installed transcriber for en-US, a 16 kHz mono microphone, a copying
    // converter and an in-memory recording.
    void useModels(const std::function<void(SpeechModel::AnalyzerScript&)>& script = {}) {
        // Each model is stored both in home and in the fixture member, so the engine and the test
        // reach the same object. calls is replaced too, so updates and failures of an earlier case
        // do not carry over.
        home->speech = speech = std::make_shared<SpeechModel>();
        home->audio = audio = std::make_shared<AudioModel>();
        speech->setLocales(Kind::transcriber, {"en_US"});
        speech->setStatus(Kind::transcriber, "en_US", AssetStatus::installed);
        SpeechModel::AnalyzerScript analyzer;
        // The caller's function edits a default AnalyzerScript before it is installed, so an empty
        // function leaves the defaults.
        if (script) script(analyzer);
        speech->setAnalyzerScript(analyzer);
        audio->setInputFormat(kMono16k);
        audio->setConverterFactory(AudioModel::scriptedConverter({}));
        audio->useMemoryWriter();
        calls = std::make_shared<Calls>();
    }

    // Shared through a shared_ptr with the handlers, which can outlive a useModels call that
    // replaces calls. onMain starts true and turns false for good once any handler runs off the
    // main actor.
    struct Calls {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> updates;
        std::vector<std::exception_ptr> failures;
        bool onMain = true;

        template <class Predicate>
        bool waitFor(Predicate ready) {
            std::unique_lock lock(mutex);
            // wait_for with a predicate returns the predicate's last value, so false means
            // test::patience elapsed without the condition holding.
            return changed.wait_for(lock, test::patience, ready);
        }
    };

    RunningTask<std::shared_ptr<DesktopSpeechCapture>> starting(std::shared_ptr<void> token = {}) {
        // A local copy is captured so the handler holds the Calls record itself rather than this.
        auto calls = this->calls;
        // token is captured only to tie its lifetime to the handler; the setup-failure test checks
        // that it is released when start fails.
        auto onUpdate = [calls, token](std::string text) {
            std::lock_guard lock(calls->mutex);
            calls->updates.push_back(std::move(text));
            calls->onMain = calls->onMain && platform::MainActor::isOnMain();
            calls->changed.notify_all();
        };
        return RunningTask<std::shared_ptr<DesktopSpeechCapture>>::start(
            engine->start("en-US", bridge::DesktopRecordingLocation{folder, "rec.wav"}, onUpdate));
    }

    // A running session whose failures are recorded.
    std::shared_ptr<DesktopSpeechCapture> start() {
        // The watch is installed only after start has returned; a failure before that point is
        // covered by its own test.
        auto capture = starting().value();
        watch(capture);
        return capture;
    }

    void watch(const std::shared_ptr<DesktopSpeechCapture>& capture) {
        auto calls = this->calls;
        onMain([&] {
            capture->watchFailure([calls](std::exception_ptr error) {
                std::lock_guard lock(calls->mutex);
                calls->failures.push_back(error);
                calls->onMain = calls->onMain && platform::MainActor::isOnMain();
                calls->changed.notify_all();
            });
        });
    }

    std::vector<std::string> waitForUpdates(std::size_t n) {
        // Returns every update collected, which may be more than n.
        EXPECT_TRUE(calls->waitFor([&] { return calls->updates.size() >= n; }));
        std::lock_guard lock(calls->mutex);
        return calls->updates;
    }

    // The failures reported to the watch handler, once the main actor has run what was due.
    std::vector<std::exception_ptr> failures() {
        // Handlers queued on the main actor run first, so the list includes them and onMain
        // reflects them.
        drainMain();
        std::lock_guard lock(calls->mutex);
        EXPECT_TRUE(calls->onMain);
        return calls->failures;
    }

    std::exception_ptr waitForFailure() {
        EXPECT_TRUE(calls->waitFor([&] { return !calls->failures.empty(); }));
        auto reported = failures();
        EXPECT_EQ(reported.size(), 1u);
        // Yields null when nothing was reported, so a check on the result fails instead of
        // touching an empty list.
        return reported.empty() ? nullptr : reported.front();
    }

    static RunningTask<std::string> finishing(const std::shared_ptr<DesktopSpeechCapture>& capture) {
        return RunningTask<std::string>::start(capture->finish());
    }

    static void cancel(const std::shared_ptr<DesktopSpeechCapture>& capture) {
        // cancel() is awaited inside a coroutine that value() runs to its end; the int result only
        // gives the task a value type.
        RunningTask<int>::start([](std::shared_ptr<DesktopSpeechCapture> capture) -> platform::Awaitable<int> {
            co_await capture->cancel();
            co_return 0;
        }(capture)).value();
    }

    // ASSERT_TRUE in this helper returns only from the helper, not from the calling test.
    void feed(const PCMBuffer& b) { ASSERT_TRUE(audio->feed(b)); }

    // Opened as a directory on the home root; the recording location names rec.wav inside it.
    std::shared_ptr<const Fd> folder =
        std::make_shared<const Fd>(::open(home.root().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

TEST_F(DesktopLiveSpeechTest, ResultsReachTheCallerAsTheTextSoFarAndTheAudioReachesFileAndAnalyzer) {
    auto capture = start();
    std::vector<std::byte> fed;
    // The buffers are filled with 1, 2 and 3, and fed keeps their bytes in order for the
    // comparison with the recording.
    for (std::int16_t i = 1; i <= 3; ++i) {
        auto b = buffer(4096, i);
        feed(*b);
        auto bytes = bytesOf(*b);
        fed.insert(fed.end(), bytes.begin(), bytes.end());
    }
    auto analyzer = speech->lastAnalyzer();
    // All three buffers reach the analyzer before any result is given.
    ASSERT_TRUE(analyzer->waitForInputs(3));
    // The third field is 0 for the first range and 16000 for the second. "again" also has 0, so it
    // repeats the range of " hello " and the update stays " hello ". " world\n" at 16000 extends
    // it to " hello  world\n".
    analyzer->give({"hel", false, 0, 16000});
    analyzer->give({" hello ", true, 0, 16000});
    analyzer->give({"wor", false, 16000, 16000});
    analyzer->give({"again", true, 0, 16000});
    analyzer->give({" world\n", true, 16000, 16000});
    // A partial follows the committed text directly; a repeated final is not taken again but
    // still reported; nothing passed on is trimmed.
    EXPECT_EQ(waitForUpdates(5),
              (std::vector<std::string>{"hel", " hello ", " hello wor", " hello ", " hello  world\n"}));

    // finish() trims only the ends: " hello  world\n" becomes "hello  world" with the inner double
    // space kept, and a second call returns the same text.
    EXPECT_EQ(finishing(capture).value(), "hello  world");
    EXPECT_EQ(finishing(capture).value(), "hello  world");
    // Once finished, the audio model no longer accepts a buffer, and the cancel that follows
    // reports no failure.
    EXPECT_FALSE(audio->feed(*buffer(4096, 9)));
    cancel(capture);
    EXPECT_TRUE(failures().empty());

    auto recording = audio->recording("rec.wav");
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->format, kMono16k);
    EXPECT_EQ(recording->planes.at(0), fed);
    // 3 × 4096 = 12288 frames, the same count that was fed, since microphone and analyzer share
    // kMono16k.
    EXPECT_EQ(analyzer->inputFrames(), 3 * 4096);
    EXPECT_EQ(analyzer->inputs().front()->format(), kMono16k);
}

TEST_F(DesktopLiveSpeechTest, ASessionStoppedBeforeAnyAudioEndsWithAnEmptyText) {
    auto capture = start();
    EXPECT_EQ(finishing(capture).value(), "");
    // No buffer was fed, so no converter was made, yet rec.wav exists with zero frames.
    EXPECT_EQ(audio->convertersMade(), 0);
    EXPECT_EQ(audio->recording("rec.wav")->frames, 0);
    EXPECT_TRUE(failures().empty());
}

TEST_F(DesktopLiveSpeechTest, CancelStopsAtOnceOnlyOnceAndAlsoEndsAFinishInProgress) {
    // stallAtEnd keeps the analyzer's results open after its input ends, so finish() is still
    // waiting when cancel() comes.
    useModels([](auto& script) { script.stallAtEnd = true; });
    auto capture = start();
    feed(*buffer(4096, 1));
    auto analyzer = speech->lastAnalyzer();
    auto finishing = this->finishing(capture);
    // The input has ended; the analyzer's results have not.
    ASSERT_TRUE(analyzer->waitForInputEnd());
    cancel(capture);
    EXPECT_TRUE(platform::isCancellation(finishing.failure()));
    EXPECT_GE(analyzer->cancels(), 1);
    // The count after the first cancel; the second cancel must not raise it.
    const int cancels = analyzer->cancels();
    cancel(capture);
    EXPECT_EQ(analyzer->cancels(), cancels);
    // finish() after all that gives the outcome of the first.
    EXPECT_TRUE(platform::isCancellation(this->finishing(capture).failure()));
    // After the cancel the tap refuses buffers and no writer is left open.
    EXPECT_FALSE(audio->feed(*buffer(4096, 2)));
    EXPECT_EQ(audio->openWriters(), 0);
    EXPECT_TRUE(failures().empty());
}

TEST_F(DesktopLiveSpeechTest, AFullAnalyzerInputStopsRecognitionWhileRecordingGoesOn) {
    // inputHeld keeps the analyzer from taking inputs until releaseInput(), so its queue fills
    // while recording continues.
    useModels([](auto& script) { script.inputHeld = true; });
    auto capture = start();
    std::vector<std::byte> fed;
    for (std::int16_t i = 0; i < 40; ++i) {
        auto b = buffer(4096, i);
        feed(*b);
        // Waiting for each buffer to be written keeps the tap from dropping any, so all 40 reach
        // the file.
        ASSERT_TRUE(audio->waitForFramesWritten((i + 1) * 4096));
        auto bytes = bytesOf(*b);
        fed.insert(fed.end(), bytes.begin(), bytes.end());
    }
    auto analyzer = speech->lastAnalyzer();
    analyzer->releaseInput();
    ASSERT_TRUE(analyzer->waitForInputEnd());
    // Of the 40 buffers only 32 entered the analyzer's input. The overload surfaces through
    // finish(), not the watch handler.
    EXPECT_EQ(analyzer->inputCount(), 32u);
    EXPECT_TRUE(isFailure(finishing(capture).failure(), "recognition_overload",
                          "Live speech could not keep up. Retry the retained recording locally."));
    EXPECT_EQ(audio->recording("rec.wav")->planes.at(0), fed);
    EXPECT_TRUE(failures().empty());
}

TEST_F(DesktopLiveSpeechTest, AFullRawQueueEndsCaptureTheQueuedAudioReachesTheFileAndTheFailureIsReportedOnce) {
    auto capture = start();
    // Writes block until releaseWrites(), so the buffers fed after the first queue up behind it.
    audio->holdWrites();
    std::vector<std::byte> fed;
    for (std::int16_t i = 0; i < 35; ++i) {
        auto b = buffer(4096, i);
        feed(*b);
        // The conversion holds the first buffer while the next 32 fill the queue.
        if (i == 0) {
            ASSERT_TRUE(audio->waitForHeldWrite());
        }
        // The held buffer 0 plus the queued buffers 1 to 32 make the 33 expected in the file.
        // Buffers 33 and 34 find the queue full and are not recorded.
        if (i <= 32) {
            auto bytes = bytesOf(*b);
            fed.insert(fed.end(), bytes.begin(), bytes.end());
        }
    }
    audio->releaseWrites();
    EXPECT_TRUE(isFailure(waitForFailure(), "recognition_overload",
                          "Live speech could not keep up. Retry the retained recording locally."));
    EXPECT_EQ(audio->recording("rec.wav")->planes.at(0), fed);
    // The session has cancelled itself.
    EXPECT_GE(speech->lastAnalyzer()->cancels(), 1);
    // The self-cancelled session has removed its tap and closed its writer.
    EXPECT_FALSE(audio->tapInstalled());
    EXPECT_EQ(audio->openWriters(), 0);
}

TEST_F(DesktopLiveSpeechTest, TheRecordingEndsAtThirtyMinutesCountedInWholeFrames) {
    constexpr AudioFormat format{48000, 1, SampleFormat::int16, true};
    // keepInputs is false so the analyzer does not retain the more than 21,000 buffers fed.
    useModels([&](auto& script) {
        script.format = format;
        script.keepInputs = false;
    });
    audio->setInputFormat(format);
    audio->useMemoryWriter(false);
    auto capture = start();
    // 1800 s at 48 kHz: 21,093 buffers of 4096 frames and one of 3072. Summing 4096 / 48000 s
    // per buffer would pass 1800 s at the last one.
    constexpr std::int64_t limit = 1800LL * 48000;
    auto full = buffer(4096, 0, format);
    std::int64_t fed = 0;
    for (int i = 0; i < 21093; ++i) {
        // The tap drops what the conversion cannot take: stay well behind the queue's limit.
        ASSERT_TRUE(audio->waitForFramesWritten(fed - 16 * 4096));
        feed(*full);
        fed += 4096;
    }
    feed(*buffer(3072, 0, format));
    // Exactly the limit is written with no failure. The single frame fed next trips
    // duration_limit, and framesWritten stays at the limit, so that frame is not written.
    ASSERT_TRUE(audio->waitForFramesWritten(limit));
    EXPECT_TRUE(failures().empty());

    feed(*buffer(1, 0, format));
    EXPECT_TRUE(isFailure(waitForFailure(), "duration_limit",
                          "The 30-minute recording limit was reached. Your recording is retained locally."));
    EXPECT_EQ(audio->framesWritten(), limit);
}

TEST_F(DesktopLiveSpeechTest, FailuresOfTheConversionAndTheResultsReachTheWatchOrTheFinish) {
    auto writeError = std::make_exception_ptr(PlatformError("KivoAudio", 7, "The disk is full."));
    auto resultsError = std::make_exception_ptr(PlatformError("KivoSpeech", 8, "The recogniser stopped."));
    using Check = std::function<::testing::AssertionResult(std::exception_ptr)>;
    // Builds a check that the failure has the given code and message.
    auto failure = [](std::string code, std::string message) -> Check {
        return [=](std::exception_ptr e) { return isFailure(e, code, message); };
    };
    struct Case {
        const char* name;
        std::function<void()> script;
        std::function<void()> act;
        // Through finish() rather than the watch handler.
        bool whileFinishing;
        Check expected;
    };
    auto oneBuffer = [this] { feed(*buffer(4096, 1)); };
    // The drain cases pass -1 as the first value, where the second-buffer case passes 1, and
    // script the statuses the drain returns.
    auto drainScript = [this](std::vector<ConverterOutputStatus> drain) {
        return [this, drain] { audio->setConverterFactory(AudioModel::scriptedConverter({-1, drain})); };
    };
    // The last two drain cases differ by one haveData status: 64 end in "did not finish" while 63
    // end with no error, which puts the limit on drain passes at that boundary.
    const std::vector<Case> cases = {
        {"no converter for the format", [this] { audio->setConverterFactory(nullptr); }, oneBuffer, false,
         failure("conversion_failed", "Could not convert microphone audio.")},
        {"the converter fails on the second buffer",
         [this] { audio->setConverterFactory(AudioModel::scriptedConverter({1, {}})); },
         [this] {
             feed(*buffer(4096, 1));
             feed(*buffer(4096, 2));
         },
         false, failure("conversion_failed", "Microphone audio conversion failed.")},
        {"a write fails", [&] { audio->setWriteError(writeError); }, oneBuffer, false,
         [](std::exception_ptr e) { return isPlatformError(e, "The disk is full."); }},
        {"the output would not fit a frame count",
         [this] {
             // The analyzer format runs at 10,000,000 Hz. 7,000,000 frames at 16 kHz would
             // therefore convert to 7,000,000 × 625 = 4,375,000,000 frames, past the largest
             // 32-bit unsigned count, 4,294,967,295.
             useModels([](auto& script) { script.format = AudioFormat{1e7, 1, SampleFormat::int16, true}; });
         },
         [this] { feed(*buffer(7'000'000, 1)); }, false, failure("capacity", "Could not allocate speech audio.")},
        {"the results fail", [] {}, [&] { speech->lastAnalyzer()->fail(resultsError); }, false,
         [](std::exception_ptr e) { return isPlatformError(e, "The recogniser stopped."); }},
        {"the drain fails", drainScript({ConverterOutputStatus::error}), oneBuffer, true,
         failure("conversion_failed", "Could not finish microphone audio conversion.")},
        {"the drain does not end", drainScript(std::vector(64, ConverterOutputStatus::haveData)), oneBuffer, true,
         failure("conversion_failed", "Microphone audio conversion did not finish.")},
        {"the drain ends in its last pass", drainScript(std::vector(63, ConverterOutputStatus::haveData)), oneBuffer,
         true, [](std::exception_ptr e) {
             return e ? ::testing::AssertionFailure() << "failed" : ::testing::AssertionSuccess();
         }},
        {"the results fail while finishing",
         [&] { useModels([&](auto& script) { script.endError = resultsError; }); }, oneBuffer, true,
         [](std::exception_ptr e) { return isPlatformError(e, "The recogniser stopped."); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh models come first, since some scripts call useModels themselves with their own
        // analyzer script.
        useModels();
        c.script();
        auto capture = start();
        c.act();
        if (c.whileFinishing) {
            // The buffer is written before finish(), so the failure comes from the drain or the
            // end of the results rather than the conversion.
            ASSERT_TRUE(audio->waitForFramesWritten(4096));
            EXPECT_TRUE(c.expected(finishing(capture).failure()));
            EXPECT_TRUE(failures().empty());
        } else {
            EXPECT_TRUE(c.expected(waitForFailure()));
            // What the failure leaves: a session that cancelled itself.
            EXPECT_FALSE(audio->tapInstalled());
            // A cancel after the session cancelled itself adds no second report.
            cancel(capture);
            EXPECT_EQ(failures().size(), 1u);
        }
    }
}

TEST_F(DesktopLiveSpeechTest, AFailureBeforeTheWatchIsInstalledIsStillReportedAndOnlyOnce) {
    // Both tasks fail at once: the conversion cannot create the file, and the end of the input it
    // then causes ends the results with an error.
    useModels([](auto& script) {
        script.endError = std::make_exception_ptr(PlatformError("KivoSpeech", 6, "A later failure."));
    });
    audio->setCreateError(std::make_exception_ptr(PlatformError("KivoAudio", 5, "The recording cannot be made.")));
    auto capture = starting().value();
    auto analyzer = speech->lastAnalyzer();
    ASSERT_TRUE(analyzer->waitForInputEnd());
    // Main-actor work runs before any watch exists; the failure must still reach the watch
    // installed afterwards.
    drainMain();
    watch(capture);
    EXPECT_TRUE(isPlatformError(waitForFailure(), "The recording cannot be made."));
    // Only the create error is reported, not the later end error, and the analyzer was still
    // cancelled.
    EXPECT_GE(analyzer->cancels(), 1);
}

TEST_F(DesktopLiveSpeechTest, ASessionThatCannotBeSetUpEndsBothTasksBeforeItFails) {
    auto startError = std::make_exception_ptr(PlatformError("KivoAudio", 9, "The microphone is busy."));
    auto analyzerError = std::make_exception_ptr(PlatformError("KivoSpeech", 10, "The analyzer cannot start."));
    struct Case {
        const char* name;
        std::function<void()> script;
        std::function<::testing::AssertionResult(std::exception_ptr)> expected;
    };
    const std::vector<Case> cases = {
        {"no microphone", [this] { audio->setInputFormat({0, 0, SampleFormat::float32, true}); },
         [](std::exception_ptr e) { return isFailure(e, "no_microphone", "No microphone is available."); }},
        {"no analyzer format", [this] { useModels([](auto& script) { script.format.reset(); }); },
         [](std::exception_ptr e) {
             return isFailure(e, "unsupported_audio", "No supported microphone format is available.");
         }},
        {"the analyzer does not start", [&] { useModels([&](auto& script) { script.startError = analyzerError; }); },
         [](std::exception_ptr e) { return isPlatformError(e, "The analyzer cannot start."); }},
        {"the microphone does not start", [&] { audio->setStartError(startError); },
         [](std::exception_ptr e) { return isPlatformError(e, "The microphone is busy."); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useModels();
        c.script();
        // The results task holds the update handler, and with it this token, until it ends.
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> held = token;
        auto running = starting(std::move(token));
        EXPECT_TRUE(c.expected(running.failure()));
        // held expiring shows that the update handler, and the token it captured, were released
        // before start() reported its failure.
        EXPECT_TRUE(held.expired());
        EXPECT_EQ(audio->openWriters(), 0);
        EXPECT_FALSE(audio->tapInstalled());
    }
}

TEST_F(DesktopLiveSpeechTest, SetupAndPermissionAreCheckedBeforeAnythingIsRecorded) {
    // A supported but uninstalled transcriber fails with setup_required before microphone access
    // is even requested.
    speech->setStatus(Kind::transcriber, "en_US", AssetStatus::supported);
    EXPECT_TRUE(isFailure(starting().failure(), "setup_required", "Set up Apple speech for this language in Settings."));
    EXPECT_EQ(audio->accessRequests(), 0);

    speech->setStatus(Kind::transcriber, "en_US", AssetStatus::installed);
    // With setup done, denied access fails after exactly one request, before any analyzer or
    // recording is made.
    audio->setMicrophoneAccess(false);
    EXPECT_TRUE(isFailure(starting().failure(), "permission_denied",
                          "Microphone access is disabled in System Settings."));
    EXPECT_EQ(audio->accessRequests(), 1);
    EXPECT_EQ(speech->lastAnalyzer(), nullptr);
    EXPECT_FALSE(audio->recording("rec.wav"));
}

TEST_F(DesktopLiveSpeechTest, ACancelledRecordingIsAValidWavFileOfTheMachinesWriterAndConverter) {
    // The machine's converter and WAV writer, from a 48 kHz stereo float microphone.
    home->audio = audio = std::make_shared<AudioModel>();
    const AudioFormat microphone{48000, 2, SampleFormat::float32, false};
    audio->setInputFormat(microphone);
    auto capture = start();
    for (int n = 0; n < 10; ++n) {
        auto b = PCMBuffer::make(microphone, 4096);
        b->setFrameLength(4096);
        for (std::size_t p = 0; p < 2; ++p) {
            auto* samples = reinterpret_cast<float*>(b->plane(p).data());
            // Each channel has its own plane, filled with a sine of amplitude 0.5 whose phase runs
            // on across buffers.
            for (std::size_t i = 0; i < 4096; ++i) samples[i] = 0.5f * std::sin(0.05f * float(n * 4096 + i));
        }
        feed(*b);
    }
    // All ten buffers reach the analyzer before the cancel, so their conversion has been written.
    ASSERT_TRUE(speech->lastAnalyzer()->waitForInputs(10));
    cancel(capture);
    EXPECT_TRUE(failures().empty());

    const auto wav = readFile(home.root() / "rec.wav");
    ASSERT_GE(wav.size(), 44u);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, wav.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, wav.data() + at, 2);
        return v;
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size counts everything after its own 8 header bytes.
    EXPECT_EQ(u32(4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    // The chunks: fmt (16 kHz mono 16-bit PCM), then the data with every frame written.
    std::size_t at = 12;
    bool sawFormat = false;
    while (at + 8 <= wav.size()) {
        const auto id = wav.substr(at, 4);
        const auto size = u32(at + 4);
        if (id == "fmt ") {
            sawFormat = true;
            // Offsets within fmt: format tag 1 (integer PCM) at 8, channels at 10, sample rate at
            // 12, bits per sample at 22.
            EXPECT_EQ(u16(at + 8), 1);
            EXPECT_EQ(u16(at + 10), 1);
            EXPECT_EQ(u32(at + 12), 16000u);
            EXPECT_EQ(u16(at + 22), 16);
        } else if (id == "data") {
            EXPECT_TRUE(sawFormat);
            // 40,960 frames at 48 kHz convert to about 13,653 at 16 kHz; up to 256 fewer are
            // accepted.
            EXPECT_GT(audio->framesWritten(), 10 * 4096 / 3 - 256);
            // Mono 16-bit means two bytes per frame, and the data chunk must run to the end of the
            // file.
            EXPECT_EQ(size, audio->framesWritten() * 2);
            EXPECT_EQ(at + 8 + size, wav.size());
            break;
        }
        // RIFF chunks are padded to an even size, so an odd size skips one more byte.
        at += 8 + size + (size & 1);
    }
    // The loop breaks at the data chunk with at still inside the file; without one, at reaches or
    // passes the end.
    EXPECT_LT(at, wav.size()) << "no data chunk";
}

TEST(DesktopPCM, CopiesEveryPlaneIntoABufferOfItsOwn) {
    // Capacity 100 but length 60, to show that the copy is sized by the length.
    auto source = PCMBuffer::make({44100, 2, SampleFormat::float32, false}, 100);
    source->setFrameLength(60);
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t i = 0; i < source->plane(p).size(); ++i) source->plane(p)[i] = std::byte(p * 100 + i % 97);
    auto copy = bridge::DesktopPCM::copying(*source);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->buffer->format(), source->format());
    EXPECT_EQ(copy->buffer->frameCapacity(), 60u);
    EXPECT_EQ(copy->buffer->frameLength(), 60u);
    for (std::size_t p = 0; p < 2; ++p) {
        auto from = source->plane(p).first(source->byteLength());
        auto to = copy->buffer->plane(p).first(copy->buffer->byteLength());
        EXPECT_TRUE(std::equal(from.begin(), from.end(), to.begin(), to.end()));
        // Different addresses show that each plane has storage of its own.
        EXPECT_NE(from.data(), to.data());
    }
}

}  // namespace
}  // namespace kivo::test
