#pragma once
// Intents that change a kivo that already exists: each queues one change for the host in the
// inbox and touches neither the kivo nor the backend.

#include "Kivo3Intents/Kivo3Entities.h"
#include "platform/core/Task.h"
#include "platform/intents/AppIntents.h"

namespace kivo::intents {

// Any thread. Each `perform` answers with a dialog, or throws the inbox write's error; the run
// holds its own copy of the parameters.

struct RouteKivoIntent {
    KivoEntity target;
    KivoDestinationEntity destination;
    platform::Awaitable<platform::intents::IntentResult> perform() const;
};

struct ChangeKivoTypeIntent {
    KivoEntity target;
    KivoObjectType objectType = KivoObjectType::task;
    platform::Awaitable<platform::intents::IntentResult> perform() const;
};

struct DeleteKivoIntent {
    KivoEntity target;
    platform::Awaitable<platform::intents::IntentResult> perform() const;
};

}  // namespace kivo::intents
