#pragma once
// The intent that asks the running host to file the captures queued for this device.

#include "platform/core/Task.h"
#include "platform/intents/AppIntents.h"

namespace kivo::bridge {

struct SyncAppleQueueIntent {
    // Runs on the main actor, from any caller. Answers with how many captures the host filed;
    // the sync request's failures (NativeFailure) are thrown as they come.
    platform::Awaitable<platform::intents::IntentResult> perform() const;
};

}  // namespace kivo::bridge
