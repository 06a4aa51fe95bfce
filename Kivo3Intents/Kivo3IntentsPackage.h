#pragma once
// The intents, entities and shortcuts the application declares to the system: one place for
// their titles, parameters and prompts.

#include "platform/intents/AppIntents.h"

#include <string_view>
#include <vector>

namespace kivo::intents::Kivo3IntentsPackage {

// Every intent, in a fixed order.
std::vector<platform::intents::IntentDeclaration> declarations();
// The declaration of the intent `name`; none when there is no such intent.
const platform::intents::IntentDeclaration* declaration(std::string_view name);

}  // namespace kivo::intents::Kivo3IntentsPackage
