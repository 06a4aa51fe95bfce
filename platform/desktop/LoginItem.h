#pragma once
// The login item of the main application.

#include <filesystem>
#include <memory>

namespace kivo::platform {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual LoginItemStatus status() = 0;
    // Throw PlatformError on failure.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

// An XDG autostart entry, $XDG_CONFIG_HOME/autostart/<bundle id>.desktop, that starts
// `executable`, by default the running one. Registering refuses a path that the entry's Exec
// key cannot carry: one that holds a control character (a line break, a tab, ...) or is not
// UTF-8.
std::shared_ptr<LoginItem> makeAutostartLoginItem(std::filesystem::path executable = {});

}  // namespace kivo::platform
