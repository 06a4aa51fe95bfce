// The live speech path, measured two ways, each beside its goal:
//  (a) its own cost: 30 minutes of 48 kHz stereo float audio fed through the tap, the conversion,
//      the WAV file and a recogniser that discards, beside sox converting the same audio to a
//      16 kHz mono WAV in the same run; no buffer may be dropped.
//  (b) accuracy and speed on real speech: the recordings with transcripts that PocketSphinx ships
//      for its tests, made 48 kHz stereo and fed through the live path to PocketSphinx, beside
//      PocketSphinx decoding the same audio converted back to 16 kHz by sox, streamed as its own
//      command-line decoder streams a file (a live recogniser cannot normalise a whole utterance
//      before decoding it, so a whole-utterance decode is not the like for like), with a decoder
//      just loaded for each recording, as each live analysis starts from the loaded state.
// The feeder waits for room, as a microphone never does: the tap drops buffers by design.
//  (c) the first speech.status of a new host (a process of its own, this program run again) with
//      Debian's model already proven by an earlier host: answered from the kept verdict, without
//      a check of its own.

#include "TauriNativeBridge/DesktopPlatform.h"
#include "bench/BenchSupport.h"
#include "platform/audio/AudioModel.h"
#include "platform/core/AsyncStream.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/speech/DesktopSpeechFramework.h"
#include "platform/speech/ModelCatalogue.h"
#include "platform/speech/PocketSphinxConfig.h"
#include "platform/speech/SpeechModel.h"
#include "speech/DesktopSpeechService.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace audio = kivo::platform::audio;
namespace sp = kivo::platform::speech;
using kivo::bridge::DesktopRecordingLocation;
using kivo::bridge::DesktopSpeechCapture;
using kivo::platform::Awaitable;
using kivo::platform::MainActor;
using Clock = std::chrono::steady_clock;

constexpr double kCostRatioGoal = 1.5;       // the live path's time over sox's, at most
constexpr double kSpeedRatioGoal = 1.1;      // the live path's time over PocketSphinx's, at most
constexpr double kExtraErrorsPer100 = 1.0;   // word errors beyond PocketSphinx's, per 100 words
constexpr double kFirstStatusGoal = 0.1;     // seconds to the first status of a new host, at most
constexpr std::uint32_t kTapFrames = 4096;
constexpr double kLongSeconds = 30 * 60;
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";
const audio::AudioFormat kMicrophone{48000, 2, audio::SampleFormat::float32, true};

fs::path home;

template <class T>
T onMain(std::function<Awaitable<T>()> make) {
    std::promise<T> promise;
    boost::asio::co_spawn(MainActor::executor(), make(), [&promise](std::exception_ptr error, T value) {
        if (error) promise.set_exception(error);
        else promise.set_value(std::move(value));
    });
    return promise.get_future().get();
}

void onMainVoid(std::function<Awaitable<void>()> make) {
    std::promise<void> promise;
    boost::asio::co_spawn(MainActor::executor(), make(), [&promise](std::exception_ptr error) {
        if (error) promise.set_exception(error);
        else promise.set_value();
    });
    promise.get_future().get();
}

// One live session on the platform in force: `feed` is called on a thread of its own with a
// function that hands one buffer to the tap; the session's text comes back once fed.
struct LiveOutcome {
    std::string text;
    double seconds = 0;
    bool failed = false;
};

LiveOutcome runLive(audio::AudioModel& microphone, const std::function<void(const std::function<void(const audio::PCMBuffer&)>&)>& feed) {
    auto folder = std::make_shared<kivo::platform::files::Fd>();
    if (kivo::platform::folders::openFolder(home / "recordings", true, *folder) != 0) std::abort();
    auto speech = kivo::bridge::makeDesktopSpeech();
    auto capture = onMain<std::shared_ptr<DesktopSpeechCapture>>([&]() {
        return speech->start("en-US", DesktopRecordingLocation{folder, "bench.wav"}, [](std::string) {});
    });
    std::atomic<bool> failed = false;
    onMainVoid([&]() -> Awaitable<void> {
        capture->watchFailure([&failed](std::exception_ptr) { failed = true; });
        co_return;
    });
    LiveOutcome outcome;
    auto start = Clock::now();
    std::thread feeder([&] {
        feed([&](const audio::PCMBuffer& buffer) {
            if (!microphone.feed(buffer)) std::abort();
        });
    });
    feeder.join();
    try {
        outcome.text = onMain<std::string>([&]() { return capture->finish(); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "live session failed: %s\n", error.what());
        outcome.failed = true;
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.failed = outcome.failed || failed;
    fs::remove(home / "recordings" / "bench.wav");
    return outcome;
}

// ---- (a) the pipeline's own cost ----

// A tone with a slow sweep and a little noise: enough to keep every stage honest.
void synthesize(audio::PCMBuffer& buffer, std::int64_t firstFrame) {
    auto* samples = reinterpret_cast<float*>(buffer.plane(0).data());
    std::uint32_t seed = static_cast<std::uint32_t>(firstFrame);
    for (std::uint32_t i = 0; i < kTapFrames; ++i) {
        double t = double(firstFrame + i) / 48000;
        seed = seed * 1664525u + 1013904223u;
        float noise = float(seed >> 8) / float(1u << 24) - 0.5f;
        float value = float(0.3 * std::sin(2 * M_PI * (220 + 20 * std::sin(t)) * t)) + 0.01f * noise;
        samples[2 * i] = value;
        samples[2 * i + 1] = -value;
    }
    buffer.setFrameLength(kTapFrames);
}

const std::int64_t kLongBuffers = std::int64_t(kLongSeconds * 48000) / kTapFrames;
double soxSeconds = 0, pipelineSeconds = 0;
std::int64_t pipelineFramesWritten = 0;
bool pipelineFailed = false;

void BM_SoxConvert(benchmark::State& state) {
    auto out = home / "sox.wav";
    auto buffer = audio::PCMBuffer::make(kMicrophone, kTapFrames);
    for (auto _ : state) {
        auto start = Clock::now();
        auto command = "sox -t f32 -r 48000 -c 2 - -r 16000 -c 1 -b 16 '" + out.string() + "'";
        FILE* sox = ::popen(command.c_str(), "w");
        if (!sox) std::abort();
        for (std::int64_t n = 0; n < kLongBuffers; ++n) {
            synthesize(*buffer, n * kTapFrames);
            if (std::fwrite(buffer->plane(0).data(), 1, buffer->byteLength(), sox) != buffer->byteLength()) std::abort();
        }
        if (::pclose(sox) != 0) std::abort();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (soxSeconds == 0 || seconds < soxSeconds) soxSeconds = seconds;
        fs::remove(out);
    }
}

void BM_LivePipeline(benchmark::State& state) {
    for (auto _ : state) {
        kivo::platform::ScopedPlatform scoped;
        auto microphone = std::make_shared<audio::AudioModel>();
        microphone->setInputFormat(kMicrophone);
        auto recogniser = std::make_shared<sp::SpeechModel>();
        recogniser->setLocales(sp::SpeechModel::Kind::transcriber, {"en_US"});
        recogniser->setStatus(sp::SpeechModel::Kind::transcriber, "en_US", sp::AssetStatus::installed);
        sp::SpeechModel::AnalyzerScript discard;
        discard.keepInputs = false;
        recogniser->setAnalyzerScript(discard);
        scoped->audio = microphone;
        scoped->speech = recogniser;

        auto outcome = runLive(*microphone, [&](const auto& give) {
            // Made when the session started.
            auto analyzer = recogniser->lastAnalyzer();
            auto buffer = audio::PCMBuffer::make(kMicrophone, kTapFrames);
            for (std::int64_t n = 0; n < kLongBuffers; ++n) {
                synthesize(*buffer, n * kTapFrames);
                give(*buffer);
                // Room for the next buffer in both bounded streams: at most 16 buffers between the
                // tap and the file, and 16 between the conversion and the recogniser, which takes
                // them on a thread of its own that a busy machine may leave behind.
                std::int64_t behind = std::max<std::int64_t>(0, n + 1 - 16);
                if (!microphone->waitForFramesWritten(behind * kTapFrames / 3) ||
                    !analyzer->waitForInputs(static_cast<std::size_t>(behind)))
                    std::abort();
            }
        });
        pipelineFramesWritten = microphone->framesWritten();
        state.SetIterationTime(outcome.seconds);
        pipelineFailed = pipelineFailed || outcome.failed;
        if (pipelineSeconds == 0 || outcome.seconds < pipelineSeconds) pipelineSeconds = outcome.seconds;
    }
}

// ---- (b) accuracy and speed on real speech ----

struct Recording {
    std::string name;
    fs::path file;       // 16 kHz mono: raw s16le or WAV
    std::string words;   // the transcript
};

std::vector<Recording> recordings() {
    std::vector<Recording> list{{"goforward", kTestData / "goforward.raw", "go forward ten meters"}};
    std::ifstream transcription(kTestData / "librivox" / "transcription");
    std::regex line(R"(<s>\s*(.*?)\s*</s>\s*\((.*)\))");
    for (std::string text; std::getline(transcription, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line))
            list.push_back({match[2], kTestData / "librivox" / (match[2].str() + ".wav"), match[1]});
    }
    return list;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) std::abort();
    char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    if (::pclose(pipe) != 0) std::abort();
    return out;
}

std::string soxInput(const fs::path& file) {
    return file.extension() == ".raw" ? "-t s16 -r 16000 -c 1 '" + file.string() + "'" : "'" + file.string() + "'";
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> list;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        for (auto& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
        list.push_back(word);
    }
    return list;
}

// Word-level edit distance.
std::size_t wordErrors(const std::string& reference, const std::string& hypothesis) {
    auto ref = words(reference), hyp = words(hypothesis);
    std::vector<std::size_t> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[hyp.size()];
}

struct Tally {
    std::size_t words = 0, errors = 0;
    double seconds = 0;
};
Tally baselineTally, liveTally;
bool liveFailed = false;

// PocketSphinx on its own, with the model the live path loads, decoding a recording as its own
// command-line decoder does: blocks of 2048 samples, an utterance ended at each silence.
std::string decodeAsPocketSphinxDoes(ps_decoder_t* decoder, const std::string& samples) {
    const auto* audio = reinterpret_cast<const int16*>(samples.data());
    const std::size_t count = samples.size() / 2;
    std::string text;
    auto take = [&] {
        const char* hypothesis = ps_get_hyp(decoder, nullptr);
        if (hypothesis && *hypothesis) {
            if (!text.empty()) text += ' ';
            text += hypothesis;
        }
    };
    bool inUtterance = false;
    ps_start_utt(decoder);
    for (std::size_t at = 0; at < count; at += 2048) {
        ps_process_raw(decoder, audio + at, std::min<std::size_t>(2048, count - at), FALSE, FALSE);
        bool inSpeech = ps_get_in_speech(decoder) != 0;
        if (inSpeech && !inUtterance) inUtterance = true;
        if (!inSpeech && inUtterance) {
            ps_end_utt(decoder);
            take();
            ps_start_utt(decoder);
            inUtterance = false;
        }
    }
    ps_end_utt(decoder);
    if (inUtterance) take();
    return text;
}

// PocketSphinx with the model the live path loads, configured as the live path configures it. The
// live path starts every analysis from the decoder's state as loaded, so each recording here gets
// a decoder just loaded; the loading is not timed, as the live path's pooled decoder is loaded once.
class Baseline {
public:
    Baseline() {
        err_set_logfp(nullptr);
        files_ = sp::findModelFiles("/usr/share/pocketsphinx/model/en-us");
        if (!files_) std::abort();
    }
    // The text of 16 kHz mono samples, and the seconds the decoding took.
    std::string decode(const std::string& samples, double& seconds) {
        cmd_ln_t* config = sp::pocketSphinxConfig(files_->acousticModel.c_str(), files_->languageModel.c_str(),
                                                  files_->dictionary.c_str());
        ps_decoder_t* decoder = config ? ps_init(config) : nullptr;
        if (config) cmd_ln_free_r(config);
        if (!decoder) std::abort();
        auto start = Clock::now();
        auto text = decodeAsPocketSphinxDoes(decoder, samples);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ps_free(decoder);
        return text;
    }

private:
    std::optional<sp::ModelFiles> files_;
};

// The machine's recogniser behind a relay that hands it input only while it has room, and counts
// the frames it has taken: the feeder paces itself by that count.
std::atomic<std::int64_t> framesTaken = 0;

class PacedAnalyzer final : public sp::Analyzer {
public:
    explicit PacedAnalyzer(std::shared_ptr<sp::Analyzer> inner) : inner_(std::move(inner)) {}
    ~PacedAnalyzer() override {
        if (relay_.joinable()) relay_.join();
    }
    std::optional<audio::AudioFormat> bestAvailableAudioFormat() override { return inner_->bestAvailableAudioFormat(); }
    Awaitable<void> start(std::shared_ptr<kivo::platform::AsyncStream<sp::AnalyzerInput>> input) override {
        input_ = input;
        auto relayed = kivo::platform::AsyncStream<sp::AnalyzerInput>::make(32);
        relay_ = std::thread([input, relayed] {
            while (auto item = input->take()) {
                while (relayed->count() >= 4 && !relayed->isFinished()) std::this_thread::sleep_for(std::chrono::microseconds(100));
                framesTaken += (*item)->frameLength();
                relayed->offer(std::move(*item));
            }
            relayed->finish();
        });
        co_await inner_->start(relayed);
    }
    Awaitable<void> start(std::shared_ptr<audio::AudioFileReader> file, bool finishAfterFile) override {
        co_await inner_->start(std::move(file), finishAfterFile);
    }
    Awaitable<void> finalizeAndFinishThroughEndOfInput() override { co_await inner_->finalizeAndFinishThroughEndOfInput(); }
    Awaitable<void> cancelAndFinishNow() override {
        if (input_) input_->terminate();
        co_await inner_->cancelAndFinishNow();
    }

private:
    std::shared_ptr<sp::Analyzer> inner_;
    std::shared_ptr<kivo::platform::AsyncStream<sp::AnalyzerInput>> input_;
    std::thread relay_;
};

class PacedFramework final : public sp::SpeechFramework {
public:
    explicit PacedFramework(std::shared_ptr<sp::SpeechFramework> inner) : inner_(std::move(inner)) {}
    sp::Recognizer& transcriber() override { return inner_->transcriber(); }
    sp::Recognizer& dictation() override { return inner_->dictation(); }
    sp::AssetInventory& assets() override { return inner_->assets(); }
    std::shared_ptr<sp::Analyzer> makeAnalyzer(std::shared_ptr<sp::Module> module) override {
        return std::make_shared<PacedAnalyzer>(inner_->makeAnalyzer(std::move(module)));
    }

private:
    std::shared_ptr<sp::SpeechFramework> inner_;
};

// Each recording goes through PocketSphinx and then through the live path, one after the other,
// so that both meet the machine in the same state: a virtual machine's speed drifts.
void BM_LiveSpeechBesidePocketSphinx(benchmark::State& state) {
    Baseline baseline;
    kivo::platform::ScopedPlatform scoped;
    auto microphone = std::make_shared<audio::AudioModel>();
    microphone->setInputFormat(kMicrophone);
    scoped->audio = microphone;
    scoped->speech = std::make_shared<PacedFramework>(sp::makeDesktopSpeechFramework(sp::DesktopSpeechOptions{}));
    auto list = recordings();
    std::vector<std::string> audio48, audio16;
    for (auto& recording : list) {
        audio48.push_back(run("sox " + soxInput(recording.file) + " -t f32 -r 48000 -c 2 -"));
        audio16.push_back(run("sox " + soxInput(recording.file) +
                              " -t f32 -r 48000 -c 2 - | sox -t f32 -r 48000 -c 2 - -t s16 -r 16000 -c 1 -"));
    }

    auto once = [&](std::size_t k, std::string& text) {
        const auto& samples = audio48[k];
        framesTaken = 0;
        auto outcome = runLive(*microphone, [&](const auto& give) {
            auto buffer = audio::PCMBuffer::make(kMicrophone, kTapFrames);
            const std::size_t frameBytes = kMicrophone.bytesPerFramePerPlane();
            const std::size_t frames = samples.size() / frameBytes;
            for (std::size_t at = 0; at < frames; at += kTapFrames) {
                auto count = std::min<std::size_t>(kTapFrames, frames - at);
                std::memcpy(buffer->plane(0).data(), samples.data() + at * frameBytes, count * frameBytes);
                buffer->setFrameLength(static_cast<std::uint32_t>(count));
                give(*buffer);
                // The recogniser takes its input in its own time: stay a few buffers ahead of it.
                std::int64_t ahead = std::int64_t(at + count) / 3 - framesTaken;
                while (ahead > 8 * kTapFrames / 3) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    ahead = std::int64_t(at + count) / 3 - framesTaken;
                }
            }
        });
        text = outcome.text;
        liveFailed = liveFailed || outcome.failed;
        return outcome.seconds;
    };
    std::string warm;
    once(0, warm);  // the decoder is loaded on first use
    for (auto _ : state) {
        Tally live, base;
        for (std::size_t k = 0; k < list.size(); ++k) {
            double seconds = 0;
            auto hypothesis = baseline.decode(audio16[k], seconds);
            base.seconds += seconds;
            base.words += words(list[k].words).size();
            base.errors += wordErrors(list[k].words, hypothesis);
            std::string text;
            live.seconds += once(k, text);
            live.words += words(list[k].words).size();
            live.errors += wordErrors(list[k].words, text);
        }
        state.SetIterationTime(live.seconds);
        // Summed over the run: errors of one pass each, seconds of all.
        liveTally.words = live.words;
        liveTally.errors = live.errors;
        liveTally.seconds += live.seconds;
        baselineTally.words = base.words;
        baselineTally.errors = base.errors;
        baselineTally.seconds += base.seconds;
    }
}

// ---- (c) the first status of a new host ----

constexpr const char* kFirstStatusFlag = "--first-status";

// In the new host: the first status request's seconds and whether it found the model available.
int firstStatusInThisProcess() {
    auto start = Clock::now();
    auto reply = kivo::bench::requestAndWait(R"({"id":"s","method":"speech.status","args":{"lang":"en-US"}})");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.6f %d\n", seconds, reply.find("\"state\":\"available\"") != std::string::npos);
    std::fflush(stdout);
    std::_Exit(0);
}

// Runs a new host: its first status's seconds, or -1 when it failed or found no model.
double firstStatusOfANewHost() {
    auto self = fs::read_symlink("/proc/self/exe");
    FILE* host = ::popen(("'" + self.string() + "' " + kFirstStatusFlag).c_str(), "r");
    if (!host) return -1;
    double seconds = -1;
    int available = 0;
    if (std::fscanf(host, "%lf %d", &seconds, &available) != 2) seconds = -1;
    if (::pclose(host) != 0 || !available) return -1;
    return seconds;
}

double provingSeconds = -1, firstStatusWorst = 0;
bool firstStatusRan = false, firstStatusFailed = false;

void BM_FirstStatusOfANewHost(benchmark::State& state) {
    // The first host proves the model.
    provingSeconds = firstStatusOfANewHost();
    firstStatusRan = true;
    for (auto _ : state) {
        double seconds = firstStatusOfANewHost();
        firstStatusFailed = firstStatusFailed || seconds < 0;
        firstStatusWorst = std::max(firstStatusWorst, seconds);
        state.SetIterationTime(std::max(seconds, 0.0));
    }
}

BENCHMARK(BM_SoxConvert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_LivePipeline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_LiveSpeechBesidePocketSphinx)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_FirstStatusOfANewHost)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void printGoals() {
    std::printf("\nGoals\n");
    if (soxSeconds > 0 && pipelineSeconds > 0) {
        double ratio = pipelineSeconds / soxSeconds;
        std::int64_t expected = kLongBuffers * kTapFrames / 3;
        std::printf("  (a) 30 min of 48 kHz stereo through tap, conversion, WAV: %.2f s, sox %.2f s: %.2fx (goal <= %.1fx) %s\n",
                    pipelineSeconds, soxSeconds, ratio, kCostRatioGoal, ratio <= kCostRatioGoal ? "met" : "MISSED");
        std::printf("      frames in the WAV: %lld of %lld; session %s (goal: no buffer dropped) %s\n",
                    static_cast<long long>(pipelineFramesWritten), static_cast<long long>(expected),
                    pipelineFailed ? "failed" : "ended normally",
                    !pipelineFailed && std::llabs(pipelineFramesWritten - expected) < 64 ? "met" : "MISSED");
    }
    if (baselineTally.words > 0 && liveTally.words > 0) {
        double allowed = baselineTally.errors + kExtraErrorsPer100 * baselineTally.words / 100.0;
        double ratio = liveTally.seconds / baselineTally.seconds;
        std::printf("  (b) word errors: live %zu, PocketSphinx %zu, of %zu words (goal <= %.1f) %s\n", liveTally.errors,
                    baselineTally.errors, baselineTally.words, allowed,
                    !liveFailed && liveTally.errors <= allowed ? "met" : "MISSED");
        std::printf("      time over 5 passes: live %.3f s, PocketSphinx %.3f s: %.2fx (goal <= %.1fx) %s\n", liveTally.seconds,
                    baselineTally.seconds, ratio, kSpeedRatioGoal, ratio <= kSpeedRatioGoal ? "met" : "MISSED");
    }
    if (firstStatusRan) {
        std::printf("  (c) first speech.status of a new host, model proven by an earlier one: at most %.1f ms over 5 hosts "
                    "(the proving host: %.1f ms) (goal <= %.0f ms) %s\n",
                    firstStatusWorst * 1000, provingSeconds * 1000, kFirstStatusGoal * 1000,
                    !firstStatusFailed && provingSeconds >= 0 && firstStatusWorst <= kFirstStatusGoal ? "met" : "MISSED");
    }
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    // A new host of (c), in the home of the run that started it.
    if (argc == 2 && std::string(argv[1]) == kFirstStatusFlag) return firstStatusInThisProcess();
    home = kivo::bench::privateHome("kivo-speech-bench");
    int status = kivo::bench::runBenchmarks(argc, argv, printGoals);
    fs::remove_all(home);
    return status;
}
