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
    platform::ScopedPlatform scoped;
    scoped->network = monitor;
    bool first = true;
    test::onMain([&] { first = NativeNetwork::shared().unmetered(); });
    EXPECT_FALSE(first);
    test::drainMain();
    bool value = false;
    test::onMain([&] { value = NativeNetwork::shared().unmetered(); });
    EXPECT_TRUE(value);

    monitor->update({true, true, false});
    test::drainMain();
    test::onMain([&] { value = NativeNetwork::shared().unmetered(); });
    EXPECT_FALSE(value);
}

}  // namespace
}  // namespace kivo
