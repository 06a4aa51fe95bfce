#include "platform/desktop/LoginItem.h"

#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"

#include <cerrno>
#include <fstream>
#include <unistd.h>

namespace kivo::platform {
namespace {

class AutostartLoginItem final : public LoginItem {
public:
    LoginItemStatus status() override {
        std::error_code error;
        return std::filesystem::is_regular_file(entryPath(), error) ? LoginItemStatus::enabled
                                                                     : LoginItemStatus::notRegistered;
    }

    void registerItem() override {
        std::error_code error;
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) throw PlatformError::posix(error.value(), "Cannot find the application");
        auto path = entryPath();
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) throw PlatformError::posix(error.value(), "Cannot create the autostart folder");
        std::string entry = "[Desktop Entry]\nType=Application\nName=" + applicationName() + "\nExec=" +
                            quoted(executable.string()) + "\nX-GNOME-Autostart-enabled=true\n";
        folders::writeAtomically(path, entry, 0644);
    }

    void unregisterItem() override {
        if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT)
            throw PlatformError::posix(errno, "Cannot remove the login item");
    }

private:
    static std::string applicationName() {
        return Platform::current().bundle->identifier().value_or("KivoDesktop");
    }
    static std::filesystem::path entryPath() {
        return folders::configHome() / "autostart" / (applicationName() + ".desktop");
    }
    // Exec= quoting of the desktop entry format.
    static std::string quoted(const std::string& path) {
        std::string out = "\"";
        for (char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        return out + '"';
    }
};

}  // namespace

std::shared_ptr<LoginItem> makeAutostartLoginItem() { return std::make_shared<AutostartLoginItem>(); }

}  // namespace kivo::platform
