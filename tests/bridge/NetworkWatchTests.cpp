// The network status as the host sees it: in apple.watch's ticks, and as NativeNetwork stores the
// desktop monitor's reports.

#include "tests/bridge/CaptureFixture.h"

#include "TauriNativeBridge/NativeApple.h"
#include "TauriNativeBridge/NativeNetwork.h"
#include "tests/support/NetworkManagerStandIn.h"
#include "tests/support/PrivateBus.h"

#include <chrono>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using platform::NetworkPath;

class NetworkWatchTest : public CaptureTest {
protected:
    NetworkWatchTest() { onMain([] { bridge::NativeApple::watchPeriod = 20ms; }); }
    ~NetworkWatchTest() override {
        // The model is the process's: later tests find it as the first report left it.
        networkModel()->update({true, false, false});
        onMain([] { bridge::NativeApple::watchPeriod = std::chrono::seconds(30); });
    }

    // Whether a tick of `id` reads `unmetered` within the next 200.
    static bool tickReads(const std::string& id, bool unmetered) {
        for (auto seen = MessageLog::instance().messages(id).size(), last = seen + 200; seen < last; ++seen) {
            auto messages = MessageLog::instance().waitCount(id, seen + 1);
            if (messages.size() <= seen) return false;
            const auto& message = messages.back();
            if (message.at("event") == "tick" && message.at("value").at("unmetered") == unmetered) return true;
        }
        return false;
    }
};

TEST_F(NetworkWatchTest, TheTickFollowsThePath) {
    sendRequest("w", "apple.watch");
    EXPECT_TRUE(tickReads("w", true));
    const std::pair<NetworkPath, bool> changes[] = {
        {{true, true, false}, false},
        {{true, false, false}, true},
        {{false, false, false}, false},
        {{true, false, false}, true},
    };
    for (const auto& [path, unmetered] : changes) {
        networkModel()->update(path);
        EXPECT_TRUE(tickReads("w", unmetered)) << unmetered;
    }
    kivo_native_cancel("w");
    EXPECT_EQ(finalMessage("w"), errorMessage("cancelled", "Operation cancelled."));
}

TEST_F(NetworkWatchTest, NetworkManagersChangesReachTheMainActor) {
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.running());
    NetworkManagerStandIn manager(bus, NetworkManagerStandIn::connectedGlobal, NetworkManagerStandIn::meteredNo);
    ASSERT_TRUE(manager.running());
    auto monitor = platform::makeDesktopNetworkPathMonitor();
    std::unique_ptr<bridge::NativeNetwork> network;
    onMain([&] { network = std::make_unique<bridge::NativeNetwork>(*monitor); });
    auto reads = [&](bool expected) {
        for (auto until = std::chrono::steady_clock::now() + test::patience; std::chrono::steady_clock::now() < until;) {
            bool value = !expected;
            onMain([&] { value = network->unmetered(); });
            if (value == expected) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(reads(true));
    manager.setMetered(NetworkManagerStandIn::meteredGuessYes);
    EXPECT_TRUE(reads(false));
    manager.setMetered(NetworkManagerStandIn::meteredNo);
    EXPECT_TRUE(reads(true));
    manager.setState(NetworkManagerStandIn::connecting);
    EXPECT_TRUE(reads(false));
    // The monitor stops before the instance goes; a report already posted finds its own state.
    monitor.reset();
    onMain([&] { network.reset(); });
}

}  // namespace
}  // namespace kivo::test
