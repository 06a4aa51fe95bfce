#pragma once
// The speech engine: picks the recogniser for a language, reports its status, installs its
// assets, and runs file and live transcription with it, on the platform's speech framework and
// audio system.

#include "platform/speech/Speech.h"
#include "speech/DesktopSpeechService.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::bridge {

class DesktopSpeech final : public DesktopSpeechService {
public:
    // The engine names the host sees.
    static constexpr const char* kTranscriberEngine = "apple-speech-transcriber";
    static constexpr const char* kDictationEngine = "apple-dictation-transcriber";

    // Main actor, like every operation below.
    Awaitable<json::object> status(std::string language) override;
    Awaitable<json::object> install(std::string language,
                                    std::function<void(std::optional<double>)> onProgress) override;
    Awaitable<std::shared_ptr<DesktopSpeechCapture>> start(std::string language, DesktopRecordingLocation recording,
                                                           std::function<void(std::string)> onUpdate) override;
    Awaitable<std::string> transcribe(platform::files::Fd file, std::string language, std::string id) override;
    Awaitable<void> cancelTranscription(std::string id) override;

    // Whether a file transcription runs under `id` past its set-up.
    bool isTranscribing(const std::string& id) const { return cancelFile_.contains(id); }

    static DesktopSpeechAssetState assetState(platform::speech::AssetStatus status);

private:
    // One engine candidate for one requested language.
    struct Configuration {
        std::shared_ptr<platform::speech::Module> module;
        platform::speech::Locale locale;
        std::string engine;
        platform::speech::AssetStatus state;
        std::vector<std::string> locales;
    };

    Awaitable<std::optional<Configuration>> configuration(std::string language, bool preferInstalled);
    Awaitable<std::string> transcribeFile(platform::files::Fd file, std::string language, std::string id);

    // The cancel action of each file transcription, by request id.
    std::map<std::string, std::function<Awaitable<void>()>> cancelFile_;
};

}  // namespace kivo::bridge
