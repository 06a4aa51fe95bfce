#include "TauriNativeBridge/NativeNetwork.h"

#include "platform/MainActor.h"
#include "platform/Platform.h"

namespace kivo::bridge {

using platform::MainActor;

NativeNetwork& NativeNetwork::shared() {
    MainActor::assertOnMain();
    static NativeNetwork* instance = [] {
        auto* network = new NativeNetwork;
        // The monitor reports on its own thread; only the main actor writes the answer.
        platform::Platform::current().network->start([](platform::NetworkPath path) {
            bool value = isUnmetered(path);
            MainActor::post([value] { NativeNetwork::shared().unmetered_ = value; });
        });
        return network;
    }();
    return *instance;
}

bool NativeNetwork::unmetered() const {
    MainActor::assertOnMain();
    return unmetered_;
}

bool NativeNetwork::isUnmetered(const platform::NetworkPath& path) {
    return path.satisfied && !path.expensive && !path.constrained;
}

}  // namespace kivo::bridge
