/*
 * Checks how NativeNetwork classifies a network path and how it picks up a monitor's reports: it
 * reads false until the first report has run on the main actor, then follows each update.
 */
#include "TauriNativeBridge/NativeNetwork.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using bridge::NativeNetwork;
using platform::NetworkPath;

TEST(NativeNetwork, OnlyASatisfiedCheapUnconstrainedPathIsUnmetered) {
    const std::pair<NetworkPath, bool> cases[] = {
        {{true, false, false}, true},
        {{true, true, false}, false},
        {{true, false, true}, false},
        {{false, false, false}, false},
    };
    for (auto& [path, expected] : cases) EXPECT_EQ(NativeNetwork::isUnmetered(path), expected);
}

TEST(NativeNetwork, ReportsReachTheMainActorInOrderAndReadFalseUntilTheFirst) {
    auto monitor = platform::makeModelNetworkPathMonitor();
    std::unique_ptr<NativeNetwork> network;
    // Starts true, so the false read below shows unmetered() answered false before any report
    // arrived.
    bool value = true;
    test::onMain([&] {
        network = std::make_unique<NativeNetwork>(*monitor);
        value = network->unmetered();
    });
    EXPECT_FALSE(value);
    // Runs the posted first report; after it the model monitor's initial path reads as unmetered.
    test::drainMain();
    test::onMain([&] { value = network->unmetered(); });
    EXPECT_TRUE(value);

    monitor->update({true, true, false});
    test::drainMain();
    test::onMain([&] { value = network->unmetered(); });
    EXPECT_FALSE(value);
    // The instance is destroyed on the main actor, where it was made and read.
    test::onMain([&] { network.reset(); });
}

}  // namespace
}  // namespace kivo
