#pragma once
// A D-Bus daemon of the test's own that stands in for the system bus: DBUS_SYSTEM_BUS_ADDRESS
// points at it for the fixture's lifetime. It starts no service on demand, so a name is on it only
// when a stand-in has taken it.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kivo::test {

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool running() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }
    // Whether `name` has an owner on the bus.
    bool hasOwner(const std::string& name) const;

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::string address_;
    std::optional<std::string> saved_;
};

}  // namespace kivo::test
