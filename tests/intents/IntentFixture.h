#pragma once
// A private home for intents that write into the inbox: running an intent to its end, what the
// inbox and the staging folder then hold, and an inbox that cannot be written.

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "platform/intents/AppIntents.h"
#include "tests/support/Files.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::test {

class IntentTest : public ::testing::Test {
protected:
    // The intent's result; its failure is thrown.
    static platform::intents::IntentResult run(platform::Awaitable<platform::intents::IntentResult> perform) {
        return RunningTask<platform::intents::IntentResult>::start(std::move(perform)).value();
    }

    static std::vector<lib::NativeInboxEnvelope> envelopes() { return lib::Kivo3NativeInbox::pending(); }

    static std::filesystem::path stagingFolder() { return *lib::KivoSharedDefaults::sharedCapturesDirectory(); }

    // The names in the staging folder, sorted.
    static std::vector<std::string> stagedNames() {
        std::vector<std::string> names;
        std::error_code error;
        for (auto& entry : std::filesystem::directory_iterator(stagingFolder(), error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A file where the inbox folder belongs: every append fails.
    static void blockInbox() {
        auto inbox = *lib::KivoSharedDefaults::containerBase() / "NativeInbox";
        std::filesystem::create_directories(inbox.parent_path());
        writeFile(inbox, "not a folder");
    }

    TemporaryHome home;
};

}  // namespace kivo::test
