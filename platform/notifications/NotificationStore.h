#pragma once
// The centre's own records, in one SQLite file: the planned requests with the instant they count
// from, and which of the service's notifications shows which request (so that a later process
// can still close them and recognise a click on them).

#include "platform/notifications/UserNotifications.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace kivo::platform::notifications {

class NotificationStore {
public:
    struct Planned {
        NotificationRequest request;
        // A calendar trigger matches after it; an interval runs from it.
        std::chrono::system_clock::time_point since;
    };

    // A database that cannot be opened leaves the records in memory for the process's lifetime.
    explicit NotificationStore(const std::filesystem::path& file);
    ~NotificationStore();
    NotificationStore(const NotificationStore&) = delete;
    NotificationStore& operator=(const NotificationStore&) = delete;

    std::vector<Planned> planned();
    void putPlanned(const Planned& planned);
    void removePlanned(const std::string& identifier);

    std::optional<std::uint32_t> shownId(const std::string& identifier);
    std::optional<std::string> shownIdentifier(std::uint32_t id);
    std::vector<std::string> shown();
    void putShown(const std::string& identifier, std::uint32_t id);
    void removeShown(const std::string& identifier);
    void removeShownId(std::uint32_t id);

private:
    sqlite3* db_ = nullptr;
};

}  // namespace kivo::platform::notifications
