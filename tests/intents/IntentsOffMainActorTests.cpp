// The intents that read the host's mirrors and write into the inbox run off the main actor: while
// one of them waits on a slow store, the bridge still answers its requests.

#include "TauriNativeBridge/NativeIntents.h"
#include "platform/core/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/bridge/CaptureFixture.h"
#include "tests/support/ControlledHandler.h"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace kivo::test {
namespace {

using boost::json::object;

// Shared defaults whose reads of the recent-kivo mirror wait until the test lets them go: a store
// that answers slowly.
class SlowSnapshotStore : public platform::UserDefaultsStore {
    class Suite : public platform::UserDefaults {
    public:
        Suite(std::shared_ptr<platform::UserDefaults> inner, SlowSnapshotStore& store)
            : inner_(std::move(inner)), store_(store) {}
        std::optional<platform::DefaultsValue> get(std::string_view key) override {
            if (key.ends_with("recentKivoesSnapshot")) store_.hold();
            return inner_->get(key);
        }
        void set(std::string_view key, const platform::DefaultsValue& value) override { inner_->set(key, value); }
        void remove(std::string_view key) override { inner_->remove(key); }
        std::optional<platform::DefaultsValue> take(std::string_view key) override { return inner_->take(key); }

    private:
        std::shared_ptr<platform::UserDefaults> inner_;
        SlowSnapshotStore& store_;
    };

public:
    explicit SlowSnapshotStore(std::shared_ptr<platform::UserDefaultsStore> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<platform::UserDefaults> standard() override { return inner_->standard(); }
    std::shared_ptr<platform::UserDefaults> suite(std::string_view name) override {
        auto suite = inner_->suite(name);
        return suite ? std::make_shared<Suite>(std::move(suite), *this) : nullptr;
    }

    // Whether a read is held; false when none came within 20 s.
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::patience, [&] { return held_ > 0; });
    }
    void setOpen(bool open) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
            held_ = 0;
        }
        changed_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mutex_);
        if (open_) return;
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }

    std::shared_ptr<platform::UserDefaultsStore> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = true;
};

class IntentsOffMainActor : public CaptureTest {
protected:
    IntentsOffMainActor() {
        installProductionRouter();
        lib::KivoSharedDefaults::writeRecentSnapshot({{"k1", "Plan", "task", "new", 0, {}, {}, {}, {}, {}}});
        lib::KivoSharedDefaults::writeDestinationsCache({{"alpha", "d1", "Launch", std::nullopt}});
        store = std::make_shared<SlowSnapshotStore>(home->defaults);
        home->defaults = store;
    }

    // Runs `intent` as the intents' publication does, from a task on the main actor.
    static std::future<platform::intents::IntentResult> start(std::string intent, object values) {
        auto done = std::make_shared<std::promise<platform::intents::IntentResult>>();
        auto result = done->get_future();
        platform::MainActor::post([intent = std::move(intent), values = std::move(values), done]() mutable {
            boost::asio::co_spawn(platform::MainActor::executor(),
                                  bridge::NativeIntents::shared().run(std::move(intent), std::move(values), {}),
                                  [done](std::exception_ptr error, platform::intents::IntentResult result) {
                                      if (error) done->set_exception(error);
                                      else done->set_value(std::move(result));
                                  });
        });
        return result;
    }

    std::shared_ptr<SlowSnapshotStore> store;
};

TEST_F(IntentsOffMainActor, EachAnswersLaterWhileTheBridgeAnswersAtOnce) {
    struct Case {
        const char* intent;
        object values;
        const char* dialog;
    };
    const Case cases[] = {
        {"SearchKivoIntent", {{"query", "plan"}}, "Found 1 kivo for \u201Cplan\u201D."},
        {"RouteKivoIntent", {{"target", "k1"}, {"destination", "alpha::d1"}}, "Queued \u201CPlan\u201D for Launch."},
        {"ChangeKivoTypeIntent", {{"target", "k1"}, {"objectType", "note"}}, "Changed \u201CPlan\u201D to a note."},
        {"DeleteKivoIntent", {{"target", "k1"}}, "Deleted \u201CPlan\u201D."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.intent);
        store->setOpen(false);
        auto running = start(c.intent, c.values);
        ASSERT_TRUE(store->waitHeld());
        // A cheap request, answered while the intent waits on the store, which stays closed until
        // the answer has come.
        sendRequest(std::string("probe-") + c.intent, "login.status");
        auto answer = finalMessage(std::string("probe-") + c.intent);
        EXPECT_EQ(answer.if_contains("event") ? answer.at("event") : nullptr, "result") << answer;
        store->setOpen(true);
        EXPECT_EQ(running.get().dialog, c.dialog);
    }
}

}  // namespace
}  // namespace kivo::test
