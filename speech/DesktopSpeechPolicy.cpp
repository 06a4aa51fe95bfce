/*
 * Scans the candidate states in order: an installed one first when asked, else the first that is
 * not unsupported; an empty or all-unsupported list gives nothing.
 */
#include "speech/DesktopSpeechPolicy.h"

namespace kivo::bridge::DesktopSpeechPolicy {

std::optional<std::size_t> choose(const std::vector<DesktopSpeechAssetState>& states, bool preferInstalled) {
    if (preferInstalled) {
        for (std::size_t i = 0; i < states.size(); ++i)
            if (states[i] == DesktopSpeechAssetState::installed) return i;
    }
    // States {unsupported, downloadable, installed} give index 1 here without preferInstalled, and
    // index 2 from the loop above with it.
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i] != DesktopSpeechAssetState::unsupported) return i;
    return std::nullopt;
}

}  // namespace kivo::bridge::DesktopSpeechPolicy
