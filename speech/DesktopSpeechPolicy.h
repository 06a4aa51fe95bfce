#pragma once
// The rule that picks one speech engine among the candidates for a language.

#include "speech/DesktopSpeechService.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace kivo::bridge::DesktopSpeechPolicy {

// The index of the engine to use among `states` (in order of preference), or nothing. With
// `preferInstalled` an installed engine wins over one that must still be set up.
std::optional<std::size_t> choose(const std::vector<DesktopSpeechAssetState>& states, bool preferInstalled);

}  // namespace kivo::bridge::DesktopSpeechPolicy
