#pragma once
// Whether a model loads, proven by loading it in a process of its own (the program
// kivo-speech-model-check, in the folder "KivoNativeBridge" beside the library): a damaged model
// can crash the recogniser or make it exit, and must never take the host with it. The answer is
// kept per identity of the files the recogniser reads (device, inode, size, modification and
// change times), so a model is checked again only once one of them has changed.

#include "platform/core/FileIdentity.h"
#include "platform/speech/ModelCatalogue.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::platform::speech {

class ModelCheck {
public:
    // The checks of this process: their answers depend on the files alone.
    static ModelCheck& shared();

    // The answer for the files as they are now, when one is known; never starts a check.
    std::optional<bool> known(const ModelFiles& files);
    // Whether the model loads: checked once per identity of its files, or answered from that
    // check. Blocks up to the check's time limit: call it off the main actor.
    bool loads(const ModelFiles& files);
    // How many checks have run in this process.
    std::size_t checksRun() const;

    // The check program beside the code that runs it.
    static std::filesystem::path program();

private:
    using Identity = ModelIdentity;
    struct Outcome {
        bool loads = false;
        // A failure to run the check at all is not the model's answer, and is not kept.
        bool definite = true;
        std::string why;
    };

    static std::optional<Identity> identityOf(const ModelFiles& files);
    static Outcome run(const ModelFiles& files);

    mutable std::mutex mutex_;
    std::map<Identity, bool> answers_;
    std::map<Identity, std::shared_future<bool>> running_;
    std::size_t checks_ = 0;
};

}  // namespace kivo::platform::speech
