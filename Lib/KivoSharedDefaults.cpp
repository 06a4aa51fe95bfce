#include "Lib/KivoSharedDefaults.h"

#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "platform/UserDefaults.h"

namespace kivo::lib::KivoSharedDefaults {

namespace {

std::shared_ptr<platform::BundleInfo> bundle() { return platform::Platform::current().bundle; }

}  // namespace

bool isProduction() {
    auto info = bundle();
    if (!info) return false;
    auto environment = info->string("KivoBackendEnvironment");
    return environment && *environment == "production";
}

std::string suiteName() {
    auto info = bundle();
    if (auto group = info ? info->string("KivoAppGroupIdentifier") : std::nullopt) return *group;
    return std::string(defaultGroupIdentifier);
}

std::string storageKey(std::string_view key) {
    return isProduction() ? "production." + std::string(key) : std::string(key);
}

std::shared_ptr<platform::UserDefaults> suite() {
    auto& store = platform::Platform::current().defaults;
    return store ? store->suite(suiteName()) : nullptr;
}

std::optional<std::filesystem::path> containerBase() {
    auto root = platform::folders::groupContainer(suiteName());
    if (!root) return std::nullopt;
    return isProduction() ? *root / "Production" : *root;
}

}  // namespace kivo::lib::KivoSharedDefaults
