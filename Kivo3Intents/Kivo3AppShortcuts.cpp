/*
 * Lists the application's ready-made shortcuts as records of an intent name, spoken phrases, a
 * short title and a system image, and passes a parameter refresh on to the platform's shortcuts
 * registry when one exists.
 */
#include "Kivo3Intents/Kivo3AppShortcuts.h"

#include "platform/core/Platform.h"
#include "platform/intents/AppShortcuts.h"

namespace kivo::intents {

// The first string of each entry is an intent name exactly as the intents package declares it;
// each phrase is a pair of strings, all but one with an empty second part.
std::vector<platform::intents::AppShortcut> Kivo3AppShortcuts::appShortcuts() {
    // No phrase presets a parameter: each shortcut runs a fresh intent.
    return {
        {"KivoIntent",
         {{"Kivo in ", ""}, {"Kivo this in ", ""}, {"Capture in ", ""}, {"Add to ", ""}, {"Send something with ", ""}},
         "Kivo",
         "square.and.pencil"},
        {"NewKivoIntent", {{"New kivo in ", ""}, {"Open the composer in ", ""}}, "New Kivo", "plus.circle.fill"},
        {"SearchKivoIntent",
         {{"Search ", ""}, {"Find a kivo in ", ""}, {"Search ", " for"}},
         "Search Kivo",
         "magnifyingglass"},
        {"OpenKivoIntent", {{"Open a kivo in ", ""}, {"Show a kivo in ", ""}}, "Open Kivo", "tray.full"},
        {"RouteKivoIntent", {{"Send a kivo in ", ""}, {"Route a kivo in ", ""}}, "Send a Kivo", "arrow.up.forward.app"},
        {"SyncAppleQueueIntent",
         {{"Sync ", ""}, {"Sync my calendar in ", ""}},
         "Sync Apple Calendar",
         "arrow.triangle.2.circlepath"},
    };
}

void Kivo3AppShortcuts::updateAppShortcutParameters() {
    // The platform's registry may be absent; the call then does nothing, which is why it cannot
    // fail.
    if (auto& registry = platform::Platform::current().appShortcuts) registry->updateParameters("Kivo3AppShortcuts");
}

}  // namespace kivo::intents
