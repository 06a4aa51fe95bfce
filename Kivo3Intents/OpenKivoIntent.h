#pragma once
// Opening one recent kivo in the host's window.

#include "Kivo3Intents/Kivo3Entities.h"
#include "platform/intents/AppIntents.h"

namespace kivo::intents {

struct OpenKivoIntent {
    KivoEntity target;

    // Main actor. Stores the kivo as the pending open request, then posts openSpecificKivo with
    // {"kivoId": id}, so that whoever reacts finds the request in place. Never fails.
    platform::intents::IntentResult perform() const;
};

}  // namespace kivo::intents
