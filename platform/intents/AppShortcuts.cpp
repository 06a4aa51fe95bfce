/*
 * Keeps a per-provider count of parameter refreshes behind one mutex, so updates from any thread
 * and the count reads that tests make see the same map.
 */
#include "platform/intents/AppShortcuts.h"

#include <map>
#include <mutex>
#include <string>

namespace kivo::platform {
namespace {

class ModelAppShortcutsRegistry final : public AppShortcutsRegistry {
public:
    void updateParameters(std::string_view provider) override {
        std::lock_guard lock(mutex_);
        auto found = updates_.find(provider);
        // The first refresh of a provider inserts a count of 1 and later ones add to it, so a
        // provider never refreshed reads 0.
        if (found == updates_.end()) updates_.emplace(std::string(provider), 1);
        else ++found->second;
    }

    std::size_t parameterUpdates(std::string_view provider) const override {
        std::lock_guard lock(mutex_);
        auto found = updates_.find(provider);
        return found == updates_.end() ? 0 : found->second;
    }

private:
    mutable std::mutex mutex_;
    // The transparent std::less<> lets find take the string_view as it is; a key string is built
    // only on a provider's first insert.
    std::map<std::string, std::size_t, std::less<>> updates_;
};

}  // namespace

std::shared_ptr<AppShortcutsRegistry> makeModelAppShortcutsRegistry() {
    return std::make_shared<ModelAppShortcutsRegistry>();
}

}  // namespace kivo::platform
