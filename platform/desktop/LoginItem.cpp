#include "platform/desktop/LoginItem.h"

#include "platform/core/Json.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace kivo::platform {
namespace {

class AutostartLoginItem final : public LoginItem {
public:
    explicit AutostartLoginItem(std::filesystem::path executable) : executable_(std::move(executable)) {}

    LoginItemStatus status() override {
        std::error_code error;
        return std::filesystem::is_regular_file(entryPath(), error) ? LoginItemStatus::enabled
                                                                     : LoginItemStatus::notRegistered;
    }

    void registerItem() override {
        std::error_code error;
        auto executable = executable_;
        if (executable.empty()) executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) throw PlatformError::posix(error.value(), "Cannot find the application");
        auto exec = execArgument(executable.string());
        if (!exec)
            throw PlatformError(file_error::domain, file_error::coderInvalidValue,
                                "Cannot register the login item: the application's path holds a line break or "
                                "another control character, or is not UTF-8, which an autostart entry cannot hold");
        auto path = entryPath();
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) throw PlatformError::posix(error.value(), "Cannot create the autostart folder");
        std::string entry = "[Desktop Entry]\nType=Application\nName=" + applicationName() + "\nExec=" + *exec +
                            "\nX-GNOME-Autostart-enabled=true\n";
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
    // `program` as the one quoted argument of an Exec key, or none when the key cannot hold it.
    // The key is a string value whose escapes are undone before the quoting is: a backslash of
    // the quoting is itself escaped, so "$" is written \\$ and a backslash four times; "%"
    // would start a field code and is doubled. String values carry no control characters.
    static std::optional<std::string> execArgument(const std::string& program) {
        if (!json::isValidUtf8(program)) return std::nullopt;
        std::string out = "\"";
        for (char c : program) {
            auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) return std::nullopt;
            if (c == '"' || c == '`' || c == '$') out += "\\\\";
            else if (c == '\\') out += "\\\\\\";
            else if (c == '%') out += '%';
            out += c;
        }
        return out + '"';
    }

    const std::filesystem::path executable_;
};

}  // namespace

std::shared_ptr<LoginItem> makeAutostartLoginItem(std::filesystem::path executable) {
    return std::make_shared<AutostartLoginItem>(std::move(executable));
}

}  // namespace kivo::platform
