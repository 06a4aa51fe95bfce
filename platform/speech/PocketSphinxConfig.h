#pragma once
// The configuration of a PocketSphinx decoder, one for the library's decoders and the model check
// alike: the check proves a model loads as the library would load it.

#include <pocketsphinx.h>

namespace kivo::platform::speech {

// A decoder of the model's three parts. Its files are read, never mapped: a file shorter than its
// header declares is then refused where it is read, instead of being read past its end. With
// `everySenone` every state of the acoustic model is scored in every frame, as a check does to
// reach every part of the model. Null when the arguments are refused.
inline cmd_ln_t* pocketSphinxConfig(const char* acousticModel, const char* languageModel, const char* dictionary,
                                    bool everySenone = false) {
    return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acousticModel, "-lm", languageModel, "-dict", dictionary,
                       "-mmap", "no", "-compallsen", everySenone ? "yes" : "no", nullptr);
}

}  // namespace kivo::platform::speech
