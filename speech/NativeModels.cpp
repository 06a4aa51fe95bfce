#include "speech/NativeModels.h"

namespace kivo::bridge {

namespace {

constexpr std::string_view kMethods[]{
    "speech.status",
    "speech.download",
    "speech.cancelDownload",
    "speech.unload",
    "speech.transcribe",
    "speech.openRecordings",
    "speech.recording",
    "speech.recordingInfo",
    "speech.recordingChunk",
    "speech.start",
    "speech.stop",
    "language.status",
    "language.download",
    "language.cancelDownload",
    "language.unload",
    "language.generate",
};

}  // namespace

std::span<const std::string_view> NativeModels::methods() { return kMethods; }

// No speech engine or language model is available yet: every method is unknown here.
Awaitable<json::value> NativeModels::perform(std::string method, json::object args, std::string id,
                                             NativeModelHost& host) {
    throw NativeFailure("unsupported", "Unsupported model operation.");
    co_return nullptr;
}

Awaitable<void> NativeModels::cancel(std::string id) { co_return; }

}  // namespace kivo::bridge
