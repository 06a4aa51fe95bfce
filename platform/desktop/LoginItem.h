#pragma once
// The login item of the main application.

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

// An XDG autostart entry, $XDG_CONFIG_HOME/autostart/<bundle id>.desktop, that starts the
// running executable.
std::shared_ptr<LoginItem> makeAutostartLoginItem();

}  // namespace kivo::platform
