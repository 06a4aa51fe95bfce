#include "platform/speech/Speech.h"

#include "platform/PlatformError.h"

namespace kivo::platform::speech {

// Placeholder until the PocketSphinx and PackageKit implementation lands.
std::shared_ptr<SpeechFramework> makeDesktopSpeechFramework() {
    throw PlatformError("KivoSpeech", 1, "Speech recognition is not available.");
}

}  // namespace kivo::platform::speech
