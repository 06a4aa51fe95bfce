// The intents of a booted library, run from a terminal with kivo-intents over a private session
// bus: what they leave in the inbox, the host events they raise, and a sync the host answers.

#include "Lib/KivoSharedDefaults.h"
#include "kivo_native.h"
#include "platform/dbus/Services.h"
#include "tests/bridge/CaptureFixture.h"
#include "tests/intents/ToolRun.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/PrivateBus.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kivo::test {
namespace {

using boost::json::object;

class IntentsEndToEnd : public CaptureTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        installProductionRouter();
        installFreshCaptureHandlers();
        home->services = platform::makeDbusServices();
        boot();
        ASSERT_EQ(callAnew("who", "capture.identity", object{{"userId", "u1"}}), resultMessage(nullptr));
    }
    void TearDown() override {
        home->services.reset();
        drainMain();
    }

    // The "syncIds" of the latest "queue" host event that names a waiting sync request.
    static std::optional<std::string> waitingSync() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& message : MessageLog::instance().messages("host")) {
                if (message.at("event") != "queue") continue;
                auto& ids = message.at("value").at("syncIds").as_array();
                if (!ids.empty()) return std::string(ids.front().as_string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    PrivateSessionBus bus;
};

TEST_F(IntentsEndToEnd, ACaptureFromTheTerminalIsListedByCapturePending) {
    auto run = tool({"run", "KivoIntent", "--title", "  Buy milk ", "--notes", "two\nlines"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Caught \u201CBuy milk\u201D.\n");

    auto pending = callAnew("pending", "capture.pending", object{{"userId", "u1"}});
    ASSERT_EQ(pending.at("event"), "result") << pending;
    auto& envelopes = pending.at("value").as_array();
    ASSERT_EQ(envelopes.size(), 1u);
    auto& capture = envelopes[0].at("capture").as_object();
    EXPECT_EQ(capture.at("title"), "Buy milk");
    EXPECT_EQ(capture.at("description"), "two\nlines");
    EXPECT_EQ(envelopes[0].at("review"), false);
}

TEST_F(IntentsEndToEnd, OpenAndNewCaptureReachTheHostAsItsEvents) {
    lib::KivoSharedDefaults::writeRecentSnapshot({{"k1", "Plan", "task", "new", 0, {}, {}, {}, {}, {}}});
    MessageLog::instance().clear();
    ASSERT_EQ(tool({"run", "OpenKivoIntent", "--target", "k1"}).status, 0);
    ASSERT_EQ(tool({"run", "NewKivoIntent"}).status, 0);
    auto events = hostEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "queue"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "capture"), events.end());
    EXPECT_EQ(callAnew("open", "capture.openRequests"),
              resultMessage(object{{"kivoId", "k1"}, {"composer", true}}));

    // An identifier that names no recent kivo is refused before anything is stored.
    auto unknown = tool({"run", "OpenKivoIntent", "--target", "k9"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "\u201Ck9\u201D is not one of the choices for Kivo.\n");
}

TEST_F(IntentsEndToEnd, TheHostAnswersTheSyncIntent) {
    MessageLog::instance().clear();
    auto running = std::async(std::launch::async, [] { return tool({"run", "SyncAppleQueueIntent"}); });
    auto requestId = waitingSync();
    ASSERT_TRUE(requestId);
    EXPECT_EQ(callAnew("sync", "apple.completeSync", object{{"requestId", *requestId}, {"count", 2}}),
              resultMessage(nullptr));
    auto outcome = running.get();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Filed 2 queued items.\n");
}

TEST_F(IntentsEndToEnd, ChoicesFollowTheValuesTheyDependOn) {
    lib::KivoSharedDefaults::writeDestinationsCache(
        {{"alpha", "d1", "Launch", std::nullopt}, {"beta", "d2", "Ops", std::string("p")}});
    EXPECT_EQ(tool({"options", "KivoIntent", "destination", "--app", "alpha"}).out, "alpha::d1\tLaunch\tAlpha\n");
    EXPECT_EQ(tool({"options", "KivoIntent", "destination", "--app", "beta"}).out, "beta::d2\tOps\tBeta\n");
    // The route intent serves no capture: every destination.
    EXPECT_EQ(tool({"options", "RouteKivoIntent", "destination"}).out,
              "alpha::d1\tLaunch\tAlpha\nbeta::d2\tOps\tBeta\n");
    auto types = tool({"options", "ChangeKivoTypeIntent", "objectType"});
    EXPECT_EQ(types.out.substr(0, types.out.find('\n')), "task\tTask");
}

TEST_F(IntentsEndToEnd, AMissingRequiredValueAnswersWithItsPrompt) {
    auto run = tool({"run", "SearchKivoIntent"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("What are you looking for?"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kivo::test
