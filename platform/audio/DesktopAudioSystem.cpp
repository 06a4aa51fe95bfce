#include "platform/audio/Audio.h"

#include "platform/PlatformError.h"

namespace kivo::platform::audio {

// Placeholder until the PulseAudio, FFmpeg and libsndfile implementation lands.
std::shared_ptr<AudioSystem> makeDesktopAudioSystem() {
    throw PlatformError("KivoAudio", 1, "Audio is not available.");
}

}  // namespace kivo::platform::audio
