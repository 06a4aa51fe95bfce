#pragma once
// The handler of the speech and language methods: speech status, asset installation, file and
// live transcription, the retained recordings, and text generation with the system language model
// or the downloaded local model.

#include "Lib/NativeModelHost.h"
#include "speech/DesktopSpeechService.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace kivo::bridge {

// What the language methods hold a model and its reply to; tests shrink and shorten them.
struct LanguageLimits {
    // The exact size of the local model file: a download that delivers another is refused.
    std::int64_t modelBytes = 555'745'280;
    // The least time between two partial events of one reply of the system model.
    std::chrono::milliseconds partialInterval{100};
};

class NativeModels final : public ModelsHandler {
public:
    // The limits of the recordings a host reads back and of the audio it sends, in bytes.
    static constexpr std::int64_t kWholeRecordingLimit = 25'165'824;
    static constexpr std::int64_t kChunkedRecordingLimit = 134'217'728;
    static constexpr std::int64_t kChunkLimit = 524'288;
    static constexpr std::int64_t kInlineAudioLimit = 25'165'824;
    // The retained recordings together, at which no new recording begins.
    static constexpr std::int64_t kRecordingBudget = 402'653'184;
    // The local model file's size, as the language status reports it.
    static constexpr std::int64_t kGemmaBytes = 555'745'280;
    // The longest prompt, in UTF-8 bytes.
    static constexpr std::size_t kPromptLimit = 131'072;
    // The partial events of one reply of the system model carry at most this many times its text.
    static constexpr std::size_t kPartialBudget = 16;
    // The least physical memory that runs the local model.
    static constexpr std::uint64_t kLanguageMemory = 6'442'450'944;

    // With the engine of this machine and the default recordings folder.
    NativeModels();
    // `recordingsRoot` holds the retained recordings; none: defaultSpeechRecordingsRoot(). Main
    // actor.
    NativeModels(std::shared_ptr<DesktopSpeechService> speech, std::optional<std::filesystem::path> recordingsRoot,
                 LanguageLimits limits = {});
    ~NativeModels() override;

    Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                   NativeModelHost& host) override;
    Awaitable<void> cancel(std::string id) override;

    // The application's own files, then "speech-recordings".
    static std::filesystem::path defaultSpeechRecordingsRoot();
    const std::filesystem::path& speechRecordingsRoot() const;
    // The local model file: the application's own files, then
    // "models/gemma3-1b-it-int4.litertlm". Computed anew at every use.
    static std::filesystem::path gemmaURL();
    // {state, engine, bytes} of text generation on this machine now; awaits a look at the system
    // model when its availability is not known fresh. Main actor.
    Awaitable<json::object> languageStatus() const;

    // Every method name of the two areas.
    static std::span<const std::string_view> methods();

    struct State;

private:
    // Shared with the tasks and handlers that may outlive a call.
    std::shared_ptr<State> state_;
};

}  // namespace kivo::bridge
