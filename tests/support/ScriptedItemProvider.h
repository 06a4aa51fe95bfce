#pragma once
// An item provider whose behaviour a test writes down before sharing it: its types, whether it
// delivers image objects, its suggested name, and each load's answer (a value, an image, a file or
// an error), delayed, held until the test releases it, repeated, or never given. Every load
// answers on a thread of its own, as a sharing program's provider does.

#include "platform/intents/ItemProvider.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class ScriptedItemProvider final : public platform::ItemProvider {
public:
    // Set before the provider is shared; read by the loads' threads.
    // Registered types, most preferred first; conformance goes through the type registry.
    std::vector<std::string> types;
    bool imageObject = false;
    std::optional<std::string> name;

    // The answer to every load, whichever kind it is.
    platform::ProvidedValue value;
    std::optional<platform::Bitmap> image;
    std::optional<std::filesystem::path> file;
    std::optional<platform::PlatformError> error;
    // The delivered file is removed once the completion returns, as a temporary file would be.
    bool removeFileAfterAnswer = false;

    std::chrono::milliseconds delay{0};
    // Answers only once release() is called.
    bool held = false;
    // Never answers.
    bool silent = false;
    // Calls the completion this many times.
    int answers = 1;

    struct Call {
        // "loadItem <type>", "loadImageObject" or "loadFileRepresentation <type>".
        std::string load;
        bool onMainActor;
    };

    ScriptedItemProvider() = default;
    ~ScriptedItemProvider() override;

    bool hasItemConformingTo(std::string_view type) const override;
    bool canLoadImageObject() const override { return imageObject; }
    std::vector<std::string> registeredTypeIdentifiers() const override { return types; }
    std::optional<std::string> suggestedName() const override { return name; }

    void loadItem(std::string type, ItemCompletion completion) override;
    void loadImageObject(ImageCompletion completion) override;
    void loadFileRepresentation(std::string type, FileCompletion completion) override;

    // Lets held loads answer.
    void release();
    // Waits until `count` loads have been called; false after `timeout`.
    bool waitCalled(std::size_t count = 1, std::chrono::milliseconds timeout = patience);
    // Waits until `count` loads have returned from their completions; false after `timeout`.
    bool waitAnswered(std::size_t count = 1, std::chrono::milliseconds timeout = patience);
    std::vector<Call> calls() const;

private:
    void answerLater(std::string load, std::function<void()> answer);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<std::thread> threads_;
    bool released_ = false;
    bool closing_ = false;
    std::size_t answered_ = 0;
};

}  // namespace kivo::test
