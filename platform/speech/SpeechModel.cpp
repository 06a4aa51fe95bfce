/*
 * Implements the scripted framework around one Shared block of settings and counters, held by the
 * SpeechModel and by every recogniser, inventory and installation request it hands out.
 * Recognisers answer availability and locales from it. The inventory reports statuses and builds
 * requests that play the scripted progress on the background pool and write the resulting status
 * back. Each analyzer copies the script in force when made. A live analysis takes input on a
 * detached thread and a file analysis reads on the background pool; both reach markEnded, which
 * resumes the awaiters of whenEnded.
 */
#include "platform/speech/SpeechModel.h"

#include "platform/core/Background.h"
#include "platform/core/PlatformError.h"

#include <algorithm>
#include <map>

namespace kivo::platform::speech {

namespace {

using Kind = SpeechModel::Kind;

// Maps '-' to '_' and ASCII capitals to lower case, so "en-US" and "en_us" both become "en_us";
// other characters are kept.
std::string normalized(std::string identifier) {
    for (auto& c : identifier) {
        if (c == '-') c = '_';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return identifier;
}

}  // namespace

// All fields are read and written only under `mutex`; the two-element arrays are indexed by
// int(Kind), transcriber 0 and dictation 1.
struct SpeechModel::Shared {
    mutable std::mutex mutex;
    bool available[2] = {true, true};
    std::vector<std::string> locales[2];
    // Keyed by kind and the identifier exactly as the module carries it, not normalized; a missing
    // key reads as unsupported.
    std::map<std::pair<Kind, std::string>, AssetStatus> statuses;
    Installation installation;
    bool noRequest = false;
    std::exception_ptr reserveError;
    std::exception_ptr requestError;
    AnalyzerScript analyzerScript;
    int reservations = 0;
    int requests = 0;
    int downloads = 0;
    std::vector<std::shared_ptr<ModelAnalyzer>> analyzers;

    AssetStatus status(Kind kind, const std::string& locale) const {
        std::lock_guard lock(mutex);
        auto found = statuses.find({kind, locale});
        return found == statuses.end() ? AssetStatus::unsupported : found->second;
    }
    void setStatus(Kind kind, const std::string& locale, AssetStatus status) {
        std::lock_guard lock(mutex);
        statuses[{kind, locale}] = status;
    }
};

namespace {

// Each module makes its own results stream at construction; its analyzer writes to that stream and
// the consumer reads the same one.
class ModelModule final : public Module {
public:
    ModelModule(Kind kind, Locale locale) : kind(kind), locale_(std::move(locale)) {}
    Locale locale() const override { return locale_; }
    std::shared_ptr<AsyncStream<Result>> results() override { return results_; }

    const Kind kind;

private:
    Locale locale_;
    std::shared_ptr<AsyncStream<Result>> results_ = AsyncStream<Result>::make();
};

class ModelRecognizer final : public Recognizer {
public:
    ModelRecognizer(std::shared_ptr<SpeechModel::Shared> shared, Kind kind) : shared_(std::move(shared)), kind_(kind) {}

    bool isAvailable() override {
        std::lock_guard lock(shared_->mutex);
        return shared_->available[int(kind_)];
    }
    // Compares normalized forms but returns the listed entry, so asking for "en-us" against a
    // listed "en_US" yields "en_US"; an empty identifier is refused first.
    std::optional<Locale> supportedLocale(const Locale& locale) override {
        if (locale.identifier.empty()) return std::nullopt;
        const auto wanted = normalized(locale.identifier);
        for (const auto& supported : supportedLocales())
            if (normalized(supported.identifier) == wanted) return supported;
        return std::nullopt;
    }
    std::vector<Locale> supportedLocales() override {
        std::lock_guard lock(shared_->mutex);
        std::vector<Locale> locales;
        for (const auto& identifier : shared_->locales[int(kind_)]) locales.push_back(Locale{identifier});
        return locales;
    }
    // The preset is ignored and the locale kept as given, so status lookups for this module use
    // that exact identifier.
    std::shared_ptr<Module> make(const Locale& locale, Preset) override {
        return std::make_shared<ModelModule>(kind_, locale);
    }

private:
    std::shared_ptr<SpeechModel::Shared> shared_;
    Kind kind_;
};

// Holds its own copy of the installation script, so a later setInstallation does not change a
// request already made.
class ModelRequest final : public AssetInstallationRequest {
public:
    ModelRequest(std::shared_ptr<SpeechModel::Shared> shared, Kind kind, std::string locale,
                 SpeechModel::Installation script)
        : shared_(std::move(shared)), kind_(kind), locale_(std::move(locale)), script_(std::move(script)) {
        progress_->update(script_.initial.first, script_.initial.second);
    }

    std::shared_ptr<Progress> progress() override { return progress_; }

    Awaitable<void> downloadAndInstall() override {
        // Restored when the attempt fails, is interrupted or does not install: a supported asset
        // goes to downloading and back to supported.
        const AssetStatus before = shared_->status(kind_, locale_);
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->downloads;
        }
        shared_->setStatus(kind_, locale_, AssetStatus::downloading);
        auto progress = progress_;
        auto updates = script_.updates;
        // Captures copies of the progress and updates, and runs on the background pool, so
        // observers see the updates on that thread in list order.
        auto report = [progress, updates] {
            for (const auto& [fraction, total] : updates) progress->update(fraction, total);
        };
        std::exception_ptr failure;
        // Every exception from the steps below is caught so the status is written back before it
        // is thrown again.
        try {
            co_await inBackground(std::move(report));
            if (script_.outcome == SpeechModel::Installation::Outcome::fail) {
                if (script_.error) std::rethrow_exception(script_.error);
                throw PlatformError("KivoSpeechModel", 1, "The installation failed.");
            }
            if (script_.outcome == SpeechModel::Installation::Outcome::stall) {
                // Ends only when the awaiting task is cancelled.
                auto never = OneShot<void>::make();
                co_await never->wait();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // A success with `installs` false leaves the earlier status instead of installed.
        const bool installed = !failure && script_.installs;
        shared_->setStatus(kind_, locale_, installed ? AssetStatus::installed : before);
        if (failure) std::rethrow_exception(failure);
    }

private:
    std::shared_ptr<SpeechModel::Shared> shared_;
    Kind kind_;
    std::string locale_;
    SpeechModel::Installation script_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

// Looks only at the first module; an empty list, or a first module that is not a ModelModule,
// means unsupported or no request.
class ModelInventory final : public AssetInventory {
public:
    explicit ModelInventory(std::shared_ptr<SpeechModel::Shared> shared) : shared_(std::move(shared)) {}

    Awaitable<AssetStatus> status(const std::vector<std::shared_ptr<Module>>& modules) override {
        auto* module = modules.empty() ? nullptr : dynamic_cast<ModelModule*>(modules.front().get());
        if (!module) co_return AssetStatus::unsupported;
        co_return shared_->status(module->kind, module->locale().identifier);
    }

    // Counts every call, including one that then throws the scripted error; the locale is not
    // used.
    Awaitable<bool> reserve(const Locale&) override {
        std::exception_ptr error;
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->reservations;
            error = shared_->reserveError;
        }
        if (error) std::rethrow_exception(error);
        co_return true;
    }

    // The counter goes up before any check, so a call that throws, returns nothing or finds the
    // asset installed still counts.
    Awaitable<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
        const std::vector<std::shared_ptr<Module>>& modules) override {
        auto* module = modules.empty() ? nullptr : dynamic_cast<ModelModule*>(modules.front().get());
        SpeechModel::Installation script;
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->requests;
            if (shared_->requestError) std::rethrow_exception(shared_->requestError);
            if (shared_->noRequest || !module) co_return nullptr;
            script = shared_->installation;
        }
        // Only an installed asset skips the request; any other status, unsupported included, gets
        // one.
        if (shared_->status(module->kind, module->locale().identifier) == AssetStatus::installed) co_return nullptr;
        co_return std::make_shared<ModelRequest>(shared_, module->kind, module->locale().identifier, std::move(script));
    }

private:
    std::shared_ptr<SpeechModel::Shared> shared_;
};

}  // namespace

SpeechModel::SpeechModel()
    : shared_(std::make_shared<Shared>()),
      transcriber_(std::make_unique<ModelRecognizer>(shared_, Kind::transcriber)),
      dictation_(std::make_unique<ModelRecognizer>(shared_, Kind::dictation)),
      assets_(std::make_unique<ModelInventory>(shared_)) {}

SpeechModel::~SpeechModel() = default;

Recognizer& SpeechModel::transcriber() { return *transcriber_; }
Recognizer& SpeechModel::dictation() { return *dictation_; }
AssetInventory& SpeechModel::assets() { return *assets_; }

std::shared_ptr<Analyzer> SpeechModel::makeAnalyzer(std::shared_ptr<Module> module) {
    std::lock_guard lock(shared_->mutex);
    auto analyzer = std::make_shared<ModelAnalyzer>(std::move(module), shared_->analyzerScript);
    shared_->analyzers.push_back(analyzer);
    return analyzer;
}

void SpeechModel::setAvailable(Kind kind, bool available) {
    std::lock_guard lock(shared_->mutex);
    shared_->available[int(kind)] = available;
}

void SpeechModel::setLocales(Kind kind, std::vector<std::string> identifiers) {
    std::lock_guard lock(shared_->mutex);
    shared_->locales[int(kind)] = std::move(identifiers);
}

void SpeechModel::setStatus(Kind kind, const std::string& locale, AssetStatus status) {
    shared_->setStatus(kind, locale, status);
}

AssetStatus SpeechModel::status(Kind kind, const std::string& locale) const { return shared_->status(kind, locale); }

void SpeechModel::setInstallation(Installation installation) {
    std::lock_guard lock(shared_->mutex);
    shared_->installation = std::move(installation);
}

void SpeechModel::setNoRequest(bool noRequest) {
    std::lock_guard lock(shared_->mutex);
    shared_->noRequest = noRequest;
}

void SpeechModel::setReserveError(std::exception_ptr error) {
    std::lock_guard lock(shared_->mutex);
    shared_->reserveError = std::move(error);
}

void SpeechModel::setRequestError(std::exception_ptr error) {
    std::lock_guard lock(shared_->mutex);
    shared_->requestError = std::move(error);
}

void SpeechModel::setAnalyzerScript(AnalyzerScript script) {
    std::lock_guard lock(shared_->mutex);
    shared_->analyzerScript = std::move(script);
}

int SpeechModel::reservations() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->reservations;
}

int SpeechModel::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

int SpeechModel::downloads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->downloads;
}

std::vector<std::shared_ptr<SpeechModel::ModelAnalyzer>> SpeechModel::analyzers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->analyzers;
}

std::shared_ptr<SpeechModel::ModelAnalyzer> SpeechModel::lastAnalyzer() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->analyzers.empty() ? nullptr : shared_->analyzers.back();
}

// ended_ starts true, so awaiting the end of an analysis that never started returns at once.
SpeechModel::ModelAnalyzer::ModelAnalyzer(std::shared_ptr<Module> module, AnalyzerScript script)
    : module_(std::move(module)), script_(std::move(script)), held_(script_.inputHeld) {}

std::optional<audio::AudioFormat> SpeechModel::ModelAnalyzer::bestAvailableAudioFormat() { return script_.format; }

// startError is thrown before any state changes, so started() stays false. The detached thread
// holds a strong reference that keeps the analyzer alive until run returns.
Awaitable<void> SpeechModel::ModelAnalyzer::start(std::shared_ptr<AsyncStream<AnalyzerInput>> input) {
    if (script_.startError) std::rethrow_exception(script_.startError);
    {
        std::lock_guard lock(mutex_);
        // A cancelled analysis does not begin again.
        if (cancelled_) co_return;
        started_ = true;
        ended_ = false;
        // Kept so cancelAndFinishNow can terminate the stream the thread is reading.
        input_ = input;
    }
    startDetachedThread([self = shared_from_this(), input = std::move(input)]() mutable { self->run(std::move(input)); });
}

// Awaits the whole read on the background pool; a read error finishes the results with that error,
// marks the analysis ended and is then thrown to the caller.
Awaitable<void> SpeechModel::ModelAnalyzer::start(std::shared_ptr<audio::AudioFileReader> file, bool finishAfterFile) {
    if (script_.startError) std::rethrow_exception(script_.startError);
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) co_return;
        started_ = true;
        ended_ = false;
    }
    auto self = shared_from_this();
    auto reader = file;
    auto work = [self, reader, finishAfterFile] {
        std::exception_ptr failure;
        try {
            self->readFile(*reader, finishAfterFile);
        } catch (...) {
            failure = std::current_exception();
            self->module_->results()->finish(failure);
        }
        self->markEnded();
        if (failure) std::rethrow_exception(failure);
    };
    co_await inBackground(std::move(work));
}

// With stallFile it blocks until cancelled_ is set, then returns without ending the input or the
// results. Otherwise it calls read with 4096 until it returns null, checking for cancellation
// before each call.
void SpeechModel::ModelAnalyzer::readFile(audio::AudioFileReader& file, bool finishAfterFile) {
    if (script_.stallFile) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_; });
        return;
    }
    const auto format = script_.format.value_or(audio::AudioFormat{16000, 1, audio::SampleFormat::int16, true});
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // A cancelled read leaves inputEnded_ false and gives no scripted end results.
            if (cancelled_) return;
        }
        std::shared_ptr<const audio::PCMBuffer> buffer = file.read(format, 4096);
        if (!buffer) break;
        record(buffer);
    }
    {
        std::lock_guard lock(mutex_);
        inputEnded_ = true;
    }
    changed_.notify_all();
    if (finishAfterFile) finishResults();
}

// Takes items while not held until the stream ends or the analysis is cancelled, then marks the
// input ended. Only an analysis that was not cancelled gives the scripted end results; markEnded
// runs either way.
void SpeechModel::ModelAnalyzer::run(std::shared_ptr<AsyncStream<AnalyzerInput>> input) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Waking on cancelled_ too lets a held analysis be cancelled; releaseInput and
            // cancelAndFinishNow both notify.
            changed_.wait(lock, [this] { return !held_ || cancelled_; });
            if (cancelled_) break;
        }
        auto item = input->take();
        if (!item) break;
        record(*item);
    }
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        inputEnded_ = true;
        cancelled = cancelled_;
    }
    changed_.notify_all();
    if (!cancelled) finishResults();
    markEnded();
}

// Offers each scripted result in order, then finishes the stream with endError, which is null for
// a plain end.
void SpeechModel::ModelAnalyzer::finishResults() {
    auto results = module_->results();
    for (const auto& result : script_.atEnd) results->offer(result);
    // The caller has not reached markEnded yet, so whenEnded waits here until cancelAndFinishNow,
    // which finishes the results itself.
    if (script_.stallAtEnd) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_; });
        return;
    }
    results->finish(script_.endError);
}

// A null buffer counts as one input of zero frames; the notify after unlocking serves
// waitForInputs.
void SpeechModel::ModelAnalyzer::record(const AnalyzerInput& buffer) {
    {
        std::lock_guard lock(mutex_);
        ++inputCount_;
        inputFrames_ += buffer ? buffer->frameLength() : 0;
        if (script_.keepInputs) inputs_.push_back(buffer);
    }
    changed_.notify_all();
}

// Waiters are swapped out under the lock and resumed after it is released, so a resumed waiter may
// call back in; later callers see ended_ and return at once.
void SpeechModel::ModelAnalyzer::markEnded() {
    std::vector<std::shared_ptr<OneShot<void>>> waiters;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        waiters.swap(endWaiters_);
    }
    changed_.notify_all();
    for (auto& wait : waiters) wait->resume();
}

// Checking ended_ and registering happen under one lock, so an end between them cannot be missed.
Awaitable<void> SpeechModel::ModelAnalyzer::whenEnded() {
    auto wait = OneShot<void>::make();
    {
        std::lock_guard lock(mutex_);
        if (ended_) co_return;
        endWaiters_.push_back(wait);
    }
    co_await wait->wait();
}

// Does not end the input itself: it returns once the run thread or the file read has called
// markEnded.
Awaitable<void> SpeechModel::ModelAnalyzer::finalizeAndFinishThroughEndOfInput() { co_await whenEnded(); }

// Sets cancelled_ for good, so later starts return without running. It wakes every wait on
// changed_, terminates a live input, finishes the results and awaits the end; for an analysis
// never started that end is already there.
Awaitable<void> SpeechModel::ModelAnalyzer::cancelAndFinishNow() {
    std::shared_ptr<AsyncStream<AnalyzerInput>> input;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        ++cancels_;
        input = input_;
    }
    changed_.notify_all();
    if (input) input->terminate();
    module_->results()->finish();
    co_await whenEnded();
}

void SpeechModel::ModelAnalyzer::give(Result result) { module_->results()->offer(std::move(result)); }

void SpeechModel::ModelAnalyzer::fail(std::exception_ptr error) { module_->results()->finish(std::move(error)); }

void SpeechModel::ModelAnalyzer::holdInput() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void SpeechModel::ModelAnalyzer::releaseInput() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

std::size_t SpeechModel::ModelAnalyzer::inputCount() const {
    std::lock_guard lock(mutex_);
    return inputCount_;
}

std::int64_t SpeechModel::ModelAnalyzer::inputFrames() const {
    std::lock_guard lock(mutex_);
    return inputFrames_;
}

std::vector<AnalyzerInput> SpeechModel::ModelAnalyzer::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

// False if fewer than `count` inputs were recorded within `timeout`.
bool SpeechModel::ModelAnalyzer::waitForInputs(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return inputCount_ >= count; });
}

bool SpeechModel::ModelAnalyzer::inputEnded() const {
    std::lock_guard lock(mutex_);
    return inputEnded_;
}

// run sets inputEnded_ in every case; readFile sets it only after reading to the end.
bool SpeechModel::ModelAnalyzer::waitForInputEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return inputEnded_; });
}

bool SpeechModel::ModelAnalyzer::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

int SpeechModel::ModelAnalyzer::cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

}  // namespace kivo::platform::speech
