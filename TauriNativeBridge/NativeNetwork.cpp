/*
 * Keeps one process-wide answer to whether the network is unmetered; the monitor's reports are
 * written to it on the main actor, and it is read there too.
 */
#include "TauriNativeBridge/NativeNetwork.h"

#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"

namespace kivo::bridge {

using platform::MainActor;

NativeNetwork& NativeNetwork::shared() {
    MainActor::assertOnMain();
    static auto* instance = new NativeNetwork(*platform::Platform::current().network);
    return *instance;
}

NativeNetwork::NativeNetwork(platform::NetworkPathMonitor& monitor) {
    // The monitor reports on its own thread; only the main actor writes the answer.
    monitor.start([state = unmetered_](platform::NetworkPath path) {
        MainActor::post([state, value = isUnmetered(path)] { *state = value; });
    });
}

bool NativeNetwork::unmetered() const {
    MainActor::assertOnMain();
    return *unmetered_;
}

bool NativeNetwork::isUnmetered(const platform::NetworkPath& path) {
    // Any one of unsatisfied, expensive or constrained makes the path count as metered.
    return path.satisfied && !path.expensive && !path.constrained;
}

}  // namespace kivo::bridge
