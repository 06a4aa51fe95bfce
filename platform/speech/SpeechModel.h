#pragma once
// An in-process speech framework that tests script: per module type its availability, locales
// and asset status (any value, also one outside AssetStatus); the asset reservation, request and
// installation with their progress and outcome; analyzers whose format, start, results and end
// the test decides, and which record the audio they were given.

#include "platform/speech/Speech.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::platform::speech {

class SpeechModel final : public SpeechFramework {
public:
    enum class Kind { transcriber, dictation };

    // What an installation request does once asked to download and install.
    struct Installation {
        enum class Outcome { succeed, fail, stall };
        Outcome outcome = Outcome::succeed;
        // The progress when the request is made (fractionCompleted, totalUnitCount), then each
        // update, made on another thread while the request runs.
        std::pair<double, std::int64_t> initial{0, 100};
        std::vector<std::pair<double, std::int64_t>> updates;
        // Thrown by a failing installation.
        std::exception_ptr error;
        // Whether a successful installation leaves the module installed.
        bool installs = true;
    };

    // How the analyzers made from now on behave.
    struct AnalyzerScript {
        std::optional<audio::AudioFormat> format = audio::AudioFormat{16000, 1, audio::SampleFormat::int16, true};
        std::exception_ptr startError;
        // Given once the input has ended, or once a file has been read to its end.
        std::vector<Result> atEnd;
        // The results end with this error instead of normally.
        std::exception_ptr endError;
        // The results do not end by themselves: only cancelAndFinishNow ends them.
        bool stallAtEnd = false;
        // Reading a file waits until the analysis is cancelled.
        bool stallFile = false;
        // Keep every input buffer, or only count them.
        bool keepInputs = true;
        // The analysis takes no input until releaseInput.
        bool inputHeld = false;
    };

    class ModelAnalyzer;
    struct Shared;

    SpeechModel();
    ~SpeechModel() override;

    Recognizer& transcriber() override;
    Recognizer& dictation() override;
    AssetInventory& assets() override;
    std::shared_ptr<Analyzer> makeAnalyzer(std::shared_ptr<Module> module) override;

    // Scripting; any thread. A module type starts available, without locales; an asset starts
    // unsupported.
    void setAvailable(Kind kind, bool available);
    void setLocales(Kind kind, std::vector<std::string> identifiers);
    void setStatus(Kind kind, const std::string& locale, AssetStatus status);
    AssetStatus status(Kind kind, const std::string& locale) const;
    void setInstallation(Installation installation);
    // No request comes back, as when nothing can be installed.
    void setNoRequest(bool noRequest);
    void setReserveError(std::exception_ptr error);
    void setRequestError(std::exception_ptr error);
    void setAnalyzerScript(AnalyzerScript script);

    // What happened.
    int reservations() const;
    int requests() const;
    int downloads() const;
    std::vector<std::shared_ptr<ModelAnalyzer>> analyzers() const;
    std::shared_ptr<ModelAnalyzer> lastAnalyzer() const;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Recognizer> transcriber_;
    std::unique_ptr<Recognizer> dictation_;
    std::unique_ptr<AssetInventory> assets_;
};

// A live analysis takes its input on a thread of its own; a file analysis reads the file on the
// background pool.
class SpeechModel::ModelAnalyzer final : public Analyzer, public std::enable_shared_from_this<ModelAnalyzer> {
public:
    ModelAnalyzer(std::shared_ptr<Module> module, AnalyzerScript script);

    std::optional<audio::AudioFormat> bestAvailableAudioFormat() override;
    Awaitable<void> start(std::shared_ptr<AsyncStream<AnalyzerInput>> input) override;
    Awaitable<void> start(std::shared_ptr<audio::AudioFileReader> file, bool finishAfterFile) override;
    Awaitable<void> finalizeAndFinishThroughEndOfInput() override;
    Awaitable<void> cancelAndFinishNow() override;

    // The test's side; any thread.
    // Gives a result to the module's results now.
    void give(Result result);
    // Ends the module's results with `error`.
    void fail(std::exception_ptr error);
    // While held, the analysis takes no input.
    void holdInput();
    void releaseInput();

    std::size_t inputCount() const;
    std::int64_t inputFrames() const;
    std::vector<AnalyzerInput> inputs() const;
    bool waitForInputs(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Whether the analysis has seen the end of its input (or was cancelled).
    bool inputEnded() const;
    bool waitForInputEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool started() const;
    int cancels() const;

private:
    void run(std::shared_ptr<AsyncStream<AnalyzerInput>> input);
    void readFile(audio::AudioFileReader& file, bool finishAfterFile);
    void record(const AnalyzerInput& buffer);
    // The end of an analysis that was not cancelled: the scripted results, then their end.
    void finishResults();
    void markEnded();
    Awaitable<void> whenEnded();

    std::shared_ptr<Module> module_;
    const AnalyzerScript script_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<AsyncStream<AnalyzerInput>> input_;
    bool held_ = false;
    bool started_ = false;
    bool cancelled_ = false;
    bool inputEnded_ = false;
    bool ended_ = true;
    int cancels_ = 0;
    std::size_t inputCount_ = 0;
    std::int64_t inputFrames_ = 0;
    std::vector<AnalyzerInput> inputs_;
    std::vector<std::shared_ptr<OneShot<void>>> endWaiters_;
};

}  // namespace kivo::platform::speech
