#pragma once
// The intent that brings the application forward ready for a new capture.

#include "platform/core/Task.h"
#include "platform/intents/AppIntents.h"

#include <string>
#include <string_view>

namespace kivo::intents {

struct NewKivoIntent {
    // Runs on the main actor, from any caller. Leaves the pending quick-capture request in the
    // shared defaults, then tells the bridge in-process; an empty result, never a failure.
    platform::Awaitable<platform::intents::IntentResult> perform() const;

    // The line it logs.
    static std::string logLine(std::string_view process, std::string_view bundle, bool appGroupReachable);
};

}  // namespace kivo::intents
