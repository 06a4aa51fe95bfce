#pragma once
// Whether a model loads, proven by loading it in a process of its own (the program
// kivo-speech-model-check, in the folder "KivoNativeBridge" beside the library): a damaged model
// can crash the recogniser or make it exit, and must never take the host with it. The answer is
// kept per identity of the files the recogniser reads (device, inode, size, modification and
// change times) and of the program, in memory and across the host's starts, so a model is checked
// again only once one of them has changed. Only answers about the model's files as they are are
// kept: the program reports the identity of exactly what it opened and read, and an answer counts
// only where that is the identity taken before and after the check. A check about other files
// (the model changed while it ran), one that outlasts its time limit or one that cannot run at all
// answers false this once and is tried again at the next question.

#include "platform/core/FileIdentity.h"
#include "platform/core/Task.h"
#include "platform/speech/ModelCatalogue.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::platform {
template <class T>
class SpawnedTask;
}

namespace kivo::platform::speech {

class ModelCheck : public std::enable_shared_from_this<ModelCheck> {
public:
    // Loading Debian's model with its 27 MB language model takes about a second; a check that runs
    // far past that has hung.
    static constexpr std::chrono::milliseconds kTimeLimit{60'000};

    explicit ModelCheck(std::filesystem::path program, std::chrono::milliseconds limit = kTimeLimit)
        : program_(std::move(program)), limit_(limit) {}

    // The checks of this process, with the program beside the library.
    static const std::shared_ptr<ModelCheck>& shared();

    // The answer for the files as they are now, when one is known; never starts a check.
    std::optional<bool> known(const ModelFiles& files);
    // Whether the model loads: checked once per identity of its files, or answered from that
    // check. The check is awaited without holding a thread, on the main actor; everyone asking
    // meanwhile awaits the same check. A check past its time limit answers false this once.
    // Throws PlatformError when the check cannot run: a program missing is a broken installation,
    // a machine out of processes or descriptors says nothing about the model either.
    Awaitable<bool> loads(ModelFiles files);
    // How many checks have been started.
    std::size_t checksRun() const;

private:
    using Identity = ModelIdentity;
    // `unread`: the program ended before it said which files it opened.
    enum class Verdict { loads, refused, crashed, timedOut, unread };
    struct Outcome {
        Verdict verdict = Verdict::refused;
        std::string why;
        // The identity of the files the program opened, as it reported it.
        std::string read;
    };

    static std::optional<Identity> identityOf(const ModelFiles& files);
    // The identity under which the answer is kept across starts: the program's and the files'.
    std::optional<std::string> keptIdentity(const Identity& identity) const;
    Awaitable<Outcome> run(ModelFiles files) const;
    static Awaitable<bool> check(std::shared_ptr<ModelCheck> self, ModelFiles files, Identity identity);
    std::optional<bool> answerFor(const Identity& identity) const;
    void remember(const Identity& identity, bool loads);
    void rememberLocked(const Identity& identity, bool loads);

    std::filesystem::path program_;
    std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::map<Identity, bool> answers_;
    std::map<Identity, std::shared_ptr<SpawnedTask<bool>>> running_;
    std::size_t checks_ = 0;
};

}  // namespace kivo::platform::speech
