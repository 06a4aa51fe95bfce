#pragma once
// The network: the path monitor, which reports every change of the current path from a thread of
// its own, and HTTP transfers (Http.h). Real implementations: NetworkManager on the system bus,
// else the kernel's default route (DesktopNetworkPath.h), and libcurl; tests swap in the model
// monitor and loopback servers.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace kivo::platform {

struct NetworkPath {
    bool satisfied = false;
    bool expensive = false;
    bool constrained = false;

    bool operator==(const NetworkPath&) const = default;
};

class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;
    // Starts reporting to `handler`, on the monitor's own thread, beginning with the current path.
    virtual void start(std::function<void(NetworkPath)> handler) = 0;
};

// The model: one satisfied, unmetered path; tests change it through `update`.
class ModelNetworkPathMonitor : public NetworkPathMonitor {
public:
    void start(std::function<void(NetworkPath)> handler) override;
    void update(NetworkPath path);

private:
    std::mutex mutex_;
    std::function<void(NetworkPath)> handler_;
};

std::shared_ptr<ModelNetworkPathMonitor> makeModelNetworkPathMonitor();

struct DesktopNetworkPathOptions {
    // How often the system bus is tried again while there is none (it has not started yet, or
    // went away with a restart).
    std::chrono::milliseconds busRetry = std::chrono::seconds(5);
};

// The desktop's: NetworkManager on the system bus while it is there, else the kernel's routes
// (platform/network/DesktopNetworkPath.h). Starts nothing until `start`.
std::shared_ptr<NetworkPathMonitor> makeDesktopNetworkPathMonitor(DesktopNetworkPathOptions options = {});

}  // namespace kivo::platform
