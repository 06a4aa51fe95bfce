#pragma once
// The handler of the speech and language methods: speech status, asset installation, file and
// live transcription, and the retained recordings.

#include "TauriNativeBridge/NativeModelHost.h"
#include "speech/DesktopSpeechService.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace kivo::bridge {

class NativeModels final : public ModelsHandler {
public:
    // The limits of the recordings a host reads back and of the audio it sends, in bytes.
    static constexpr std::int64_t kWholeRecordingLimit = 25'165'824;
    static constexpr std::int64_t kChunkedRecordingLimit = 134'217'728;
    static constexpr std::int64_t kChunkLimit = 524'288;
    static constexpr std::int64_t kInlineAudioLimit = 25'165'824;
    // The retained recordings together, at which no new recording begins.
    static constexpr std::int64_t kRecordingBudget = 402'653'184;

    // With the engine of this machine and the default recordings folder.
    NativeModels();
    // `recordingsRoot` holds the retained recordings; none: defaultSpeechRecordingsRoot(). Main
    // actor.
    NativeModels(std::shared_ptr<DesktopSpeechService> speech, std::optional<std::filesystem::path> recordingsRoot);
    ~NativeModels() override;

    Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                   NativeModelHost& host) override;
    Awaitable<void> cancel(std::string id) override;

    // The application's own files, then "speech-recordings".
    static std::filesystem::path defaultSpeechRecordingsRoot();
    const std::filesystem::path& speechRecordingsRoot() const;

    // Every method name of the two areas. The language methods are refused like unknown names
    // until the language model is built.
    static std::span<const std::string_view> methods();

    struct State;

private:
    // Shared with the tasks and handlers that may outlive a call.
    std::shared_ptr<State> state_;
};

}  // namespace kivo::bridge
