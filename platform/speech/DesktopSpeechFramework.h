#pragma once
// The machine's own speech framework with its folders chosen: tests point it at folders of their
// own.

#include "platform/speech/Speech.h"

#include <cstddef>
#include <filesystem>
#include <memory>

namespace kivo::platform::speech {

class ModelCheck;

struct DesktopSpeechOptions {
    // Where the system's model packages put their models.
    std::filesystem::path systemModels = "/usr/share/pocketsphinx/model";
    // The application's own models; empty: "speech-models" in the application's folder.
    std::filesystem::path applicationModels;
    // Seconds after which an utterance ends even without a pause.
    double longestUtterance = 30;
};

class DesktopSpeechFramework : public SpeechFramework {
public:
    // How many decoders the framework has loaded; each holds a whole model in memory.
    virtual std::size_t decodersMade() const = 0;
};

std::shared_ptr<DesktopSpeechFramework> makeDesktopSpeechFramework(DesktopSpeechOptions options);
// The same, with models proven by `check` (none: the process's own checks).
std::shared_ptr<DesktopSpeechFramework> makeDesktopSpeechFramework(DesktopSpeechOptions options,
                                                                   std::shared_ptr<ModelCheck> check);

}  // namespace kivo::platform::speech
