/*
 * Answers the host's speech requests on the main actor: readiness status, asset installation,
 * starting a live session and transcribing a recorded file, plus cancelling that transcription by
 * id. Status, install, start and file transcription all begin with configuration, which builds one
 * candidate per recogniser that supports the language and lets DesktopSpeechPolicy::choose pick
 * among their asset states. File transcription starts a result collector first, then opens and
 * measures the file in the background, then runs the analyzer over a length-limited reader.
 * Background steps run as shielded tasks, so a cancellation stops the analyzer instead of
 * abandoning it. While a transcription runs, cancelFile_ holds the stop action for its id.
 */
#include "speech/DesktopSpeech.h"

#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/Text.h"
#include "speech/DesktopLiveSpeech.h"
#include "speech/DesktopSpeechPolicy.h"

#include <deque>
#include <mutex>

namespace kivo::bridge {

using platform::runToEnd;
using platform::SpawnedTask;

using platform::MainActor;
using platform::speech::AssetStatus;
using platform::speech::Module;

namespace {

std::shared_ptr<platform::speech::SpeechFramework> speechFramework() {
    platform::speech::framework();
    return platform::Platform::current().speech;
}

std::shared_ptr<platform::audio::AudioSystem> audioSystem() {
    platform::audio::system();
    return platform::Platform::current().audio;
}

// Turns platform identifiers into the host's form, e.g. "en_US" becomes "en-US"; status uses it
// for resolvedLocale and supportedLocales.
std::string hyphenated(std::string identifier) {
    for (auto& c : identifier)
        if (c == '_') c = '-';
    return identifier;
}

// A coroutine of its own, so it can be stored in cancelFile_, spawned as a task or awaited
// directly.
Awaitable<void> stopAnalysis(std::shared_ptr<platform::speech::Analyzer> analyzer) {
    co_await analyzer->cancelAndFinishNow();
}

// The final results of a file analysis joined as they come, trimmed at the ends only.
Awaitable<std::string> collect(std::shared_ptr<Module> module) {
    auto results = module->results();
    std::string text;
    for (;;) {
        auto result = co_await results->next();
        // An empty result ends the stream and the loop.
        if (!result) break;
        // A cancelled collector throws here on the next result instead of going on collecting.
        co_await platform::throwIfCancelled();
        // Volatile results are skipped; finals "Hello" and " world " join to "Hello world" after
        // trimming.
        if (result->isFinal) text += result->text;
    }
    co_return std::string(platform::text::trimmed(text));
}

Awaitable<std::shared_ptr<platform::audio::AudioFileReader>> openFile(std::shared_ptr<platform::audio::AudioSystem> audio,
                                                                      platform::files::Fd file) {
    auto system = audio;
    // The descriptor moves into shared storage so the work captures a pointer; it is moved out
    // only once, when the work runs.
    auto fd = std::make_shared<platform::files::Fd>(std::move(file));
    // Opening measures the audio, which may mean decoding all of it.
    auto work = [system, fd]() -> std::shared_ptr<platform::audio::AudioFileReader> {
        return system->openForReading(std::move(*fd));
    };
    co_return co_await platform::inBackground(std::move(work));
}

// `work` as a task of its own, which the caller's cancellation does not stop; `onCancel` runs
// instead.
template <class T>
Awaitable<T> shielded(Awaitable<T> work, const std::function<void()>& onCancel) {
    auto task = SpawnedTask<T>::spawn(MainActor::executor(), std::move(work));
    std::function<void()> handler = onCancel;
    // value takes its own handler, so the shared onCancel is copied for each shielded step.
    co_return co_await task->value(std::move(handler));
}

// Hands progress values to the main actor, one task each, in the order they were observed: a task
// posted from the main actor itself may otherwise run after one posted later from another thread,
// and a stale value would reach the host last.
struct ProgressRelay : std::enable_shared_from_this<ProgressRelay> {
    std::function<void(std::optional<double>)> report;
    std::mutex mutex;
    std::deque<std::optional<double>> values;

    void push(std::optional<double> value) {
        {
            std::lock_guard lock(mutex);
            // Each value is queued before its task is posted, so every task finds at least one
            // value. A task always delivers the oldest value, so values reach report in push order
            // even when the tasks run out of order.
            values.push_back(value);
        }
        MainActor::post([self = shared_from_this()] {
            std::optional<double> next;
            {
                std::lock_guard lock(self->mutex);
                next = self->values.front();
                self->values.pop_front();
            }
            // With no report set, values are still dequeued and then dropped.
            if (self->report) self->report(next);
        });
    }
};

// 1800 s is the 30 minutes named in unsupportedAudio's message.
constexpr double kLongestFileSeconds = 1800;

NativeFailure unsupportedAudio() {
    return NativeFailure("unsupported_audio", "Choose a recording up to 30 minutes with a supported audio format.");
}

// More than 1800 s at the file's own rate, counted in whole frames.
bool tooLong(std::int64_t frames, double sampleRate) {
    // At 48000 Hz the limit is 86,400,000 frames: 86,400,001 is too long, 86,400,000 is not.
    return static_cast<double>(frames) > kLongestFileSeconds * sampleRate;
}

// Whether the file holds more than 1800 s, whatever it declares. Decoding alone runs far faster
// than the recogniser: a file that declares less than it holds is refused before the analysis
// rather than after half an hour of it.
Awaitable<bool> holdsTooMuch(std::shared_ptr<platform::audio::AudioFileReader> reader) {
    // The rate is read once here, and the same bound in frames goes to countFrames and to tooLong.
    const double rate = reader->processingFormat().sampleRate;
    auto work = [reader, rate] {
        return tooLong(reader->countFrames(static_cast<std::int64_t>(kLongestFileSeconds * rate)), rate);
    };
    co_return co_await platform::inBackground(std::move(work));
}

// The file as the analysis reads it: the reading fails once the audio decoded passes the limit,
// should the file have grown since it was counted.
class LimitedFile final : public platform::audio::AudioFileReader {
public:
    explicit LimitedFile(std::shared_ptr<platform::audio::AudioFileReader> file) : file_(std::move(file)) {}
    platform::audio::AudioFormat processingFormat() const override { return file_->processingFormat(); }
    std::int64_t length() const override { return file_->length(); }
    std::int64_t framesDecoded() const override { return file_->framesDecoded(); }
    std::int64_t countFrames(std::int64_t limit) override { return file_->countFrames(limit); }
    std::unique_ptr<platform::audio::PCMBuffer> read(const platform::audio::AudioFormat& format,
                                                     std::uint32_t maxFrames) override {
        auto buffer = file_->read(format, maxFrames);
        // The check follows each read, so the read that crosses the limit throws and its buffer is
        // discarded.
        if (tooLong(file_->framesDecoded(), file_->processingFormat().sampleRate)) throw unsupportedAudio();
        return buffer;
    }

private:
    std::shared_ptr<platform::audio::AudioFileReader> file_;
};

NativeFailure unsupportedLanguage() {
    return NativeFailure("unsupported_language", "Apple on-device speech is unavailable for this language on this Mac.");
}

}  // namespace

// Every status not listed, including unknown ones, counts as unsupported.
DesktopSpeechAssetState DesktopSpeech::assetState(AssetStatus status) {
    switch (status) {
    case AssetStatus::supported: return DesktopSpeechAssetState::downloadable;
    case AssetStatus::downloading: return DesktopSpeechAssetState::downloading;
    case AssetStatus::installed: return DesktopSpeechAssetState::installed;
    default: return DesktopSpeechAssetState::unsupported;
    }
}

Awaitable<std::optional<DesktopSpeech::Configuration>> DesktopSpeech::configuration(std::string language,
                                                                                    bool preferInstalled) {
    MainActor::assertOnMain();
    auto framework = speechFramework();
    const platform::speech::Locale requested{language};
    // Pairs a recogniser with the preset its module is made with and the engine label reported to
    // the host.
    struct Kind {
        platform::speech::Recognizer* recognizer;
        platform::speech::Preset preset;
        const char* engine;
    };
    std::vector<Kind> kinds;
    // The dictation module has no availability of its own to ask.
    if (framework->transcriber().isAvailable())
        kinds.push_back({&framework->transcriber(), platform::speech::Preset::progressiveTranscription, kTranscriberEngine});
    kinds.push_back({&framework->dictation(), platform::speech::Preset::progressiveLongDictation, kDictationEngine});

    std::vector<Configuration> candidates;
    std::vector<DesktopSpeechAssetState> states;
    for (const auto& kind : kinds) {
        auto locale = kind.recognizer->supportedLocale(requested);
        // A recogniser without the locale adds neither a candidate nor a state, so the index from
        // choose always refers to the same entry in both vectors.
        if (!locale) continue;
        Configuration candidate;
        candidate.module = kind.recognizer->make(*locale, kind.preset);
        candidate.locale = *locale;
        candidate.engine = kind.engine;
        std::vector<std::shared_ptr<Module>> modules{candidate.module};
        // Asset status is awaited once per candidate, in order.
        candidate.state = co_await framework->assets().status(modules);
        for (const auto& supported : kind.recognizer->supportedLocales()) candidate.locales.push_back(supported.identifier);
        states.push_back(assetState(candidate.state));
        candidates.push_back(std::move(candidate));
    }
    auto index = DesktopSpeechPolicy::choose(states, preferInstalled);
    // No candidate, or none the policy accepts, means the language is unsupported here.
    if (!index) co_return std::nullopt;
    co_return std::move(candidates[*index]);
}

Awaitable<json::object> DesktopSpeech::status(std::string language) {
    MainActor::assertOnMain();
    json::object map{
        {"state", "unavailable"},    {"engine", "apple-speech"}, {"requestedLocale", language},
        {"resolvedLocale", nullptr}, {"supportedLocales", json::array()}, {"bytes", nullptr},
        {"setupOwner", "system"},    {"live", false},             {"recordedAudio", false},
    };
    // An empty language is answered without asking the framework.
    if (language.empty()) {
        map["reason"] = "unsupported-language";
        co_return map;
    }
    std::string tag = language;
    // Preferring installed assets reports what can serve now.
    auto chosen = co_await configuration(std::move(tag), true);
    if (!chosen) {
        map["reason"] = "unsupported-device-or-language";
        co_return map;
    }
    // Any state other than installed or downloading is reported as downloadable.
    map["state"] = chosen->state == AssetStatus::installed     ? "available"
                   : chosen->state == AssetStatus::downloading ? "downloading"
                                                               : "downloadable";
    map["engine"] = chosen->engine;
    map["resolvedLocale"] = hyphenated(chosen->locale.identifier);
    json::array locales;
    for (const auto& identifier : chosen->locales) locales.emplace_back(hyphenated(identifier));
    map["supportedLocales"] = std::move(locales);
    map["live"] = true;
    map["recordedAudio"] = true;
    // Only an installed dictation fallback triggers a second lookup without that preference.
    // preferredSetupAvailable is true when that lookup picks a different engine that is not
    // installed. The key stays absent when the lookup finds nothing.
    if (chosen->engine == kDictationEngine && chosen->state == AssetStatus::installed) {
        // An installed fallback serves now; tell the host whether the preferred engine could be set up.
        std::string again = language;
        auto preferred = co_await configuration(std::move(again), false);
        if (preferred)
            map["preferredSetupAvailable"] =
                preferred->engine != chosen->engine && preferred->state != AssetStatus::installed;
    }
    co_return map;
}

Awaitable<json::object> DesktopSpeech::install(std::string language,
                                               std::function<void(std::optional<double>)> onProgress) {
    MainActor::assertOnMain();
    std::string tag = language;
    // Not preferring installed assets makes install set up the policy's preferred engine even when
    // a fallback is already installed.
    auto chosen = co_await configuration(std::move(tag), false);
    if (!chosen) throw unsupportedLanguage();
    co_await platform::throwIfCancelled();
    if (chosen->state != AssetStatus::installed) {
        auto framework = speechFramework();
        auto& assets = framework->assets();
        // The locale is reserved before the installation request is made.
        co_await assets.reserve(chosen->locale);
        std::vector<std::shared_ptr<Module>> modules{chosen->module};
        auto request = co_await assets.assetInstallationRequest(modules);
        // No request means nothing needs installing; the check after confirms that.
        if (request) {
            auto relay = std::make_shared<ProgressRelay>();
            relay->report = onProgress;
            // Values arrive on the installer's thread; each reaches the caller in a main-actor task of its own.
            auto observation = request->progress()->observe([relay](double fraction, std::int64_t total) {
                std::optional<double> value;
                // A total below 1 means the size is unknown, so the host gets no fraction.
                if (total >= 1) value = fraction;
                relay->push(value);
            });
            co_await request->downloadAndInstall();
            // Dropping the observation stops progress values after the install ends.
            observation.reset();
        }
    }
    co_await platform::throwIfCancelled();
    std::string again = language;
    // The language is resolved again so that only a confirmed installed asset counts as success;
    // the answer is then the full status.
    auto after = co_await configuration(std::move(again), false);
    if (!after || after->state != AssetStatus::installed)
        throw NativeFailure("setup_required", "Apple speech setup did not finish. Retry when online.");
    co_return co_await status(std::move(language));
}

Awaitable<std::shared_ptr<DesktopSpeechCapture>> DesktopSpeech::start(std::string language,
                                                                      DesktopRecordingLocation recording,
                                                                      std::function<void(std::string)> onUpdate) {
    MainActor::assertOnMain();
    // Live capture needs the installed pick; cancellation is checked after each awaited step
    // before the session is made.
    auto chosen = co_await configuration(std::move(language), true);
    if (!chosen || chosen->state != AssetStatus::installed)
        throw NativeFailure("setup_required", "Set up Apple speech for this language in Settings.");
    co_await platform::throwIfCancelled();
    auto audio = audioSystem();
    if (!co_await audio->requestMicrophoneAccess())
        throw NativeFailure("permission_denied", "Microphone access is disabled in System Settings.");
    co_await platform::throwIfCancelled();
    auto module = chosen->module;
    std::shared_ptr<DesktopSpeechCapture> session =
        co_await DesktopLiveSpeech::make(std::move(module), std::move(recording), std::move(onUpdate));
    co_return session;
}

Awaitable<std::string> DesktopSpeech::transcribe(platform::files::Fd file, std::string language, std::string id) {
    // The analysis is stopped and waited for even when the request is cancelled.
    co_return co_await runToEnd(transcribeFile(std::move(file), std::move(language), std::move(id)));
}

Awaitable<std::string> DesktopSpeech::transcribeFile(platform::files::Fd file, std::string language, std::string id) {
    MainActor::assertOnMain();
    auto chosen = co_await configuration(std::move(language), true);
    if (!chosen || chosen->state != AssetStatus::installed)
        throw NativeFailure("setup_required", "Set up Apple speech for this language in Settings. The recording is retained.");
    // The analyzer exists before the id is registered, so cancelTranscription always has something
    // to stop.
    auto analyzer = speechFramework()->makeAnalyzer(chosen->module);
    co_await platform::throwIfCancelled();

    // A second transcription with the same id replaces this entry; the entry is erased at the end
    // on success and on failure.
    cancelFile_[id] = [analyzer] { return stopAnalysis(analyzer); };
    // Cancelling the request stops the analysis; the transcription then ends with what it yields.
    auto stopping = std::make_shared<bool>(false);
    // The flag limits a transcription to one stop task, however many shielded waits see the
    // cancellation.
    const std::function<void()> onCancel = [analyzer, stopping] {
        if (*stopping) return;
        *stopping = true;
        // The stop is spawned on the background sequence and not awaited; the waits then end as
        // the analysis ends.
        SpawnedTask<void>::spawn(platform::backgroundSequence(), stopAnalysis(analyzer));
    };
    // Started before the file is opened, so that no result can pass unread.
    auto collector = SpawnedTask<std::string>::spawn(MainActor::executor(), collect(chosen->module));

    std::string text;
    std::exception_ptr failure;
    try {
        auto reader = co_await shielded(openFile(audioSystem(), std::move(file)), onCancel);
        const auto format = reader->processingFormat();
        const auto length = reader->length();
        // !(rate > 0) also rejects a NaN rate. The declared length and a channel count over 8 are
        // refused before any decoding.
        if (!(format.sampleRate > 0) || tooLong(length, format.sampleRate) || format.channelCount > 8)
            throw unsupportedAudio();
        // The cheap declared check comes first; the full count then catches a file that holds more
        // than it declares.
        if (co_await shielded(holdsTooMuch(reader), onCancel)) throw unsupportedAudio();
        // An analysis already stopped by a cancellation is not begun.
        co_await platform::throwIfCancelled();
        std::shared_ptr<platform::audio::AudioFileReader> input = std::make_shared<LimitedFile>(reader);
        co_await shielded(analyzer->start(std::move(input), true), onCancel);
        std::function<void()> handler = onCancel;
        // After a cancellation, the collector returns whatever the stopped analysis had yielded.
        text = co_await collector->value(std::move(handler));
    } catch (...) {
        failure = std::current_exception();
    }
    // On failure the collector is cancelled and the analyzer stopped. An error from stopping is
    // swallowed so that the original failure is the one rethrown.
    if (failure) {
        collector->cancel();
        try {
            co_await stopAnalysis(analyzer);
        } catch (...) {
        }
    }
    // The entry is removed before the failure is rethrown, so a later cancel for this id does
    // nothing.
    cancelFile_.erase(id);
    if (failure) std::rethrow_exception(failure);
    co_return text;
}

Awaitable<void> DesktopSpeech::cancelTranscription(std::string id) {
    MainActor::assertOnMain();
    auto found = cancelFile_.find(id);
    // An unknown or finished id is a no-op.
    if (found == cancelFile_.end()) co_return;
    // The action is copied because transcribeFile may erase the entry while it is awaited.
    auto action = found->second;
    try {
        // Errors from stopping are swallowed; the transcription reports its own outcome.
        co_await action();
    } catch (...) {
    }
}

std::shared_ptr<DesktopSpeechService> makeDesktopSpeech() { return std::make_shared<DesktopSpeech>(); }

}  // namespace kivo::bridge
