#include "platform/speech/PocketSphinx.h"

#include "platform/core/Background.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Thread.h"
#include "platform/speech/PocketSphinxConfig.h"

#include <pocketsphinx.h>
#include <sphinxbase/agc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::platform::speech {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kSampleRate = 16000;
// Audio is decoded in pieces of 64 ms: the voice activity is read after each, so an utterance
// ends within 64 ms of the decoder hearing silence.
constexpr std::size_t kPiece = 1024;
// A partial text is asked for after every 256 ms of speech: each costs a search back through the
// whole utterance so far, and four a second are as many as a reader follows.
constexpr std::int64_t kPartialEvery = 4096;

// PocketSphinx logs every step of loading and decoding to stderr.
void quietLogging() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

PlatformError recognitionError(long code, std::string description) {
    return PlatformError(recognition_error::domain, code, std::move(description));
}

}  // namespace

audio::AudioFormat pocketSphinxFormat() {
    return audio::AudioFormat{double(kSampleRate), 1, audio::SampleFormat::int16, true};
}

// ---- Decoders

struct DecoderPool::Decoder {
    fs::path folder;
    // The files it was loaded from: a decoder of files since replaced is never lent again.
    ModelIdentity identity;
    ps_decoder_t* ps = nullptr;
    // An analysis that was cancelled leaves its utterance open; ending it costs a search over the
    // audio heard so far, which the next borrower pays off the main actor instead.
    bool utteranceOpen = false;

    ~Decoder() {
        if (ps) ps_free(ps);
    }

    // The decoder adapts to what it hears: the front end's noise estimate and the cepstral mean
    // carry from one utterance to the next. Each analysis must start as a fresh decoder would, so
    // the state of the loaded model is kept and put back before every loan.
    void rememberInitialState() {
        feat_t* feat = ps_get_feat(ps);
        initial_.cmnType = feat->cmn;
        if (const cmn_t* cmn = feat->cmn_struct) {
            const auto length = std::size_t(cmn->veclen);
            auto keep = [length](const mfcc_t* values, std::vector<mfcc_t>& kept) {
                if (values) kept.assign(values, values + length);
            };
            keep(cmn->cmn_mean, initial_.mean);
            keep(cmn->cmn_var, initial_.variance);
            keep(cmn->sum, initial_.sum);
            initial_.frames = cmn->nframe;
        }
        if (feat->agc_struct) initial_.agc = *feat->agc_struct;
    }

    void restoreInitialState() {
        if (utteranceOpen) {
            ps_end_utt(ps);
            utteranceOpen = false;
        }
        // A new stream forgets the noise estimate and the stream's frame count.
        ps_start_stream(ps);
        feat_t* feat = ps_get_feat(ps);
        // Decoding in pieces switches the normalisation to its running form.
        feat->cmn = initial_.cmnType;
        if (cmn_t* cmn = feat->cmn_struct) {
            auto put = [](const std::vector<mfcc_t>& kept, mfcc_t* values) {
                if (values) std::copy(kept.begin(), kept.end(), values);
            };
            put(initial_.mean, cmn->cmn_mean);
            put(initial_.variance, cmn->cmn_var);
            put(initial_.sum, cmn->sum);
            cmn->nframe = initial_.frames;
        }
        if (feat->agc_struct && initial_.agc) *feat->agc_struct = *initial_.agc;
    }

private:
    struct InitialState {
        cmn_type_t cmnType = CMN_NONE;
        std::vector<mfcc_t> mean, variance, sum;
        int32 frames = 0;
        std::optional<agc_t> agc;
    };
    InitialState initial_;
};

DecoderPool::Lease::Lease(std::shared_ptr<DecoderPool> pool, std::unique_ptr<Decoder> decoder)
    : pool_(std::move(pool)), decoder_(std::move(decoder)) {}

DecoderPool::Lease::~Lease() {
    pool_->giveBack(std::move(decoder_));
}

std::shared_ptr<DecoderPool> DecoderPool::make() {
    return std::shared_ptr<DecoderPool>(new DecoderPool);
}

DecoderPool::~DecoderPool() = default;

std::unique_ptr<DecoderPool::Lease> DecoderPool::borrow(const fs::path& folder) {
    auto files = findModelFiles(folder);
    auto identity = files ? modelIdentity(*files) : std::nullopt;
    if (!identity) {
        throw recognitionError(recognition_error::modelUnreadable,
                               "The speech model in " + folder.string() + " is incomplete.");
    }
    std::unique_ptr<Decoder> decoder;
    {
        std::lock_guard lock(mutex_);
        if (auto it = idle_.find(folder); it != idle_.end()) {
            if (it->second->identity == *identity) decoder = std::move(it->second);
            idle_.erase(it);
        }
    }
    if (decoder) {
        decoder->restoreInitialState();
        return std::make_unique<Lease>(shared_from_this(), std::move(decoder));
    }

    quietLogging();
    cmd_ln_t* config =
        pocketSphinxConfig(files->acousticModel.c_str(), files->languageModel.c_str(), files->dictionary.c_str());
    ps_decoder_t* ps = config ? ps_init(config) : nullptr;
    // The decoder holds a reference of its own.
    if (config) cmd_ln_free_r(config);
    if (!ps) {
        throw recognitionError(recognition_error::modelUnreadable,
                               "The speech model in " + folder.string() + " could not be loaded.");
    }
    decoder = std::make_unique<Decoder>();
    decoder->folder = folder;
    decoder->identity = std::move(*identity);
    decoder->ps = ps;
    decoder->rememberInitialState();
    ++made_;
    return std::make_unique<Lease>(shared_from_this(), std::move(decoder));
}

void DecoderPool::giveBack(std::unique_ptr<Decoder> decoder) {
    if (!decoder) return;
    // One idle decoder per model: a second one, made while the first was lent, holds a copy of
    // the whole model and is let go.
    std::lock_guard lock(mutex_);
    auto& slot = idle_[decoder->folder];
    if (!slot || slot->identity != decoder->identity) slot = std::move(decoder);
}

// ---- Recognition of a stream of samples

namespace {

// Drives one decoder over the audio of one analysis: utterances end where the decoder's voice
// activity detection hears silence after speech.
class Recognition {
public:
    Recognition(DecoderPool::Decoder& decoder, AsyncStream<Result>& results, const std::atomic<bool>& cancelled,
                std::int64_t longestUtterance)
        : decoder_(decoder), results_(results), cancelled_(cancelled), longestUtterance_(longestUtterance) {}

    void feed(const audio::PCMBuffer& buffer) {
        const auto& format = buffer.format();
        if (format.sampleRate != kSampleRate || format.channelCount != 1 ||
            format.commonFormat != audio::SampleFormat::int16) {
            throw recognitionError(recognition_error::wrongFormat, "The audio is not in the recogniser's format.");
        }
        // The buffer's own samples: the decoder copies what it keeps.
        const auto* samples = reinterpret_cast<const std::int16_t*>(buffer.plane(0).data());
        std::size_t count = buffer.frameLength();
        for (std::size_t done = 0; done < count && !cancelled_; done += kPiece) {
            process(samples + done, std::min(kPiece, count - done));
        }
    }

    // The end of the input: the last utterance's final result.
    void finish() {
        if (decoder_.utteranceOpen) endUtterance();
    }

private:
    void process(const std::int16_t* samples, std::size_t count) {
        ps_decoder_t* ps = decoder_.ps;
        if (!decoder_.utteranceOpen) {
            if (ps_start_utt(ps) < 0) throw decodingFailed();
            decoder_.utteranceOpen = true;
            utteranceStart_ = position_;
        }
        if (ps_process_raw(ps, samples, count, FALSE, FALSE) < 0) throw decodingFailed();
        bool inSpeech = ps_get_in_speech(ps) != 0;
        if (inSpeech && !speaking_) {
            speaking_ = true;
            utteranceStart_ = position_;
        }
        position_ += std::int64_t(count);
        // Speech without a pause (or noise the decoder takes for speech) is cut: the decoder's
        // memory and its search at the utterance's end, and each partial text, grow with the
        // utterance.
        if (speaking_ && (!inSpeech || position_ - utteranceStart_ >= longestUtterance_)) {
            endUtterance();
        } else if (speaking_ && position_ - lastPartial_ >= kPartialEvery) {
            lastPartial_ = position_;
            offerPartial();
        }
    }

    void offerPartial() {
        const char* hypothesis = ps_get_hyp(decoder_.ps, nullptr);
        if (!hypothesis || !*hypothesis || partial_ == hypothesis) return;
        partial_ = hypothesis;
        offer(partial_, false);
    }

    void endUtterance() {
        int ended = ps_end_utt(decoder_.ps);
        decoder_.utteranceOpen = false;
        if (ended < 0) throw decodingFailed();
        const char* hypothesis = ps_get_hyp(decoder_.ps, nullptr);
        std::string text = hypothesis ? hypothesis : "";
        // A final result of no words still replaces the partial text shown for the utterance.
        if (!text.empty() || !partial_.empty()) offer(text, true);
        if (!text.empty()) spoken_ = true;
        partial_.clear();
        speaking_ = false;
    }

    // Results are joined with nothing between them: every text after the first words starts
    // with a space, partial ones too, since they are shown after the final text so far.
    void offer(const std::string& text, bool isFinal) {
        Result result;
        result.text = spoken_ && !text.empty() ? " " + text : text;
        result.isFinal = isFinal;
        result.rangeStartValue = utteranceStart_;
        result.rangeStartTimescale = kSampleRate;
        results_.offer(std::move(result));
    }

    static PlatformError decodingFailed() {
        return recognitionError(recognition_error::decodingFailed, "The speech recogniser failed.");
    }

    DecoderPool::Decoder& decoder_;
    AsyncStream<Result>& results_;
    const std::atomic<bool>& cancelled_;
    const std::int64_t longestUtterance_;
    std::int64_t position_ = 0;
    std::int64_t utteranceStart_ = 0;
    // Where the last partial text was asked for.
    std::int64_t lastPartial_ = 0;
    bool speaking_ = false;
    bool spoken_ = false;
    std::string partial_;
};

// What the analyzer and its thread share.
struct Analysis {
    std::shared_ptr<AsyncStream<Result>> results;
    std::atomic<bool> cancelled{false};
    // In samples.
    std::int64_t longestUtterance = 0;

    // Marks the analysis as over: its thread has let go of the decoder, or none was started.
    void end() {
        std::vector<std::shared_ptr<OneShot<void>>> waiting;
        {
            std::lock_guard lock(mutex);
            over = true;
            waiting.swap(waiters);
        }
        for (auto& waiter : waiting) waiter->resume();
    }

    Awaitable<void> waitForEnd() {
        auto waiter = OneShot<void>::make();
        {
            std::lock_guard lock(mutex);
            if (over) co_return;
            waiters.push_back(waiter);
        }
        co_await waiter->wait();
    }

    std::mutex mutex;
    bool over = false;
    std::vector<std::shared_ptr<OneShot<void>>> waiters;
};

void analyseInput(std::shared_ptr<Analysis> analysis, std::unique_ptr<DecoderPool::Lease> lease,
                  std::shared_ptr<AsyncStream<AnalyzerInput>> input) {
    try {
        Recognition recognition(lease->decoder(), *analysis->results, analysis->cancelled, analysis->longestUtterance);
        for (;;) {
            auto item = input->take();
            if (analysis->cancelled) break;
            if (!item) {
                recognition.finish();
                break;
            }
            if (*item) recognition.feed(**item);
        }
        analysis->results->finish();
    } catch (...) {
        analysis->results->finish(std::current_exception());
    }
    lease.reset();
    analysis->end();
}

void analyseFile(std::shared_ptr<Analysis> analysis, std::unique_ptr<DecoderPool::Lease> lease,
                 std::shared_ptr<audio::AudioFileReader> file, bool finishAfterFile,
                 std::shared_ptr<OneShot<void>> read) {
    try {
        Recognition recognition(lease->decoder(), *analysis->results, analysis->cancelled, analysis->longestUtterance);
        auto format = pocketSphinxFormat();
        while (!analysis->cancelled) {
            auto buffer = file->read(format, 4096);
            if (!buffer) break;
            recognition.feed(*buffer);
        }
        if (analysis->cancelled) {
            read->fail(CancellationError{});
        } else {
            recognition.finish();
            if (finishAfterFile) analysis->results->finish();
            read->resume();
        }
    } catch (...) {
        analysis->results->finish(std::current_exception());
        read->fail(std::current_exception());
    }
    lease.reset();
    analysis->end();
}

class PocketSphinxAnalyzer final : public Analyzer {
public:
    PocketSphinxAnalyzer(std::shared_ptr<const ModelCatalogue> catalogue, std::shared_ptr<DecoderPool> pool,
                         std::shared_ptr<Module> module, double longestUtterance)
        : catalogue_(std::move(catalogue)), pool_(std::move(pool)),
          module_(std::dynamic_pointer_cast<PocketSphinxModule>(module)) {
        analysis_->results = module ? module->results() : AsyncStream<Result>::make();
        analysis_->longestUtterance = std::max<std::int64_t>(kPiece, std::int64_t(longestUtterance * kSampleRate));
        if (module_ && module_->isDictation()) module_.reset();
    }

    ~PocketSphinxAnalyzer() override {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            analysis_->cancelled = true;
            if (input_) input_->terminate();
            thread = std::move(thread_);
        }
        if (thread.joinable()) thread.join();
    }

    std::optional<audio::AudioFormat> bestAvailableAudioFormat() override {
        if (!module_ || !catalogue_->modelFolder(module_->locale())) return std::nullopt;
        return pocketSphinxFormat();
    }

    Awaitable<void> start(std::shared_ptr<AsyncStream<AnalyzerInput>> input) override {
        auto lease = co_await lend();
        std::lock_guard lock(mutex_);
        if (analysis_->cancelled) {
            lease.reset();
            phase_ = Phase::over;
            analysis_->end();
            co_return;
        }
        input_ = input;
        startAnalysis(analyseInput, analysis_, std::move(lease), std::move(input));
    }

    Awaitable<void> start(std::shared_ptr<audio::AudioFileReader> file, bool finishAfterFile) override {
        auto lease = co_await lend();
        auto read = OneShot<void>::make();
        {
            std::lock_guard lock(mutex_);
            if (analysis_->cancelled) {
                lease.reset();
                phase_ = Phase::over;
                analysis_->end();
                throw CancellationError{};
            }
            startAnalysis(analyseFile, analysis_, std::move(lease), std::move(file), finishAfterFile, read);
        }
        co_await read->wait();
    }

    Awaitable<void> finalizeAndFinishThroughEndOfInput() override {
        bool started;
        {
            std::lock_guard lock(mutex_);
            started = phase_ != Phase::idle;
            if (!started) phase_ = Phase::over;
        }
        if (started) co_await analysis_->waitForEnd();
        analysis_->results->finish();
        joinThread();
    }

    Awaitable<void> cancelAndFinishNow() override {
        bool running;
        {
            std::lock_guard lock(mutex_);
            analysis_->cancelled = true;
            if (input_) input_->terminate();
            running = phase_ == Phase::running;
            if (phase_ == Phase::idle) phase_ = Phase::over;
        }
        analysis_->results->finish();
        if (running) co_await analysis_->waitForEnd();
        joinThread();
    }

private:
    enum class Phase { idle, starting, running, over };

    // Takes the analysis from idle to starting and borrows the model's decoder off the main actor.
    // A failure ends the results with it.
    Awaitable<std::unique_ptr<DecoderPool::Lease>> lend() {
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::idle) {
                throw recognitionError(recognition_error::alreadyStarted, "The analysis has already started.");
            }
            phase_ = Phase::starting;
        }
        std::exception_ptr failure;
        try {
            std::optional<Locale> locale;
            if (module_) locale = module_->locale();
            // Only a model proven to load in a process of its own is loaded here.
            std::optional<fs::path> folder;
            auto catalogue = catalogue_;
            if (locale) {
                // A named local, not a temporary of the co_await expression: g++ 12 destroys those twice.
                auto finding = catalogue->loadableModelFolder(*locale);
                folder = co_await std::move(finding);
            }
            if (!folder) {
                auto name = locale ? locale->identifier : std::string("this module");
                throw recognitionError(recognition_error::modelMissing, "The speech model for " + name + " is not installed.");
            }
            auto borrowing = inBackground([pool = pool_, folder = std::move(*folder)] { return pool->borrow(folder); });
            co_return co_await std::move(borrowing);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            phase_ = Phase::over;
        }
        analysis_->results->finish(failure);
        analysis_->end();
        std::rethrow_exception(failure);
    }

    // Starts the analysis's thread, with mutex_ held. One that cannot start ends the analysis as a
    // failure to begin it does.
    template <class... Arguments>
    void startAnalysis(Arguments&&... arguments) {
        try {
            thread_ = startThread(std::forward<Arguments>(arguments)...);
            phase_ = Phase::running;
        } catch (const ThreadError&) {
            phase_ = Phase::over;
            analysis_->results->finish(std::current_exception());
            analysis_->end();
            throw;
        }
    }

    // Once the analysis is over its thread ends at once.
    void joinThread() {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            thread = std::move(thread_);
        }
        if (thread.joinable()) thread.join();
    }

    std::shared_ptr<const ModelCatalogue> catalogue_;
    std::shared_ptr<DecoderPool> pool_;
    std::shared_ptr<PocketSphinxModule> module_;
    std::shared_ptr<Analysis> analysis_ = std::make_shared<Analysis>();

    std::mutex mutex_;
    Phase phase_ = Phase::idle;
    std::shared_ptr<AsyncStream<AnalyzerInput>> input_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Analyzer> makePocketSphinxAnalyzer(std::shared_ptr<const ModelCatalogue> catalogue,
                                                   std::shared_ptr<DecoderPool> pool,
                                                   std::shared_ptr<Module> module, double longestUtterance) {
    return std::make_shared<PocketSphinxAnalyzer>(std::move(catalogue), std::move(pool), std::move(module),
                                                  longestUtterance);
}

}  // namespace kivo::platform::speech
