#pragma once
// The application's shortcuts, as offered to the system's shortcuts registry.

#include "platform/intents/AppIntents.h"

#include <vector>

namespace kivo::intents {

struct Kivo3AppShortcuts {
    // The ready-made shortcuts, in the order offered; made anew on each call.
    static std::vector<platform::intents::AppShortcut> appShortcuts();
    // Tells the registry that the parameters the shortcuts offer may have changed. Never fails.
    static void updateAppShortcutParameters();
};

}  // namespace kivo::intents
