#pragma once
// A D-Bus daemon of the test's own that stands in for the session bus or the system bus: the
// environment variable of that bus points at it for the fixture's lifetime. It starts no service
// on demand unless given a folder of service files, so a name is on it only when a stand-in has
// taken it; anyone may own and call anything.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kivo::test {

class PrivateBus {
public:
    enum class Kind { session, system };

    // With `serviceFolder`, the services described there can be started on demand.
    explicit PrivateBus(Kind kind, const std::optional<std::filesystem::path>& serviceFolder = std::nullopt);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return pid_ > 0 && !address_.empty(); }
    // Stops the daemon, which drops every connection and name, and starts a new one at the same
    // address.
    void restart();
    const std::string& address() const { return address_; }
    // Whether `name` has an owner on the bus.
    bool hasOwner(const std::string& name) const;

private:
    void start();
    void stop();

    const char* variable_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::string address_;
    std::optional<std::string> saved_;
};

struct PrivateSessionBus : PrivateBus {
    PrivateSessionBus() : PrivateBus(Kind::session) {}
    explicit PrivateSessionBus(const std::filesystem::path& serviceFolder) : PrivateBus(Kind::session, serviceFolder) {}
};

// DBUS_SYSTEM_BUS_ADDRESS, which sd_bus_open_system honours, names it.
struct PrivateSystemBus : PrivateBus {
    PrivateSystemBus() : PrivateBus(Kind::system) {}
};

}  // namespace kivo::test
