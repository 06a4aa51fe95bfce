#pragma once
// What the share program's tests share: a request that records how it ended, the work's steps
// scripted (files staged, waits the test releases, failures), the stand-in host copied to a place
// of its own, and waiting for the main actor's state.

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "extensions/KivoNativeShare/ShareProgram.h"
#include "extensions/KivoNativeShare/ShareViewController.h"
#include "platform/core/MainActor.h"
#include "platform/core/Task.h"
#include "tests/support/Files.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

namespace fs = std::filesystem;

// How the request ended, read on the main actor.
struct RecordingRequest : share::ExtensionContext {
    std::vector<platform::ExtensionItem> inputItems() const override { return {}; }
    void completeRequest() override { ++completions; }
    void cancelRequest(const platform::PlatformError& error) override { cancellations.push_back(error); }

    int completions = 0;
    std::vector<platform::PlatformError> cancellations;
    int ends() const { return completions + int(cancellations.size()); }
};

// A point where a scripted step waits until the test lets it go on.
struct Gate {
    // With `cancellable` false the step goes on waiting through a cancellation, as work that
    // finishes in the same moment does.
    explicit Gate(bool cancellable = true) : cancellable(cancellable) {}
    platform::Awaitable<void> pass() {
        reached = true;
        std::function<void()> onCancel;
        if (!cancellable) onCancel = [] {};
        // A named local, not a temporary of the co_await expression (g++ 12 destroys those twice).
        auto waiting = wait->wait(std::move(onCancel));
        co_await std::move(waiting);
    }
    // From the test's thread.
    void open() { wait->resume(); }

    bool cancellable;
    bool reached = false;
    std::shared_ptr<platform::OneShot<void>> wait = platform::OneShot<void>::make();
};

// The work's steps: `staging` files are staged in the staging folder, then the gate (if any) is
// passed, then `failure` (if any) is thrown; the kivo names the staged files.
struct ScriptedWork {
    int staging = 1;
    std::shared_ptr<Gate> prepareGate;
    std::optional<platform::PlatformError> prepareFailure;
    std::shared_ptr<Gate> wakeGate;
    std::optional<platform::PlatformError> wakeFailure;
    bool prepareReturned = false;
    std::vector<fs::path> stagedFiles;
    int wakes = 0;

    share::ShareSteps steps(platform::ContinuousClock::duration delay) {
        share::ShareSteps steps;
        steps.presentationDelay = delay;
        steps.prepare = [this](lib::NativeReviewPreparation& preparation, std::vector<platform::ExtensionItem>,
                               fs::path root) { return prepare(preparation, std::move(root)); };
        steps.wakeHost = [this] { return wake(); };
        return steps;
    }

    platform::Awaitable<lib::Kivo3PendingKivo> prepare(lib::NativeReviewPreparation& preparation, fs::path root) {
        std::vector<lib::Kivo3StagedFile> files;
        for (int i = 0; i < staging; ++i) {
            auto name = "staged-" + std::to_string(i) + ".txt";
            writeFile(root / name, "contents");
            preparation.staged.push_back(root / name);
            stagedFiles.push_back(root / name);
            files.push_back({name, name, "text/plain"});
        }
        if (prepareGate) co_await prepareGate->pass();
        if (prepareFailure) throw *prepareFailure;
        prepareReturned = true;
        co_return lib::NativeReviewPreparation::capture({"Shared note"}, {}, files);
    }

    platform::Awaitable<void> wake() {
        ++wakes;
        if (wakeGate) co_await wakeGate->pass();
        if (wakeFailure) throw *wakeFailure;
    }
};

// Polls `condition` on the main actor until it holds; false after the tests' patience.
inline bool eventually(const std::function<bool()>& condition) {
    return waitUntil(
        [&] {
            bool holds = false;
            onMain([&] { holds = condition(); });
            return holds;
        },
        patience, std::chrono::milliseconds(5));
}

// The stand-in host copied to `file`: a program of its own location, so that only the copies a
// test starts count as running it. Each copy records how it was started beside itself.
inline fs::path copyStandInHost(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file(KIVO_STAND_IN_SHARE_HOST, file, fs::copy_options::overwrite_existing);
    fs::permissions(file, fs::perms::owner_all);
    return fs::canonical(file);
}

// The record of the copy at `host`, once it has written one; empty after a minute.
inline std::string recordOf(const fs::path& host) {
    auto file = host.string() + ".record";
    test::waitUntil([&] { return fs::exists(file); }, test::patience, std::chrono::milliseconds(10));
    return readFile(file);
}

// The arguments a record lists, one "arg " line each.
inline std::string argumentsOf(const std::string& record) {
    auto end = record.find('\n');
    return end == std::string::npos ? std::string() : record.substr(end + 1);
}

// Ends the copy at `host` when it runs.
inline void endHost(const fs::path& host) {
    auto file = host.string() + ".record";
    if (!fs::exists(file)) return;
    auto record = readFile(file);
    if (record.starts_with("pid ")) ::kill(std::stoi(record.substr(4)), SIGTERM);
}

using Variable = ScopedVariable;

}  // namespace kivo::test
