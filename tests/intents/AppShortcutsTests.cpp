// The ready-made shortcuts: each names a declared intent, with its phrases, title and image.

#include "Kivo3Intents/Kivo3AppShortcuts.h"
#include "Kivo3Intents/Kivo3IntentsPackage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::test {
namespace {

using intents::Kivo3AppShortcuts;

// Shortcuts are compared by position, so the order of `expected` must follow the order in which
// `appShortcuts()` returns them.
TEST(AppShortcuts, SixShortcutsOfDeclaredIntents) {
    struct Expected {
        const char* intent;
        // Each phrase with "@" where the application's name goes.
        std::vector<std::string> phrases;
        const char* title;
        const char* image;
    };
    const Expected expected[] = {
        {"KivoIntent",
         {"Kivo in @", "Kivo this in @", "Capture in @", "Add to @", "Send something with @"},
         "Kivo",
         "square.and.pencil"},
        {"NewKivoIntent", {"New kivo in @", "Open the composer in @"}, "New Kivo", "plus.circle.fill"},
        {"SearchKivoIntent", {"Search @", "Find a kivo in @", "Search @ for"}, "Search Kivo", "magnifyingglass"},
        {"OpenKivoIntent", {"Open a kivo in @", "Show a kivo in @"}, "Open Kivo", "tray.full"},
        {"RouteKivoIntent", {"Send a kivo in @", "Route a kivo in @"}, "Send a Kivo", "arrow.up.forward.app"},
        {"SyncAppleQueueIntent", {"Sync @", "Sync my calendar in @"}, "Sync Apple Calendar",
         "arrow.triangle.2.circlepath"},
    };
    auto shortcuts = Kivo3AppShortcuts::appShortcuts();
    // An assertion and not an expectation: on a count mismatch the test stops here instead of
    // indexing `expected` past its end in the loop.
    ASSERT_EQ(shortcuts.size(), std::size(expected));
    for (std::size_t i = 0; i < shortcuts.size(); ++i) {
        const auto& shortcut = shortcuts[i];
        SCOPED_TRACE(shortcut.intent);
        EXPECT_EQ(shortcut.intent, expected[i].intent);
        // A null declaration would mean the shortcut names an intent that the package does not
        // declare.
        EXPECT_NE(intents::Kivo3IntentsPackage::declaration(shortcut.intent), nullptr);
        std::vector<std::string> phrases;
        // Each stored phrase is split around the application's name; rejoining the two halves with
        // "@" gives one string to compare, so a phrase with before "Sync " and after "" becomes
        // "Sync @".
        for (const auto& phrase : shortcut.phrases) phrases.push_back(phrase.before + "@" + phrase.after);
        EXPECT_EQ(phrases, expected[i].phrases);
        EXPECT_EQ(shortcut.shortTitle, expected[i].title);
        EXPECT_EQ(shortcut.systemImage, expected[i].image);
    }
}

}  // namespace
}  // namespace kivo::test
