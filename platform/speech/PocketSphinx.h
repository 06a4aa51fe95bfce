#pragma once
// The PocketSphinx recogniser: its module, the analyzer that runs a decoder over live input or a
// file on a thread of its own, and the decoders, kept per model folder and lent to one analysis
// at a time, each as it was when loaded (PocketSphinx cannot share a loaded model between
// decoders).

#include "platform/speech/ModelCatalogue.h"
#include "platform/speech/Speech.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo::platform::speech {

// Errors of the recogniser.
namespace recognition_error {
inline constexpr const char* domain = "KivoSpeech";
enum : long {
    modelMissing = 1,
    modelUnreadable = 2,
    alreadyStarted = 3,
    decodingFailed = 4,
    wrongFormat = 5,
};
}  // namespace recognition_error

// What the decoder takes: 16 kHz mono 16-bit samples.
audio::AudioFormat pocketSphinxFormat();

class DecoderPool : public std::enable_shared_from_this<DecoderPool> {
public:
    struct Decoder;

    // A decoder lent to one analysis; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(std::shared_ptr<DecoderPool> pool, std::unique_ptr<Decoder> decoder);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Decoder& decoder() { return *decoder_; }

    private:
        std::shared_ptr<DecoderPool> pool_;
        std::unique_ptr<Decoder> decoder_;
    };

    static std::shared_ptr<DecoderPool> make();
    ~DecoderPool();

    // The idle decoder of the model in `folder`, else a new one (which takes about 0.3 s): call it
    // off the main actor. Throws PlatformError when the model cannot be loaded.
    std::unique_ptr<Lease> borrow(const std::filesystem::path& folder);
    // How many decoders the pool has made so far.
    std::size_t made() const { return made_; }

private:
    DecoderPool() = default;
    void giveBack(std::unique_ptr<Decoder> decoder);

    std::mutex mutex_;
    std::map<std::filesystem::path, std::unique_ptr<Decoder>> idle_;
    std::atomic<std::size_t> made_{0};
};

// A module of the PocketSphinx recogniser, or of the dictation type that Linux lacks.
class PocketSphinxModule : public Module {
public:
    PocketSphinxModule(Locale locale, bool dictation) : locale_(std::move(locale)), dictation_(dictation) {}
    Locale locale() const override { return locale_; }
    std::shared_ptr<AsyncStream<Result>> results() override { return results_; }
    bool isDictation() const { return dictation_; }

private:
    Locale locale_;
    bool dictation_;
    std::shared_ptr<AsyncStream<Result>> results_ = AsyncStream<Result>::make();
};

// An analyzer of a module that is not a PocketSphinx transcriber module has no audio format and
// fails to start. An utterance that goes on past `longestUtterance` seconds without the decoder
// hearing silence ends there all the same.
std::shared_ptr<Analyzer> makePocketSphinxAnalyzer(std::shared_ptr<const ModelCatalogue> catalogue,
                                                   std::shared_ptr<DecoderPool> pool,
                                                   std::shared_ptr<Module> module, double longestUtterance);

}  // namespace kivo::platform::speech
