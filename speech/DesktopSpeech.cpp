#include "speech/DesktopSpeechService.h"

namespace kivo::bridge {

// Placeholder until the engine lands.
std::shared_ptr<DesktopSpeechService> makeDesktopSpeech() { return nullptr; }

}  // namespace kivo::bridge
