#pragma once
// The system's registry of the application's shortcuts, which is told when the parameters that
// the shortcuts offer may have changed. A model: it counts the refreshes by provider.

#include <cstddef>
#include <memory>
#include <string_view>

namespace kivo::platform {

class AppShortcutsRegistry {
public:
    virtual ~AppShortcutsRegistry() = default;
    // Any thread; never fails.
    virtual void updateParameters(std::string_view provider) = 0;
    // Test control: how often `provider`'s parameters were refreshed.
    virtual std::size_t parameterUpdates(std::string_view provider) const = 0;
};

std::shared_ptr<AppShortcutsRegistry> makeModelAppShortcutsRegistry();

}  // namespace kivo::platform
