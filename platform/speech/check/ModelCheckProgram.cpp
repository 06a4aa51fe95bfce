// Loads one PocketSphinx model and decodes with it, in a process of its own: a damaged model may
// crash the recogniser or make it exit, which must cost this process alone.
//
//   kivo-speech-model-check ACOUSTIC_MODEL_FOLDER LANGUAGE_MODEL DICTIONARY
//
// On its standard output: "S" once it runs; then, once it has opened the files, the identity of
// each file it opened (FileIdentity::line: the acoustic model's files in the recogniser's order,
// the language model, the dictionary) and an empty line; then "1" when the model loads and
// decodes, "0" when the recogniser refuses it. The recogniser reads exactly the files opened, by
// their descriptors: an answer is about the files whose identity precedes it, whatever has
// happened to their names meanwhile. A program that ends after the identity without an answer was
// ended by the model (a crash, an exit of the recogniser's); one that ends before "S" never ran.

#include "platform/core/FileIdentity.h"
#include "platform/core/Sanitized.h"
#include "platform/speech/AcousticFiles.h"
#include "platform/speech/PocketSphinxConfig.h"

#include <sphinxbase/err.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace speech = kivo::platform::speech;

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

void say(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(1, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Answers and ends without the exit handlers: nothing of the library's own clean-up may change
// the answer.
[[noreturn]] void answer(bool loads) {
    say(loads ? "1" : "0");
    ::_exit(loads ? 0 : 1);
}

#ifdef KIVO_MODEL_CHECK_TEST_HOOKS
// Runs the command in the variable `name`, when it is set, as what happens beside the check.
void hook(const char* name) {
    if (const char* command = std::getenv(name)) {
        if (std::system(command) != 0) ::_exit(70);
    }
}
#endif

struct Opened {
    // Each file as the recogniser is to read it: /proc/self/fd/N.
    std::string path;
    kivo::platform::FileIdentity identity;
};

// Opens a regular file, links followed as the library's identity follows them; nothing for
// anything else (a FIFO is opened without waiting for a writer, and refused).
std::optional<Opened> openFile(int folder, const char* name, bool& absent) {
    int fd = ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    absent = fd < 0 && errno == ENOENT;
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Kept open to the end: the recogniser reads through the descriptor.
    return Opened{"/proc/self/fd/" + std::to_string(fd), kivo::platform::FileIdentity::of(info)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    say("S");
#ifdef KIVO_MODEL_CHECK_TEST_HOOKS
    // A check that takes its time, as on a loaded machine.
    if (const char* delay = std::getenv("KIVO_MODEL_CHECK_DELAY_MS")) ::usleep(static_cast<useconds_t>(std::atol(delay)) * 1000);
    hook("KIVO_MODEL_CHECK_BEFORE_OPEN");
#endif
    if (!kivo::platform::kSanitized) {
        struct rlimit limit {kAddressSpace, kAddressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    std::string identity;
    std::vector<std::pair<const char*, std::string>> acoustic;
    bool usable = true, weights = false;
    int folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < speech::kAcousticFiles.size() && folder >= 0; ++i) {
        bool absent = false;
        auto file = openFile(folder, speech::kAcousticFiles[i].name, absent);
        if (!file) {
            usable = usable && absent && i >= speech::kRequiredAcousticFiles;
            continue;
        }
        identity += file->identity.line();
        acoustic.emplace_back(speech::kAcousticFiles[i].argument, file->path);
        weights = weights || speech::isMixtureWeights(speech::kAcousticFiles[i].name);
    }
    std::string others[2];
    for (int i = 0; i < 2; ++i) {
        bool absent = false;
        auto file = openFile(AT_FDCWD, argv[2 + i], absent);
        if (!file) {
            usable = false;
            continue;
        }
        identity += file->identity.line();
        others[i] = file->path;
    }
    // The files opened can be named to the recogniser only through /proc.
    if (folder < 0 || ::access(("/proc/self/fd/" + std::to_string(folder)).c_str(), F_OK) != 0) ::_exit(69);
    identity += '\n';
    say(identity);
    if (!usable || !weights) answer(false);

    err_set_logfp(nullptr);
    cmd_ln_t* config = speech::pocketSphinxConfig(acoustic, others[0].c_str(), others[1].c_str(), true);
    if (!config) answer(false);
    ps_decoder_t* ps = ps_init(config);
    cmd_ln_free_r(config);
    if (!ps) answer(false);
    auto samples = probe();
    bool decoded = ps_start_utt(ps) >= 0 && ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE) >= 0 &&
                   ps_end_utt(ps) >= 0;
    if (decoded) ps_get_hyp(ps, nullptr);
    ps_free(ps);
#ifdef KIVO_MODEL_CHECK_TEST_HOOKS
    hook("KIVO_MODEL_CHECK_AFTER_LOAD");
#endif
    answer(decoded);
}
