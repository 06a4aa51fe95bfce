#pragma once
// The centre's own records, in one SQLite file: the planned requests with the instant they count
// from, and which of the service's notifications shows which request (so that a later process
// can still close them and recognise a click on them). A notification's id means something only
// to the instance of the service that gave it: every id is kept with that instance's key, and is
// read back only for the same key.

#include "platform/notifications/UserNotifications.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

    struct Shown {
        std::uint32_t id;
        std::string server;
    };
    // What shows the request, by whichever instance.
    std::optional<Shown> shownAs(const std::string& identifier);
    // What the instance `server` shows, and for which request.
    std::optional<std::uint32_t> shownId(const std::string& identifier, const std::string& server);
    std::optional<std::string> shownIdentifier(std::uint32_t id, const std::string& server);
    std::vector<std::string> shown(const std::string& server);
    // Also forgets what any other instance showed: only one serves the name at a time.
    void putShown(const std::string& identifier, std::uint32_t id, const std::string& server);
    void removeShown(const std::string& identifier);
    void removeShownId(std::uint32_t id, const std::string& server);
    // Forgets what every instance but `server` showed (all of it without one), ids stored
    // without an instance among them.
    void keepShownOf(const std::optional<std::string>& server);

private:
    sqlite3* db_ = nullptr;
};

// The key of one instance of a bus service: the bus's id and the instance's unique name. Unique
// names are handed out afresh by every new bus, so the name alone does not outlive a login.
std::string serverKey(std::string_view busId, std::string_view uniqueName);

}  // namespace kivo::platform::notifications
