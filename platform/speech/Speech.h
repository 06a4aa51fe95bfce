#pragma once
// On-device speech recognition: the recogniser module types with their locales, the analyzer
// that runs a module over live input or a file, and the inventory of the modules' assets with
// their installation. Real implementation: PocketSphinx with its models installed through
// PackageKit; tests swap in the model (SpeechModel.h) through the platform context.

#include "platform/audio/Audio.h"
#include "platform/core/AsyncStream.h"
#include "platform/core/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform::speech {

// The status of a module's assets as the inventory reports it. An inventory may report a value
// not named here; readers treat such a value as they treat `unsupported`.
enum class AssetStatus : int { unsupported = 0, supported = 1, downloading = 2, installed = 3 };

enum class Preset { progressiveTranscription, progressiveLongDictation };

// A locale as the platform writes its identifier ("en_US").
struct Locale {
    std::string identifier;
    bool operator==(const Locale&) const = default;
};

// One result of a module: the text of a stretch of audio, final or still changing. The stretch's
// start is `rangeStartValue` / `rangeStartTimescale` seconds after the start of the input.
struct Result {
    std::string text;
    bool isFinal = false;
    std::int64_t rangeStartValue = 0;
    std::int32_t rangeStartTimescale = 1;
};

// A recogniser for one locale and preset.
class Module {
public:
    virtual ~Module() = default;
    virtual Locale locale() const = 0;
    // The module's results in order. The stream ends when the analysis finishes, and ends with
    // the analysis's error when it fails.
    virtual std::shared_ptr<AsyncStream<Result>> results() = 0;
};

// One piece of audio for the analyzer, in its format.
using AnalyzerInput = std::shared_ptr<const audio::PCMBuffer>;

// Runs one module over its input, on a thread of its own.
class Analyzer {
public:
    virtual ~Analyzer() = default;
    // The audio format the module takes, or nothing.
    virtual std::optional<audio::AudioFormat> bestAvailableAudioFormat() = 0;
    // Starts consuming `input`; returns once the analysis runs.
    virtual Awaitable<void> start(std::shared_ptr<AsyncStream<AnalyzerInput>> input) = 0;
    // Analyses the whole file and returns when it has been read; with `finishAfterFile` the
    // analysis then finishes, which ends the module's results. Throws the error of reading.
    virtual Awaitable<void> start(std::shared_ptr<audio::AudioFileReader> file, bool finishAfterFile) = 0;
    // Returns once the input has ended and every result of it has been given.
    virtual Awaitable<void> finalizeAndFinishThroughEndOfInput() = 0;
    // Stops at once, ends the results, and returns once the analysis's thread has ended.
    virtual Awaitable<void> cancelAndFinishNow() = 0;
};

// One type of recogniser module.
class Recognizer {
public:
    virtual ~Recognizer() = default;
    // Whether this type can run on this machine at all.
    virtual bool isAvailable() = 0;
    // The supported locale equivalent to `locale` ("en-US", "en_US", "en-us" are one), or none.
    virtual std::optional<Locale> supportedLocale(const Locale& locale) = 0;
    // Every supported locale, as the platform lists them.
    virtual std::vector<Locale> supportedLocales() = 0;
    virtual std::shared_ptr<Module> make(const Locale& locale, Preset preset) = 0;
};

// The progress of an installation: thread-safe.
class Progress {
public:
    // Receives fractionCompleted and totalUnitCount.
    using Observer = std::function<void(double fractionCompleted, std::int64_t totalUnitCount)>;

    // Calls `observer` at once with the current values, then after every change on the thread
    // that changes them, until the returned token is dropped.
    std::shared_ptr<void> observe(Observer observer);
    void update(double fractionCompleted, std::int64_t totalUnitCount);
    double fractionCompleted() const;
    std::int64_t totalUnitCount() const;

private:
    struct Entry;
    mutable std::mutex mutex_;
    double fraction_ = 0;
    std::int64_t total_ = 0;
    std::vector<std::weak_ptr<Entry>> observers_;
};

class AssetInstallationRequest {
public:
    virtual ~AssetInstallationRequest() = default;
    virtual std::shared_ptr<Progress> progress() = 0;
    // Returns when the assets are installed; throws the installer's error (PlatformError).
    virtual Awaitable<void> downloadAndInstall() = 0;
};

class AssetInventory {
public:
    virtual ~AssetInventory() = default;
    virtual Awaitable<AssetStatus> status(const std::vector<std::shared_ptr<Module>>& modules) = 0;
    // Reserves the locale's assets for this application.
    virtual Awaitable<bool> reserve(const Locale& locale) = 0;
    // A request that installs what the modules miss, or nothing when nothing is missing.
    virtual Awaitable<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
        const std::vector<std::shared_ptr<Module>>& modules) = 0;
};

class SpeechFramework {
public:
    virtual ~SpeechFramework() = default;
    // The transcription module type (preferred) and the dictation module type (fallback).
    virtual Recognizer& transcriber() = 0;
    virtual Recognizer& dictation() = 0;
    virtual AssetInventory& assets() = 0;
    // An analyzer for the one module.
    virtual std::shared_ptr<Analyzer> makeAnalyzer(std::shared_ptr<Module> module) = 0;
};

// The framework in force: the platform context's, else the machine's own (made on first use).
SpeechFramework& framework();

// The machine's own: PocketSphinx, its models found in the system's model folder and in the
// application's, installed through PackageKit.
std::shared_ptr<SpeechFramework> makeDesktopSpeechFramework();

}  // namespace kivo::platform::speech
