#include "Kivo3Intents/Kivo3AppShortcuts.h"

#include "platform/AppShortcuts.h"
#include "platform/Platform.h"

namespace kivo::intents {

void Kivo3AppShortcuts::updateAppShortcutParameters() {
    if (auto& registry = platform::Platform::current().appShortcuts) registry->updateParameters("Kivo3AppShortcuts");
}

}  // namespace kivo::intents
