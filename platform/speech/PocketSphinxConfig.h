#pragma once
// The configuration of a PocketSphinx decoder, one for the library's decoders and the model check
// alike: the check proves a model loads as the library would load it.

#include <pocketsphinx.h>

#include <string>
#include <utility>
#include <vector>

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

// The same decoder with its acoustic model named file by file (each decoder argument of
// kAcousticFiles with its path) instead of by its folder: it reads those files and no other.
inline cmd_ln_t* pocketSphinxConfig(const std::vector<std::pair<const char*, std::string>>& acousticFiles,
                                    const char* languageModel, const char* dictionary, bool everySenone = false) {
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-lm", languageModel, "-dict", dictionary, "-mmap", "no",
                                   "-compallsen", everySenone ? "yes" : "no", nullptr);
    if (!config) return nullptr;
    for (const auto& [argument, path] : acousticFiles) cmd_ln_set_str_r(config, argument, path.c_str());
    return config;
}

}  // namespace kivo::platform::speech
