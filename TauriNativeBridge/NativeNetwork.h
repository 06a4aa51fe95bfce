#pragma once
// Whether the current network path is unmetered: satisfied, not expensive, not constrained.

#include "platform/NetworkPath.h"

namespace kivo::bridge {

class NativeNetwork {
public:
    // Made on first use, when the monitor starts. Main actor.
    static NativeNetwork& shared();

    // The last report stored on the main actor; false until the first one arrives.
    bool unmetered() const;

    static bool isUnmetered(const platform::NetworkPath& path);

private:
    NativeNetwork() = default;
    bool unmetered_ = false;
};

}  // namespace kivo::bridge
