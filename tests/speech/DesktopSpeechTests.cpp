/*
 * Checks the desktop speech engine's choice of engine, status report, asset install and file
 * transcription against scripted speech and audio models. DesktopSpeechPolicy::choose and
 * DesktopSpeech::assetState are called directly. The fixtures derive from SpeechEngineFixture and
 * replace or script home->speech before each call. They run the engine's awaitable to its end
 * through RunningTask, then read back the result or failure along with counters the models keep,
 * such as reservations, downloads, opens and analyzer cancels.
 */
#include "speech/DesktopSpeechPolicy.h"
#include "tests/speech/SpeechEngineFixture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo::test {
namespace {

using bridge::DesktopSpeechAssetState;
using platform::PlatformError;
using platform::speech::Result;
using State = DesktopSpeechAssetState;
namespace json = platform::json;

// Without the flag, the first state other than unsupported wins. With it, the first installed
// state wins, else the first usable one: {downloading, downloadable} gives 0, and {downloadable,
// installed} gives 1 with the flag and 0 without.
TEST(DesktopSpeechPolicy, ChoosesTheFirstUsableEngineOrWithTheFlagTheFirstInstalledOne) {
    struct Case {
        std::vector<State> states;
        bool preferInstalled;
        std::optional<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {{}, false, std::nullopt},
        {{}, true, std::nullopt},
        {{State::unsupported, State::downloadable}, false, 1},
        {{State::unsupported, State::unsupported}, false, std::nullopt},
        {{State::unsupported, State::unsupported}, true, std::nullopt},
        {{State::downloadable, State::installed}, true, 1},
        {{State::downloadable, State::installed}, false, 0},
        {{State::downloading, State::downloadable}, true, 0},
        {{State::unsupported, State::downloading}, false, 1},
        {{State::installed, State::installed}, true, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(bridge::DesktopSpeechPolicy::choose(cases[i].states, cases[i].preferInstalled), cases[i].expected)
            << "case " << i;
}

TEST(DesktopSpeechPolicy, SystemStatusesMapOntoTheFourStatesAndAnUnknownOneIsUnsupported) {
    // supported maps to downloadable; the value 7, outside the named statuses, falls back to
    // unsupported.
    EXPECT_EQ(bridge::DesktopSpeech::assetState(AssetStatus::unsupported), State::unsupported);
    EXPECT_EQ(bridge::DesktopSpeech::assetState(AssetStatus::supported), State::downloadable);
    EXPECT_EQ(bridge::DesktopSpeech::assetState(AssetStatus::downloading), State::downloading);
    EXPECT_EQ(bridge::DesktopSpeech::assetState(AssetStatus::installed), State::installed);
    EXPECT_EQ(bridge::DesktopSpeech::assetState(static_cast<AssetStatus>(7)), State::unsupported);
}

// Used by the status cases as a status the engine does not name.
constexpr auto unknownStatus = static_cast<AssetStatus>(7);

class DesktopSpeechStatus : public SpeechEngineFixture {
protected:
    // Runs engine->status to its end and returns the object.
    json::object status(const std::string& language) {
        return RunningTask<json::object>::start(engine->status(language)).value();
    }
};

TEST_F(DesktopSpeechStatus, TheDictionaryFollowsTheChosenEngine) {
    // The nine initial entries, in this order, with what each case changes.
    const std::string unavailable =
        R"({"state":"unavailable","engine":"apple-speech","requestedLocale":%TAG%,"resolvedLocale":null,)"
        R"("supportedLocales":[],"bytes":null,"setupOwner":"system","live":false,"recordedAudio":false,)";
    const std::string chosen = R"("bytes":null,"setupOwner":"system","live":true,"recordedAudio":true)";
    struct Case {
        const char* name;
        std::string language;
        bool transcriberAvailable;
        std::optional<AssetStatus> transcriber;
        std::optional<AssetStatus> dictation;
        std::string expected;
    };
    // "en_US" and a lowercase "en-us" both resolve to "en-US". With dictation installed and the
    // transcriber only supported, the dictation engine is chosen. preferredSetupAvailable is then
    // true, but false when the transcriber is unavailable or its status unknown.
    const std::vector<Case> cases = {
        {"empty tag", "", true, AssetStatus::installed, AssetStatus::installed,
         unavailable + R"("reason":"unsupported-language"})"},
        {"no engine knows the language", "xx-XX", true, AssetStatus::installed, AssetStatus::installed,
         unavailable + R"("reason":"unsupported-device-or-language"})"},
        {"both engines unsupported", "en-US", true, AssetStatus::unsupported, AssetStatus::unsupported,
         unavailable + R"("reason":"unsupported-device-or-language"})"},
        {"a status the system may add later", "en-US", true, unknownStatus, std::nullopt,
         unavailable + R"("reason":"unsupported-device-or-language"})"},
        {"installed transcriber", "en_US", true, AssetStatus::installed, AssetStatus::installed,
         R"({"state":"available","engine":"apple-speech-transcriber","requestedLocale":"en_US",)"
         R"("resolvedLocale":"en-US","supportedLocales":["en-US","fr-FR"],)" +
             chosen + "}"},
        {"transcriber downloading", "en-US", true, AssetStatus::downloading, std::nullopt,
         R"({"state":"downloading","engine":"apple-speech-transcriber","requestedLocale":"en-US",)"
         R"("resolvedLocale":"en-US","supportedLocales":["en-US","fr-FR"],)" +
             chosen + "}"},
        {"transcriber downloadable", "en-us", true, AssetStatus::supported, std::nullopt,
         R"({"state":"downloadable","engine":"apple-speech-transcriber","requestedLocale":"en-us",)"
         R"("resolvedLocale":"en-US","supportedLocales":["en-US","fr-FR"],)" +
             chosen + "}"},
        {"installed fallback, preferred downloadable", "en-US", true, AssetStatus::supported, AssetStatus::installed,
         R"({"state":"available","engine":"apple-dictation-transcriber","requestedLocale":"en-US",)"
         R"("resolvedLocale":"en-US","supportedLocales":["en-US"],)" +
             chosen + R"(,"preferredSetupAvailable":true})"},
        {"installed fallback, preferred unavailable", "en-US", false, AssetStatus::supported, AssetStatus::installed,
         R"({"state":"available","engine":"apple-dictation-transcriber","requestedLocale":"en-US",)"
         R"("resolvedLocale":"en-US","supportedLocales":["en-US"],)" +
             chosen + R"(,"preferredSetupAvailable":false})"},
        {"installed fallback, preferred unknown", "en-US", true, unknownStatus, AssetStatus::installed,
         R"({"state":"available","engine":"apple-dictation-transcriber","requestedLocale":"en-US",)"
         R"("resolvedLocale":"en-US","supportedLocales":["en-US"],)" +
             chosen + R"(,"preferredSetupAvailable":false})"},
        {"only the fallback, downloadable", "en-US", true, std::nullopt, AssetStatus::supported,
         R"({"state":"downloadable","engine":"apple-dictation-transcriber","requestedLocale":"en-US",)"
         R"("resolvedLocale":"en-US","supportedLocales":["en-US"],)" +
             chosen + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto next = std::make_shared<SpeechModel>();
        home->speech = next;
        // Availability is set in every case; locales and status only when the case gives that
        // engine a status.
        next->setAvailable(Kind::transcriber, c.transcriberAvailable);
        if (c.transcriber) {
            next->setLocales(Kind::transcriber, {"en_US", "fr_FR"});
            next->setStatus(Kind::transcriber, "en_US", *c.transcriber);
        }
        if (c.dictation) {
            next->setLocales(Kind::dictation, {"en_US"});
            next->setStatus(Kind::dictation, "en_US", *c.dictation);
        }
        std::string expected = c.expected;
        if (auto at = expected.find("%TAG%"); at != std::string::npos)
            expected.replace(at, 5, boost::json::serialize(boost::json::string(c.language)));
        auto actual = status(c.language);
        // Both sides are serialized, so key order is part of the comparison.
        EXPECT_EQ(boost::json::serialize(actual), boost::json::serialize(boost::json::parse(expected)));
    }
}

class DesktopSpeechInstall : public SpeechEngineFixture {
protected:
    // The transcriber starts supported but not installed, so install has something to download.
    DesktopSpeechInstall() {
        speech->setLocales(Kind::transcriber, {"en_US"});
        speech->setStatus(Kind::transcriber, "en_US", AssetStatus::supported);
    }

    // Starts install("en-US"), recording every progress value and whether it came on the main actor.
    RunningTask<json::object> install(bool cancelFirst = false) {
        // The handler captures the Progress record, not this.
        auto progress = this->progress;
        auto report = [progress](std::optional<double> value) {
            std::lock_guard lock(progress->mutex);
            progress->values.push_back(value);
            progress->onMain = progress->onMain && platform::MainActor::isOnMain();
        };
        return RunningTask<json::object>::start(engine->install("en-US", report), cancelFirst);
    }
    std::vector<std::optional<double>> progressValues() {
        // Main-actor work runs first so every queued report is counted.
        drainMain();
        std::lock_guard lock(progress->mutex);
        EXPECT_TRUE(progress->onMain);
        return progress->values;
    }

    struct Progress {
        std::mutex mutex;
        std::vector<std::optional<double>> values;
        bool onMain = true;
    };
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
};

TEST_F(DesktopSpeechInstall, ReportsEveryProgressValueWithoutAFractionWhileThereIsNoTotal) {
    struct Case {
        std::pair<double, std::int64_t> initial;
        std::vector<std::pair<double, std::int64_t>> updates;
        std::vector<std::optional<double>> expected;
    };
    // Each pair is a fraction and a total. A total of 0 or -1 reports no fraction, so {0.25, 0}
    // gives nullopt while {0.75, 1} gives 0.75.
    const std::vector<Case> cases = {
        {{0, 100}, {{0.5, 100}, {0.25, 0}, {1, 100}}, {0.0, 0.5, std::nullopt, 1.0}},
        {{0.3, 0}, {{0.3, -1}, {0.75, 1}}, {std::nullopt, std::nullopt, 0.75}},
    };
    for (const auto& c : cases) {
        // A successful install leaves the transcriber installed, so each case resets it to
        // supported and starts a fresh Progress.
        speech->setStatus(Kind::transcriber, "en_US", AssetStatus::supported);
        speech->setInstallation({SpeechModel::Installation::Outcome::succeed, c.initial, c.updates, nullptr, true});
        progress = std::make_shared<Progress>();
        auto result = install().value();
        EXPECT_EQ(result.at("state"), "available");
        EXPECT_EQ(result.at("engine"), "apple-speech-transcriber");
        EXPECT_EQ(progressValues(), c.expected);
    }
    // One reservation and one download per case.
    EXPECT_EQ(speech->reservations(), 2);
    EXPECT_EQ(speech->downloads(), 2);
}

TEST_F(DesktopSpeechInstall, WorksOnThePreferredEngineEvenWhenAFallbackIsInstalled) {
    // An installed dictation fallback does not stop install from setting up the transcriber, and
    // the result then carries no preferredSetupAvailable key.
    speech->setLocales(Kind::dictation, {"en_US"});
    speech->setStatus(Kind::dictation, "en_US", AssetStatus::installed);
    auto result = install().value();
    EXPECT_EQ(speech->status(Kind::transcriber, "en_US"), AssetStatus::installed);
    EXPECT_EQ(result.at("engine"), "apple-speech-transcriber");
    EXPECT_FALSE(result.contains("preferredSetupAvailable"));
}

TEST_F(DesktopSpeechInstall, AnInstalledEngineDownloadsNothing) {
    speech->setStatus(Kind::transcriber, "en_US", AssetStatus::installed);
    auto result = install().value();
    EXPECT_EQ(result.at("state"), "available");
    // Nothing is reserved or requested, and no progress is reported.
    EXPECT_EQ(speech->reservations(), 0);
    EXPECT_EQ(speech->requests(), 0);
    EXPECT_TRUE(progressValues().empty());
}

TEST_F(DesktopSpeechInstall, FailuresOfTheSystemPassUnchangedAndAnUnfinishedSetupIsReported) {
    auto systemError = std::make_exception_ptr(PlatformError("org.freedesktop.PackageKit", 3, "No network."));
    struct Case {
        const char* name;
        std::function<void(SpeechModel&)> script;
        std::function<::testing::AssertionResult(std::exception_ptr)> expected;
    };
    auto setupRequired = [](std::exception_ptr e) {
        return isFailure(e, "setup_required", "Apple speech setup did not finish. Retry when online.");
    };
    // System errors pass through with their own message. A setup that ends with the module still
    // missing, or without a request, becomes setup_required instead.
    auto passedOn = [](std::exception_ptr e) { return isPlatformError(e, "No network."); };
    const std::vector<Case> cases = {
        {"reservation fails", [&](SpeechModel& m) { m.setReserveError(systemError); }, passedOn},
        {"request fails", [&](SpeechModel& m) { m.setRequestError(systemError); }, passedOn},
        {"download fails",
         [&](SpeechModel& m) {
             m.setInstallation({SpeechModel::Installation::Outcome::fail, {0, 100}, {}, systemError, true});
         },
         passedOn},
        {"installs but the module is not installed after",
         [](SpeechModel& m) {
             m.setInstallation({SpeechModel::Installation::Outcome::succeed, {0, 100}, {}, nullptr, false});
         },
         setupRequired},
        {"no request comes back", [](SpeechModel& m) { m.setNoRequest(true); }, setupRequired},
        {"the language has no engine",
         [](SpeechModel& m) { m.setLocales(Kind::transcriber, {"fr_FR"}); },
         [](std::exception_ptr e) {
             return isFailure(e, "unsupported_language",
                              "Apple on-device speech is unavailable for this language on this Mac.");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto next = std::make_shared<SpeechModel>();
        // speech is reassigned too so the fixture's member follows the new model.
        home->speech = speech = next;
        next->setLocales(Kind::transcriber, {"en_US"});
        next->setStatus(Kind::transcriber, "en_US", AssetStatus::supported);
        c.script(*next);
        EXPECT_TRUE(c.expected(install().failure()));
    }
}

TEST_F(DesktopSpeechInstall, CancellationEndsTheDownloadOrPreventsIt) {
    // stall keeps the download running so the cancel lands mid-download.
    speech->setInstallation({SpeechModel::Installation::Outcome::stall, {0, 100}, {}, nullptr, true});
    auto running = install();
    // Drains the main actor up to 100,000 times until the download has begun.
    for (int i = 0; i < 100000 && speech->downloads() == 0; ++i) drainMain();
    running.cancel();
    EXPECT_TRUE(platform::isCancellation(running.failure()));
    // The cancelled download leaves the transcriber at supported.
    EXPECT_EQ(speech->status(Kind::transcriber, "en_US"), AssetStatus::supported);

    // Cancelled before it begins: nothing is reserved or downloaded.
    EXPECT_TRUE(platform::isCancellation(install(true).failure()));
    // The counts stay at 1 from the first run, so the install cancelled before it began reserved
    // and downloaded nothing.
    EXPECT_EQ(speech->reservations(), 1);
    EXPECT_EQ(speech->downloads(), 1);
}

class DesktopSpeechTranscribe : public SpeechEngineFixture {
protected:
    // Installed, so transcription needs no setup.
    DesktopSpeechTranscribe() {
        speech->setLocales(Kind::transcriber, {"en_US"});
        speech->setStatus(Kind::transcriber, "en_US", AssetStatus::installed);
    }

    RunningTask<std::string> transcribe(const std::string& id, bool cancelFirst = false) {
        // The descriptor is /dev/null; the format, length and error the tests use come from
        // audio->setFile.
        platform::files::Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        return RunningTask<std::string>::start(engine->transcribe(std::move(file), "en-US", id), cancelFirst);
    }
    bool transcribing(const std::string& id) {
        bool running = false;
        // isTranscribing is read on the main actor.
        onMain([&] { running = engine->isTranscribing(id); });
        return running;
    }
    // Waits until the analysis of the transcription `id`, the `n`th made, reads its file.
    void waitUntilAnalyzing(const std::string& id, std::size_t n) {
        auto reading = [&] {
            auto analyzers = speech->analyzers();
            // True when exactly n analyzers exist and the newest has started reading.
            return analyzers.size() == n && analyzers.back()->started();
        };
        for (int i = 0; i < 100000 && !reading(); ++i) drainMain();
        ASSERT_TRUE(reading());
        ASSERT_TRUE(transcribing(id));
    }
};

TEST_F(DesktopSpeechTranscribe, FinalResultsAreJoinedAsTheyComeAndTrimmedOnlyAtTheEnds) {
    SpeechModel::AnalyzerScript script;
    script.atEnd = {{"ignored partial", false, 0, 16000},
                    {" \n Hello", true, 0, 16000},
                    {" there,", true, 16000, 16000},
                    {"\n world\u00A0 \n", true, 32000, 16000},
                    {" trailing partial", false, 48000, 16000}};
    speech->setAnalyzerScript(script);
    // Three seconds of 48 kHz stereo float; the analyzer is expected to receive 16000 × 3 = 48,000
    // frames.
    audio->setFile({{48000, 2, platform::audio::SampleFormat::float32, false}, 48000 * 3, nullptr});
    EXPECT_EQ(transcribe("t1").value(), "Hello there,\n world");
    // The analyzer read the file in its own format.
    auto analyzer = speech->lastAnalyzer();
    EXPECT_EQ(analyzer->inputFrames(), 16000 * 3);
    EXPECT_EQ(analyzer->inputs().front()->format(), *script.format);
    EXPECT_FALSE(transcribing("t1"));
}

TEST_F(DesktopSpeechTranscribe, TheFileMustHoldUpToThirtyMinutesAtAPositiveRateInUpToEightChannels) {
    using platform::audio::AudioFormat;
    using platform::audio::SampleFormat;
    SpeechModel::AnalyzerScript script;
    script.keepInputs = false;
    script.atEnd = {{"accepted", true, 0, 16000}};
    speech->setAnalyzerScript(script);
    struct Case {
        AudioFormat format;
        std::int64_t length;
        bool accepted;
    };
    // 1800 s at the file's rate is accepted and one frame more is not. Eight channels are accepted
    // and nine are not. A rate of 0 is refused whether the length is 0 or 1000.
    const std::vector<Case> cases = {
        {{8000, 1, SampleFormat::int16, true}, 1800 * 8000, true},
        {{8000, 1, SampleFormat::int16, true}, 1800 * 8000 + 1, false},
        {{44100, 2, SampleFormat::float32, false}, 1800LL * 44100, true},
        {{44100, 2, SampleFormat::float32, false}, 1800LL * 44100 + 1, false},
        {{22050, 8, SampleFormat::float32, false}, 22050, true},
        {{22050, 9, SampleFormat::float32, false}, 22050, false},
        {{0, 1, SampleFormat::float32, false}, 0, false},
        {{0, 1, SampleFormat::float32, false}, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format.sampleRate << " Hz, " << c.format.channelCount
                                        << " channels, " << c.length << " frames");
        audio->setFile({c.format, c.length, nullptr});
        auto running = transcribe("t1");
        if (c.accepted) {
            EXPECT_EQ(running.value(), "accepted");
        } else {
            EXPECT_TRUE(isFailure(running.failure(), "unsupported_audio",
                                  "Choose a recording up to 30 minutes with a supported audio format."));
            // The analyzer already exists when the file is refused: it is cancelled once and never
            // started.
            EXPECT_EQ(speech->lastAnalyzer()->cancels(), 1);
            EXPECT_FALSE(speech->lastAnalyzer()->started());
        }
        EXPECT_FALSE(transcribing("t1"));
    }
}

TEST_F(DesktopSpeechTranscribe, AnEngineNotInstalledFailsBeforeTheFileIsOpened) {
    // Neither engine is installed, the transcriber supported and dictation downloading, so
    // setup_required comes before any open or analyzer.
    speech->setStatus(Kind::transcriber, "en_US", AssetStatus::supported);
    speech->setLocales(Kind::dictation, {"en_US"});
    speech->setStatus(Kind::dictation, "en_US", AssetStatus::downloading);
    EXPECT_TRUE(isFailure(transcribe("t1").failure(), "setup_required",
                          "Set up Apple speech for this language in Settings. The recording is retained."));
    EXPECT_EQ(audio->opens(), 0);
    EXPECT_EQ(speech->lastAnalyzer(), nullptr);
}

TEST_F(DesktopSpeechTranscribe, ErrorsOfTheFileAndTheAnalysisPassUnchangedAndLeaveNoEntry) {
    audio->setFile({{16000, 1, platform::audio::SampleFormat::int16, true},
                    16000,
                    std::make_exception_ptr(PlatformError("KivoAudio", 2, "The file is not audio."))});
    // The file error passes unchanged, and the analyzer made for it is cancelled once.
    EXPECT_TRUE(isPlatformError(transcribe("t1").failure(), "The file is not audio."));
    EXPECT_EQ(speech->lastAnalyzer()->cancels(), 1);
    EXPECT_FALSE(transcribing("t1"));

    audio->setFile({{16000, 1, platform::audio::SampleFormat::int16, true}, 16000, nullptr});
    SpeechModel::AnalyzerScript script;
    script.startError = std::make_exception_ptr(PlatformError("KivoSpeech", 3, "The analysis failed."));
    speech->setAnalyzerScript(script);
    EXPECT_TRUE(isPlatformError(transcribe("t2").failure(), "The analysis failed."));
    EXPECT_FALSE(transcribing("t2"));

    script = {};
    script.atEnd = {{"partial text", true, 0, 16000}};
    // The final result given before the end error does not survive: the transcription fails
    // instead of returning "partial text".
    script.endError = std::make_exception_ptr(PlatformError("KivoSpeech", 4, "The results broke off."));
    speech->setAnalyzerScript(script);
    EXPECT_TRUE(isPlatformError(transcribe("t3").failure(), "The results broke off."));
    EXPECT_FALSE(transcribing("t3"));
}

TEST_F(DesktopSpeechTranscribe, CancellingStopsTheAnalysisWhichEndsWithTheTextSoFar) {
    SpeechModel::AnalyzerScript script;
    // stallFile keeps the analysis reading the file until it is cancelled.
    script.stallFile = true;
    speech->setAnalyzerScript(script);

    // By the request's own cancellation.
    auto byTask = transcribe("t1");
    waitUntilAnalyzing("t1", 1);
    speech->lastAnalyzer()->give({"said so far", true, 0, 16000});
    byTask.cancel();
    // Cancelling the task still returns the final text given so far rather than a cancellation
    // failure.
    EXPECT_EQ(byTask.value(), "said so far");
    EXPECT_GE(speech->lastAnalyzer()->cancels(), 1);
    EXPECT_FALSE(transcribing("t1"));

    // By cancelTranscription, which does nothing for another id.
    auto byId = transcribe("t2");
    waitUntilAnalyzing("t2", 2);
    RunningTask<int>::start([](std::shared_ptr<bridge::DesktopSpeech> engine) -> platform::Awaitable<int> {
        co_await engine->cancelTranscription("other");
        co_return 0;
    }(engine)).value();
    // Cancelling another id leaves the running analysis uncancelled.
    EXPECT_EQ(speech->lastAnalyzer()->cancels(), 0);
    RunningTask<int>::start([](std::shared_ptr<bridge::DesktopSpeech> engine) -> platform::Awaitable<int> {
        co_await engine->cancelTranscription("t2");
        co_return 0;
    }(engine)).value();
    // No result was given, so the text so far is empty.
    EXPECT_EQ(byId.value(), "");
    EXPECT_EQ(speech->lastAnalyzer()->cancels(), 1);
    EXPECT_FALSE(transcribing("t2"));

    // Cancelled before the analysis was set up: nothing is opened and no entry is made.
    EXPECT_TRUE(platform::isCancellation(transcribe("t3", true).failure()));
    // Two opens come from t1 and t2; t3, cancelled before it began, opened nothing.
    EXPECT_EQ(audio->opens(), 2);
    EXPECT_FALSE(transcribing("t3"));
}

}  // namespace
}  // namespace kivo::test
