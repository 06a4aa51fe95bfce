#pragma once
// The application's shortcuts, as offered to the system's shortcuts registry.

namespace kivo::intents {

struct Kivo3AppShortcuts {
    // Tells the registry that the parameters the shortcuts offer may have changed. Never fails.
    static void updateAppShortcutParameters();
};

}  // namespace kivo::intents
