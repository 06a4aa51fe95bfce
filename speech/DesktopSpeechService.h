#pragma once
// The speech engine as the speech-and-language handler sees it: status, asset installation,
// live capture and file transcription.

#include "Lib/NativeFailure.h"
#include "platform/files/FileMove.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::bridge {

enum class DesktopSpeechAssetState { unsupported, downloadable, downloading, installed };

// Where a live capture keeps its audio: the file `name` inside the open folder `folder`.
struct DesktopRecordingLocation {
    std::shared_ptr<const platform::files::Fd> folder;
    std::string name;
};

// One running live transcription.
class DesktopSpeechCapture {
public:
    virtual ~DesktopSpeechCapture() = default;
    // Stops at once; returns once the session's background work has ended. Only the first call
    // has an effect. Never fails.
    virtual Awaitable<void> cancel() = 0;
    // Ends the capture at the end of its input and returns the final text, trimmed. A second
    // call returns the outcome of the first.
    virtual Awaitable<std::string> finish() = 0;
    // The handler, called on the main actor at most once, receives a failure that happens while
    // the session is neither finishing nor cancelled. Installed right after start returned.
    virtual void watchFailure(std::function<void(std::exception_ptr)> handler) = 0;
};

class DesktopSpeechService {
public:
    virtual ~DesktopSpeechService() = default;
    // The status map of a language tag. Never fails.
    virtual Awaitable<json::object> status(std::string language) = 0;
    // Installs the preferred engine's assets and returns the status afterwards. `onProgress`
    // runs on the main actor with a fraction from 0 to 1, or nothing while there is no total.
    virtual Awaitable<json::object> install(std::string language,
                                            std::function<void(std::optional<double>)> onProgress) = 0;
    // Starts a live session that records into `recording`; `onUpdate` receives the text so far
    // on the main actor.
    virtual Awaitable<std::shared_ptr<DesktopSpeechCapture>> start(
        std::string language, DesktopRecordingLocation recording, std::function<void(std::string)> onUpdate) = 0;
    // Transcribes the audio file open in `file` (read from its start) under the request id.
    virtual Awaitable<std::string> transcribe(platform::files::Fd file, std::string language, std::string id) = 0;
    // Stops the file transcription of the id, when one runs.
    virtual Awaitable<void> cancelTranscription(std::string id) = 0;
};

// The engine of this machine, on the platform's speech framework and audio system.
std::shared_ptr<DesktopSpeechService> makeDesktopSpeech();

}  // namespace kivo::bridge
