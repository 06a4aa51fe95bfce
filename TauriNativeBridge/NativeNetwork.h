#pragma once
// Whether the current network path is unmetered: satisfied, not expensive, not constrained.

#include "platform/network/NetworkPath.h"

#include <memory>

namespace kivo::bridge {

class NativeNetwork {
public:
    // The process-wide instance, made on first use with the platform's monitor. Main actor.
    static NativeNetwork& shared();

    // Starts `monitor`; its reports are stored on the main actor.
    explicit NativeNetwork(platform::NetworkPathMonitor& monitor);

    // The last report stored on the main actor; false until the first one arrives.
    bool unmetered() const;

    static bool isUnmetered(const platform::NetworkPath& path);

private:
    // Shared with the monitor's handler, which may outlive a test's instance.
    std::shared_ptr<bool> unmetered_ = std::make_shared<bool>(false);
};

}  // namespace kivo::bridge
