#pragma once
// The files of an acoustic model folder that the recogniser opens when they are there, and no
// others, each with the decoder argument that names it: it cannot do without the first four and
// one of the mixture weights.

#include <array>
#include <cstddef>
#include <string_view>

namespace kivo::platform::speech {

struct AcousticFile {
    const char* name;
    const char* argument;
};

inline constexpr std::array<AcousticFile, 10> kAcousticFiles{{
    {"mdef", "-mdef"},
    {"means", "-mean"},
    {"variances", "-var"},
    {"transition_matrices", "-tmat"},
    {"mixture_weights", "-mixw"},
    {"sendump", "-sendump"},
    {"noisedict", "-fdict"},
    {"feature_transform", "-lda"},
    {"feat.params", "-featparams"},
    {"senmgau", "-senmgau"},
}};
inline constexpr std::size_t kRequiredAcousticFiles = 4;

inline bool isMixtureWeights(std::string_view name) { return name == "mixture_weights" || name == "sendump"; }

}  // namespace kivo::platform::speech
