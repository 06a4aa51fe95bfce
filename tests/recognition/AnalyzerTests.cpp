/*
 * Runs the desktop speech framework with the installed PocketSphinx model over recordings of 16
 * kHz speech, fed either as live buffers through an AsyncStream or through a file reader over
 * samples held in memory. Each analysis follows one order: make a module, make an analyzer for it,
 * start it, feed and finish the input, then finalize or cancel it and collect the module's
 * results. The tests check partial and final text, how utterances are split at silence and at a
 * maximum length, and how the framework lends decoders and counts them with decodersMade. They
 * also check that each error ends the results carrying it.
 */
#include "platform/core/PlatformError.h"
#include "platform/speech/DesktopSpeechFramework.h"
#include "platform/speech/PocketSphinx.h"
#include "tests/recognition/RecognitionSupport.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using platform::AsyncStream;
using platform::PlatformError;
using speech::AnalyzerInput;

// A file reader over 16 kHz samples in memory; it fails after `failAfter` reads when asked to.
class SampleFileReader : public platform::audio::AudioFileReader {
public:
    // A failAfter of -1 never fails. With 3, the first three reads pass and the fourth throws.
    explicit SampleFileReader(std::vector<std::int16_t> samples, int failAfter = -1)
        : samples_(std::move(samples)), failAfter_(failAfter) {}

    // Advertises float32 samples that are not interleaved, while read() expects to be asked for
    // interleaved int16. The check in read() shows that the analyzer asks for its own format
    // rather than the file's.
    platform::audio::AudioFormat processingFormat() const override {
        return {16000, 1, platform::audio::SampleFormat::float32, false};
    }
    std::int64_t length() const override { return std::int64_t(samples_.size()); }
    std::int64_t framesDecoded() const override { return std::int64_t(at_); }
    // Ignores its argument and always reports the full length.
    std::int64_t countFrames(std::int64_t) override { return length(); }

    std::unique_ptr<platform::audio::PCMBuffer> read(const platform::audio::AudioFormat& format,
                                                     std::uint32_t maxFrames) override {
        // Checked before the count goes up, so once the limit is reached every later call throws
        // as well.
        if (failAfter_ >= 0 && reads_ == failAfter_) throw PlatformError("TestAudio", 7, "The file broke off.");
        ++reads_;
        EXPECT_EQ(format, (platform::audio::AudioFormat{16000, 1, platform::audio::SampleFormat::int16, true}));
        if (at_ >= samples_.size()) return nullptr;
        // For example, 40,000 samples read 4096 frames at a time give nine full buffers and a last
        // one of 40,000 − 36,864 = 3136 frames, after which read() returns null.
        auto count = std::uint32_t(std::min<std::size_t>(maxFrames, samples_.size() - at_));
        auto buffer = platform::audio::PCMBuffer::make(format, count);
        // Two bytes per frame: one int16 sample, one channel.
        std::memcpy(buffer->plane(0).data(), samples_.data() + at_, count * 2);
        buffer->setFrameLength(count);
        at_ += count;
        return buffer;
    }

private:
    std::vector<std::int16_t> samples_;
    int failAfter_;
    int reads_ = 0;
    std::size_t at_ = 0;
};

// The real model, installed in the system's folder.
class RecognisingSpeech : public ::testing::Test {
protected:
    // Declared before the framework, because members are initialised in order and freshFramework()
    // uses home.root().
    TemporaryHome home;
    std::shared_ptr<speech::DesktopSpeechFramework> framework = freshFramework();
    std::vector<std::int16_t> goForward = samplesOf(recording("goforward.raw"));

    // Searches the system's model folder and a folder under the temporary home. A new framework
    // has made no decoders yet, so the decodersMade checks count from zero.
    std::shared_ptr<speech::DesktopSpeechFramework> freshFramework() {
        return speech::makeDesktopSpeechFramework({"/usr/share/pocketsphinx/model", home.root() / "application-models"});
    }

    std::shared_ptr<speech::Module> module(const char* locale = "en_US") {
        return framework->transcriber().make(speech::Locale{locale}, speech::Preset::progressiveTranscription);
    }

    // Runs an analysis of `samples` fed as live input and returns its results.
    Collected analyseLive(const std::vector<std::int16_t>& samples) {
        auto recogniser = module();
        auto analyzer = framework->makeAnalyzer(recogniser);
        auto input = AsyncStream<AnalyzerInput>::make();
        // Started before any buffer is offered. finish() then closes the input, which lets
        // finalizeAndFinishThroughEndOfInput complete, and the results are collected after it.
        await(analyzer->start(input));
        for (auto& buffer : buffersOf(samples)) input->offer(std::move(buffer));
        input->finish();
        await(analyzer->finalizeAndFinishThroughEndOfInput());
        return collect(*recogniser->results());
    }

    // The same, read from a file.
    Collected analyseFile(const std::vector<std::int16_t>& samples) {
        auto recogniser = module();
        auto analyzer = framework->makeAnalyzer(recogniser);
        // Awaiting this start returns once the file has been read and the results are finished, as
        // a later test checks, so collecting right after it does not miss results.
        await(analyzer->start(std::make_shared<SampleFileReader>(samples), true));
        return collect(*recogniser->results());
    }
};

TEST_F(RecognisingSpeech, LiveSpeechGivesPartialTextWhileItFlowsThenTheFinalText) {
    auto collected = analyseLive(goForward);
    ASSERT_FALSE(collected.error);
    EXPECT_GE(collected.partials(), 2u);
    ASSERT_EQ(collected.finals().size(), 1u);
    EXPECT_EQ(collected.finals()[0].text, "go forward ten meters");
    // A timescale of 16000 means that range values count samples at the input's 16 kHz rate.
    EXPECT_EQ(collected.finals()[0].rangeStartTimescale, 16000);
    // Partial text comes before the final text and grows towards it.
    EXPECT_TRUE(collected.results.back().isFinal);
    EXPECT_EQ(collected.results.front().text.substr(0, 2), "go");
}

TEST_F(RecognisingSpeech, EachUtteranceEndsAtSilenceAndLaterOnesStartWithASpace) {
    auto samples = goForward;
    // 16,000 zero samples make one second at 16 kHz, long enough to end the first utterance.
    samples.insert(samples.end(), 16000, 0);  // a second of silence
    samples.insert(samples.end(), goForward.begin(), goForward.end());
    auto collected = analyseLive(samples);
    ASSERT_FALSE(collected.error);
    auto finals = collected.finals();
    ASSERT_EQ(finals.size(), 2u) << collected.text();
    EXPECT_EQ(finals[0].text, "go forward ten meters");
    // The leading space means that joining the final texts gives words separated by single spaces,
    // as the next check shows.
    EXPECT_EQ(finals[1].text, " go forward ten meters");
    EXPECT_EQ(collected.text(), "go forward ten meters go forward ten meters");
    // Each utterance is named by where it starts: the second one after the first recording.
    EXPECT_LT(finals[0].rangeStartValue, std::int64_t(goForward.size()));
    // The second recording begins at goForward.size() + 16000, so its utterance cannot start
    // before goForward.size().
    EXPECT_GE(finals[1].rangeStartValue, std::int64_t(goForward.size()));
    // Partial text of the second utterance is shown after the first's final text.
    auto second = std::find_if(collected.results.begin(), collected.results.end(),
                               [](const auto& r) { return r.isFinal; }) + 1;
    ASSERT_FALSE(second->isFinal);
    EXPECT_EQ(second->text[0], ' ');
}

TEST_F(RecognisingSpeech, SilenceAloneGivesNoText) {
    auto collected = analyseLive(std::vector<std::int16_t>(3 * 16000, 0));
    EXPECT_FALSE(collected.error);
    EXPECT_EQ(collected.text(), "");
}

TEST_F(RecognisingSpeech, SpeechWithoutAPauseIsCutAtTheLongestUtterance) {
    // Recordings overlapping by a third: twelve seconds in which the decoder hears no silence.
    std::vector<std::int16_t> samples(12 * 16000, 0);
    std::vector<std::vector<std::int16_t>> voices{goForward, samplesOf(recording("numbers.raw")),
                                                  samplesOf(recording("something.raw"))};
    // Each voice starts two thirds of the way into the previous one, so neighbours overlap by a
    // third. The step uses the current voice's length before i moves on.
    for (std::size_t at = 0, i = 0; at < samples.size(); at += voices[i % 3].size() * 2 / 3, ++i) {
        const auto& voice = voices[i % 3];
        // Halved, so that two overlapping samples, each then between −16,384 and 16,383, sum
        // within the int16 range.
        for (std::size_t j = 0; j < voice.size() && at + j < samples.size(); ++j) samples[at + j] += voice[j] / 2;
    }
    framework = speech::makeDesktopSpeechFramework(
        {"/usr/share/pocketsphinx/model", home.root() / "application-models", /*longestUtterance=*/4});
    auto finals = analyseLive(samples).finals();
    // Without the cut, one final result at the end of the input.
    ASSERT_GE(finals.size(), 3u);
    for (std::size_t i = 1; i < finals.size(); ++i) {
        // Four seconds, and the moment the decoder takes to hear the speech go on.
        EXPECT_LE(finals[i].rangeStartValue - finals[i - 1].rangeStartValue, 5 * 16000) << i;
    }
}

TEST_F(RecognisingSpeech, CancellingMidwayEndsAtOnceAndTheDecoderIsLentAgain) {
    auto recogniser = module();
    auto analyzer = framework->makeAnalyzer(recogniser);
    auto input = AsyncStream<AnalyzerInput>::make();
    await(analyzer->start(input));
    // Half of the recording, and the input stays open as a microphone's would.
    auto buffers = buffersOf(goForward);
    // Only the first half is offered, and the input is never finished, so only the cancel ends the
    // analysis.
    for (std::size_t i = 0; i < buffers.size() / 2; ++i) input->offer(buffers[i]);
    // A partial result shows that the decoder had taken in audio before the cancel.
    auto first = recogniser->results()->take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isFinal);

    await(analyzer->cancelAndFinishNow());
    // Cancelling also finishes the input stream.
    EXPECT_TRUE(input->isFinished());
    auto rest = collect(*recogniser->results());
    EXPECT_FALSE(rest.error);
    EXPECT_TRUE(rest.finals().empty()) << "a cancelled analysis gives no final text";

    // The same decoder serves the next analysis, from the start of a new utterance.
    EXPECT_EQ(analyseLive(goForward).text(), "go forward ten meters");
    EXPECT_EQ(framework->decodersMade(), 1u);
}

// What came before never shows in a transcript: every analysis hears goForward as a newly
// loaded decoder does, partial texts and where the utterance starts included.
TEST_F(RecognisingSpeech, EveryAnalysisStartsFromTheDecodersInitialState) {
    // Writes each result's kind, text and start as one line, so that whole sequences compare as
    // strings and a mismatch shows which result differs.
    auto described = [](const Collected& collected) {
        std::string text;
        for (const auto& r : collected.results)
            text += (r.isFinal ? "final " : "partial ") + r.text + " @" + std::to_string(r.rangeStartValue) + "\n";
        return text;
    };
    const auto numbers = samplesOf(recording("numbers.raw"));
    std::vector<std::int16_t> quiet;
    // The same speech at a twentieth of the amplitude.
    for (auto sample : goForward) quiet.push_back(std::int16_t(sample / 20));

    struct Case {
        const char* before;
        std::function<void()> run;
        bool fileAfter;
    };
    const Case cases[] = {
        {"a live analysis of another recording", [&] { analyseLive(numbers); }, false},
        {"a live analysis cancelled midway",
         [&] {
             auto recogniser = module();
             auto analyzer = framework->makeAnalyzer(recogniser);
             auto input = AsyncStream<AnalyzerInput>::make();
             await(analyzer->start(input));
             auto buffers = buffersOf(numbers);
             for (std::size_t i = 0; i < buffers.size() / 2; ++i) input->offer(buffers[i]);
             ASSERT_TRUE(recogniser->results()->take());
             await(analyzer->cancelAndFinishNow());
         },
         true},
        {"a file analysis of a quieter recording", [&] { analyseFile(quiet); }, false},
    };
    // Read live or from a file, the audio reaches the decoder in the same pieces.
    const auto fresh = described(analyseLive(goForward));
    for (const auto& c : cases) {
        // A new framework for each case, so decodersMade() == 1 proves that the earlier run and
        // the check used the same decoder.
        framework = freshFramework();
        c.run();
        auto after = described(c.fileAfter ? analyseFile(goForward) : analyseLive(goForward));
        EXPECT_EQ(after, fresh) << "after " << c.before;
        EXPECT_EQ(framework->decodersMade(), 1u) << "after " << c.before;
    }
}

TEST_F(RecognisingSpeech, ADecoderLentOutMakesASecondOneRatherThanAWait) {
    auto firstModule = module();
    auto first = framework->makeAnalyzer(firstModule);
    auto firstInput = AsyncStream<AnalyzerInput>::make();
    // Started and left with its input open, so this analysis keeps its decoder lent while the next
    // one runs.
    await(first->start(firstInput));

    EXPECT_EQ(analyseLive(goForward).text(), "go forward ten meters");
    EXPECT_EQ(framework->decodersMade(), 2u);

    // Fed only after the second analysis has finished, showing that the first analysis still held
    // a working decoder.
    for (auto& buffer : buffersOf(goForward)) firstInput->offer(std::move(buffer));
    firstInput->finish();
    await(first->finalizeAndFinishThroughEndOfInput());
    EXPECT_EQ(collect(*firstModule->results()).text(), "go forward ten meters");
    // Both went back; one is kept.
    EXPECT_EQ(analyseLive(goForward).text(), "go forward ten meters");
    EXPECT_EQ(framework->decodersMade(), 2u);
}

TEST_F(RecognisingSpeech, AFileIsReadOnTheAnalysisThreadAndFinishesTheResults) {
    auto recogniser = module();
    auto analyzer = framework->makeAnalyzer(recogniser);
    auto samples = goForward;
    samples.insert(samples.end(), 16000, 0);
    samples.insert(samples.end(), goForward.begin(), goForward.end());
    await(analyzer->start(std::make_shared<SampleFileReader>(samples), true));
    // The results are complete once the file has been read.
    EXPECT_TRUE(recogniser->results()->isFinished());
    auto collected = collect(*recogniser->results());
    EXPECT_FALSE(collected.error);
    EXPECT_EQ(collected.text(), "go forward ten meters go forward ten meters");
}

TEST_F(RecognisingSpeech, AFileThatFailsToReadFailsTheStartAndTheResults) {
    auto recogniser = module();
    auto analyzer = framework->makeAnalyzer(recogniser);
    // The fourth read throws. The reader's domain and code come back unchanged as the start's
    // failure.
    auto failure = failureOf(analyzer->start(std::make_shared<SampleFileReader>(goForward, 3), true));
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain, "TestAudio");
        EXPECT_EQ(e.code, 7);
    }
    auto collected = collect(*recogniser->results());
    EXPECT_TRUE(collected.error);
    await(analyzer->cancelAndFinishNow());
}

TEST_F(RecognisingSpeech, CancellingAFileAnalysisStopsItsReading) {
    auto recogniser = module();
    auto analyzer = framework->makeAnalyzer(recogniser);
    // Twenty minutes of audio: far more than the test waits for.
    std::vector<std::int16_t> samples;
    // 400 copies of the recording, read through the same file reader.
    for (int i = 0; i < 400; ++i) samples.insert(samples.end(), goForward.begin(), goForward.end());
    // The start runs as its own task, so the test can cancel while the file is still being read.
    auto reading = RunningTask<bool>::start(completing(analyzer->start(std::make_shared<SampleFileReader>(samples), true)));
    // The first result shows that reading is under way before the cancel.
    ASSERT_TRUE(recogniser->results()->take());
    await(analyzer->cancelAndFinishNow());
    auto failure = reading.failure();
    EXPECT_TRUE(failure && platform::isCancellation(failure)) << "the file was not read to its end";
    // A cancellation fails the start but does not end the results with an error.
    EXPECT_FALSE(collect(*recogniser->results()).error);
}

// The analysis's errors end the results with them.
TEST_F(RecognisingSpeech, ErrorsOfTheAnalysisEndTheResults) {
    // Returns the code of a PlatformError, or nullopt when the results ended without an error.
    // Exceptions of any other type propagate out of the lambda.
    auto errorOf = [](const Collected& collected) -> std::optional<long> {
        try {
            if (collected.error) std::rethrow_exception(collected.error);
        } catch (const PlatformError& e) {
            return e.code;
        }
        return std::nullopt;
    };

    // Audio that is not the decoder's format.
    {
        auto recogniser = module();
        auto analyzer = framework->makeAnalyzer(recogniser);
        auto input = AsyncStream<AnalyzerInput>::make();
        await(analyzer->start(input));
        // 48 kHz stereo float32 rather than the decoder's 16 kHz mono, which ends the results with
        // wrongFormat.
        auto buffer = platform::audio::PCMBuffer::make({48000, 2, platform::audio::SampleFormat::float32, true}, 16);
        buffer->setFrameLength(16);
        input->offer(std::move(buffer));
        await(analyzer->finalizeAndFinishThroughEndOfInput());
        EXPECT_EQ(errorOf(collect(*recogniser->results())), speech::recognition_error::wrongFormat);
    }
    // The input's own error.
    {
        auto recogniser = module();
        auto analyzer = framework->makeAnalyzer(recogniser);
        auto input = AsyncStream<AnalyzerInput>::make();
        await(analyzer->start(input));
        // The error the input finishes with becomes the results' error, code 9 here.
        input->finish(std::make_exception_ptr(PlatformError("TestAudio", 9, "The converter failed.")));
        await(analyzer->finalizeAndFinishThroughEndOfInput());
        EXPECT_EQ(errorOf(collect(*recogniser->results())), 9);
    }
    // A locale whose model is not installed: the start fails, and so do the results.
    {
        // Neither model folder holds a model for "de".
        auto recogniser = module("de");
        auto analyzer = framework->makeAnalyzer(recogniser);
        auto failure = failureOf(analyzer->start(AsyncStream<AnalyzerInput>::make()));
        EXPECT_TRUE(failure);
        EXPECT_EQ(errorOf(collect(*recogniser->results())), speech::recognition_error::modelMissing);
    }
    // A second start.
    {
        auto recogniser = module();
        auto analyzer = framework->makeAnalyzer(recogniser);
        await(analyzer->start(AsyncStream<AnalyzerInput>::make()));
        // The first analysis is still running on this analyzer, so the second start is refused.
        // The cancel below then ends the first analysis.
        auto failure = failureOf(analyzer->start(AsyncStream<AnalyzerInput>::make()));
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.code, speech::recognition_error::alreadyStarted);
        }
        await(analyzer->cancelAndFinishNow());
    }
}

}  // namespace
}  // namespace kivo::test

