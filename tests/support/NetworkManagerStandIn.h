#pragma once
// NetworkManager on a private system bus: python-dbusmock's networkmanager template with one
// ethernet device, active as the primary connection, whose state and metering the test changes.

#include "tests/support/PrivateBus.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kivo::test {

class NetworkManagerStandIn {
public:
    // NMState and NMMetered values.
    enum : std::uint32_t {
        disconnected = 20,
        connecting = 40,
        connectedLocal = 50,
        connectedSite = 60,
        connectedGlobal = 70,
    };
    enum : std::uint32_t { meteredUnknown = 0, meteredYes = 1, meteredNo = 2, meteredGuessYes = 3, meteredGuessNo = 4 };

    static constexpr const char* kDevice = "/org/freedesktop/NetworkManager/Devices/eth0";
    static constexpr const char* kConnection = "/org/freedesktop/NetworkManager/ActiveConnection/0";

    // Starts the stand-in on `bus`, waits until it has taken the name and sets up the device; the
    // last step announces `state`.
    NetworkManagerStandIn(const PrivateSystemBus& bus, std::uint32_t state, std::uint32_t metered);
    ~NetworkManagerStandIn();
    NetworkManagerStandIn(const NetworkManagerStandIn&) = delete;
    NetworkManagerStandIn& operator=(const NetworkManagerStandIn&) = delete;

    bool running() const { return running_; }

    // Each changes one property and sends its PropertiesChanged signals, as NetworkManager does.
    void setState(std::uint32_t state);
    void setMetered(std::uint32_t metered);
    // "/" for none.
    void setPrimaryConnection(const std::string& path);

private:
    void call(const char* path, const char* member, const char* signature, ...);

    pid_t pid_ = -1;
    bool running_ = false;
    sd_bus* bus_ = nullptr;
};

}  // namespace kivo::test
