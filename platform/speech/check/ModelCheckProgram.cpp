// Loads one PocketSphinx model and decodes with it, in a process of its own: a damaged model may
// crash the recogniser or make it exit, which must cost this process alone.
//
//   kivo-speech-model-check ACOUSTIC_MODEL_FOLDER LANGUAGE_MODEL DICTIONARY
//
// On its standard output: "S" once it runs, then "1" when the model loads and decodes, "0" when
// the recogniser refuses it. A program that ends after "S" without an answer was ended by the
// model (a crash, an exit of the recogniser's); one that ends before "S" never ran.

#include "platform/core/Sanitized.h"
#include "platform/speech/PocketSphinxConfig.h"

#include <sphinxbase/err.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

void say(char c) {
    while (::write(1, &c, 1) < 0 && errno == EINTR) {
    }
}

// Answers and ends without the exit handlers: nothing of the library's own clean-up may change
// the answer.
[[noreturn]] void answer(bool loads) {
    say(loads ? '1' : '0');
    ::_exit(loads ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    say('S');
#ifdef KIVO_MODEL_CHECK_TEST_HOOKS
    // A check that takes its time, as on a loaded machine.
    if (const char* delay = std::getenv("KIVO_MODEL_CHECK_DELAY_MS")) ::usleep(static_cast<useconds_t>(std::atol(delay)) * 1000);
#endif
    if (!kivo::platform::kSanitized) {
        struct rlimit limit {kAddressSpace, kAddressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    err_set_logfp(nullptr);
    cmd_ln_t* config = kivo::platform::speech::pocketSphinxConfig(argv[1], argv[2], argv[3], true);
    if (!config) answer(false);
    ps_decoder_t* ps = ps_init(config);
    cmd_ln_free_r(config);
    if (!ps) answer(false);
    auto samples = probe();
    bool decoded = ps_start_utt(ps) >= 0 && ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE) >= 0 &&
                   ps_end_utt(ps) >= 0;
    if (decoded) ps_get_hyp(ps, nullptr);
    ps_free(ps);
    answer(decoded);
}
