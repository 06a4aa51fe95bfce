// The new-capture intent: the pending request first, then the in-process post; and its log line.

#include "Kivo3Intents/NewKivoIntent.h"
#include "platform/core/MainActor.h"
#include "platform/dbus/NotificationCenter.h"
#include "tests/intents/IntentFixture.h"

#include <chrono>
#include <optional>
#include <vector>

namespace kivo::test {
namespace {

using intents::NewKivoIntent;
using Clock = std::chrono::system_clock;

// Listens for the overlay-open notification and records, at the moment of each post, what the
// pending-open store holds, so the tests can tell whether the request was stored before the post.
class NewKivo : public IntentTest {
protected:
    NewKivo() {
        // Each post must come on the main actor with no object and empty user info, and each post
        // appends exactly one entry to `seen`, so its size counts posts.
        platform::NotificationCenter::defaultCenter().addObserver(
            std::string(lib::KivoSharedDefaults::openKivoOverlay), [this](const platform::Notification& posted) {
                EXPECT_TRUE(platform::MainActor::isOnMain());
                EXPECT_FALSE(posted.object);
                EXPECT_TRUE(posted.userInfo.empty());
                // What an observer finds at the post: the request is already stored.
                if (consume) seen.push_back(lib::KivoSharedDefaults::consumePendingOpen());
                else seen.push_back(std::nullopt);
            });
    }

    // Whether the observer takes the request, as a host would.
    bool consume = true;
    // One entry per post: the consumed pending time, or nullopt when `consume` is false or nothing
    // was stored.
    std::vector<std::optional<Clock::time_point>> seen;
};

TEST_F(NewKivo, StoresTheRequestBeforeItPosts) {
    for (int i = 0; i < 2; ++i) {
        auto before = Clock::now();
        // Two passes show that a request is stored anew on each run, after the observer consumed
        // the previous one; its time falls between a second before `before` and now.
        auto result = run(NewKivoIntent{}.perform());
        EXPECT_FALSE(result.dialog);
        EXPECT_TRUE(result.value.is_null());
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(i + 1));
        ASSERT_TRUE(seen.back());
        EXPECT_GE(*seen.back(), before - std::chrono::seconds(1));
        EXPECT_LE(*seen.back(), Clock::now());
    }
}

TEST_F(NewKivo, RunningTwiceLeavesOneRequestOfTheLaterRun) {
    consume = false;
    // An hour-old request stands in the store. Since nothing consumes, both runs stack on it, yet
    // one request remains afterwards, and it is no older than `between`.
    lib::KivoSharedDefaults::writePendingOpen(Clock::now() - std::chrono::hours(1));
    run(NewKivoIntent{}.perform());
    auto between = Clock::now();
    run(NewKivoIntent{}.perform());
    EXPECT_EQ(seen.size(), 2u);
    auto pending = lib::KivoSharedDefaults::consumePendingOpen();
    ASSERT_TRUE(pending);
    EXPECT_GE(*pending, between);
    EXPECT_FALSE(lib::KivoSharedDefaults::consumePendingOpen());
}

TEST_F(NewKivo, WithoutTheSharedSuiteItStillPosts) {
    // With no shared suite, nothing can be stored, yet the post still arrives and the observer
    // finds nothing.
    home->defaults = nullptr;
    run(NewKivoIntent{}.perform());
    EXPECT_EQ(seen, std::vector<std::optional<Clock::time_point>>{std::nullopt});
}

TEST(NewKivoLogLine, NamesProcessBundleAndSuite) {
    EXPECT_EQ(NewKivoIntent::logLine("kivo-host", "app.kivo.test", true),
              "NewKivoIntent.perform \u2014 process=kivo-host bundle=app.kivo.test appGroupReachable=true");
    EXPECT_EQ(NewKivoIntent::logLine("kivo-host", "?", false),
              "NewKivoIntent.perform \u2014 process=kivo-host bundle=? appGroupReachable=false");
}

}  // namespace
}  // namespace kivo::test
