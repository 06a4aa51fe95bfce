#pragma once
// The local language engine: runs the downloaded model file through the on-device runtime. Its
// operations run one at a time on a sequence of their own; while one awaits the runtime, the
// sequence is free, so a cancel or a drop sent meanwhile runs at once.

#include "platform/core/Task.h"

#include <functional>
#include <memory>
#include <string>

namespace kivo::bridge {

class Kivo3DownloadableSplitEngine {
public:
    // Fixed settings of every engine and conversation.
    static constexpr int kMaxNumTokens = 1536;
    static constexpr int kTopK = 1;
    static constexpr float kTopP = 1.0f;
    static constexpr float kTemperature = 0.2f;
    static constexpr int kSeed = 0;

    // `modelPath` is asked for the model file anew at every engine creation.
    explicit Kivo3DownloadableSplitEngine(std::function<std::string()> modelPath);
    ~Kivo3DownloadableSplitEngine();
    Kivo3DownloadableSplitEngine(const Kivo3DownloadableSplitEngine&) = delete;
    Kivo3DownloadableSplitEngine& operator=(const Kivo3DownloadableSplitEngine&) = delete;

    // One reply to one prompt, with the conversation kept from before unless `freshConversation`.
    // Fails with the runtime's error, or with cancellation when the calling task is cancelled: at
    // once while the reply is awaited, after the engine exists while it is being created.
    platform::Awaitable<std::string> generate(std::string prompt, bool freshConversation);
    // Stops the kept conversation's work and drops it; passes on the runtime's error, after the
    // conversation has been dropped. Nothing without a conversation.
    platform::Awaitable<void> cancel();
    // Drops the kept conversation without stopping it: a reply under way still arrives.
    platform::Awaitable<void> dropConversation();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kivo::bridge
