// Loads one PocketSphinx model and decodes with it, in a process of its own: a damaged model may
// crash the recogniser or make it exit, which must cost this process alone.
//
//   kivo-speech-model-check ACOUSTIC_MODEL_FOLDER LANGUAGE_MODEL DICTIONARY
//
// Exit status 0: the model loads and decodes. Anything else (a status, a signal): it does not.

#include "platform/core/Sanitized.h"
#include "platform/speech/PocketSphinxConfig.h"

#include <sphinxbase/err.h>

#include <cstdint>
#include <random>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// A damaged file may declare any size; a whole model with its language model needs far less.
constexpr rlim_t kAddressSpace = rlim_t(4) << 30;

// Two seconds of loud noise, which the voice activity detection takes for speech, then one of
// silence: the search runs through words and ends its utterance.
std::vector<std::int16_t> probe() {
    std::vector<std::int16_t> samples;
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0, 3000);
    for (int i = 0; i < 32000; ++i) samples.push_back(static_cast<std::int16_t>(noise(random)));
    samples.resize(samples.size() + 16000, 0);
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    if (!kivo::platform::kSanitized) {
        struct rlimit limit {kAddressSpace, kAddressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    err_set_logfp(nullptr);
    cmd_ln_t* config = kivo::platform::speech::pocketSphinxConfig(argv[1], argv[2], argv[3], true);
    if (!config) return 1;
    ps_decoder_t* ps = ps_init(config);
    cmd_ln_free_r(config);
    if (!ps) return 1;
    auto samples = probe();
    bool decoded = ps_start_utt(ps) >= 0 && ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE) >= 0 &&
                   ps_end_utt(ps) >= 0;
    if (decoded) ps_get_hyp(ps, nullptr);
    ps_free(ps);
    // Without the exit handlers: nothing of the library's own clean-up may change the answer.
    ::_exit(decoded ? 0 : 1);
}
