/*
 * Returns the platform context's speech framework, storing a desktop one there first if empty.
 */
#include "platform/speech/Speech.h"

#include "platform/core/Platform.h"

namespace kivo::platform::speech {

SpeechFramework& framework() {
    auto& slot = Platform::current().speech;
    if (!slot) slot = makeDesktopSpeechFramework();
    return *slot;
}

}  // namespace kivo::platform::speech
