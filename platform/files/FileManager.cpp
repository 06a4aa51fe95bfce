#include "platform/files/FileManager.h"

#include "platform/core/Platform.h"
#include "platform/core/Spawn.h"
#include "platform/core/Url.h"
#include "platform/dbus/SessionBus.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kivo::platform {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
// How long an opener may run before it counts as having shown the folder: some run the file
// manager in the foreground and return only when its window closes.
constexpr auto kOpenerWait = std::chrono::seconds(5);

enum class BusAnswer { shown, refused, absent };

// No file manager owns or can be started for the name.
bool notServed(const sd_bus_error& error) {
    if (!sd_bus_error_is_set(&error)) return true;  // the bus itself is unreachable
    if (sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) return true;
    return std::string_view(error.name).starts_with("org.freedesktop.DBus.Error.Spawn.");
}

BusAnswer askOnBus(const std::filesystem::path& folder) {
    sd_bus* bus = session_bus::open();
    if (!bus) return BusAnswer::absent;
    auto url = fileUrl(folder.string());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kName, kPath, kName, "ShowFolders", &error, &reply, "ass", 1, url.c_str(), "");
    auto answer = r >= 0 ? BusAnswer::shown : notServed(error) ? BusAnswer::absent : BusAnswer::refused;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return answer;
}

bool runOpener(const std::filesystem::path& folder) {
    auto opener = spawnQuietly({"xdg-open", folder.string()});
    if (!opener) return false;
    if (!opener->waitWithin(kOpenerWait)) {
        reapLater(std::move(*opener));
        return true;
    }
    // An opener whose end is not known did not show the folder.
    auto status = opener->status();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class DesktopFileManager final : public FileManager {
public:
    bool showFolder(const std::filesystem::path& folder) override {
        switch (askOnBus(folder)) {
            case BusAnswer::shown: return true;
            case BusAnswer::refused: return false;
            case BusAnswer::absent: break;
        }
        return runOpener(folder);
    }
};

}  // namespace

std::shared_ptr<FileManager> makeDesktopFileManager() { return std::make_shared<DesktopFileManager>(); }

bool ModelFileManager::showFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    shown_.push_back(folder);
    return answer_;
}

void ModelFileManager::setAnswer(bool shows) {
    std::lock_guard lock(mutex_);
    answer_ = shows;
}

std::vector<std::filesystem::path> ModelFileManager::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::shared_ptr<FileManager> fileManager() {
    if (auto& manager = Platform::current().fileManager) return manager;
    // Never destroyed: the library's threads may still ask while the process exits.
    static const auto* desktop = new std::shared_ptr<FileManager>(makeDesktopFileManager());
    return *desktop;
}

}  // namespace kivo::platform
