// Sync requests: the host is asked through the queue event and answers by id.

#include "tests/bridge/CaptureFixture.h"

#include "platform/core/MainActor.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <unistd.h>

namespace kivo::test {
namespace {

namespace asio = boost::asio;
using bridge::NativeCapture;
using bridge::NativeFailure;
using namespace std::chrono_literals;

// One requestSync() running as a task on the main actor.
struct SyncCall {
    // Held through a shared pointer, so the slot stays at a fixed address while SyncCall values
    // move into and out of vectors, and the handler's copy keeps the signal alive.
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    std::future<std::int64_t> result;

    // `start(1)` builds a one-element vector; its only element is moved out.
    static SyncCall start() { return std::move(start(1).front()); }

    // `n` calls started in one turn of the main actor.
    static std::vector<SyncCall> start(std::size_t n) {
        std::vector<SyncCall> calls(n);
        // All spawns happen inside one onMain callback, which is one turn of the main actor;
        // AsksOfOneTurnShareOneQueueEvent relies on this.
        onMain([&calls] {
            for (auto& call : calls) {
                auto promise = std::make_shared<std::promise<std::int64_t>>();
                call.result = promise->get_future();
                asio::co_spawn(platform::MainActor::executor(), NativeCapture::shared().requestSync(),
                               asio::bind_cancellation_slot(
                                   call.signal->slot(), [signal = call.signal, promise](std::exception_ptr error,
                                                                                        std::int64_t count) {
                                       // An error is stored as an exception, so `get()` in
                                       // `outcome` rethrows it, and NativeFailure can be caught
                                       // there.
                                       if (error) promise->set_exception(error);
                                       else promise->set_value(count);
                                   }));
            }
        });
        // Lets the spawned coroutines take their first steps, such as registering and sending the
        // queue event, before the calls are returned.
        drainMain();
        return calls;
    }

    void cancel() {
        // Emitted on the main actor, the thread the coroutine runs on, since a cancellation_signal
        // is not synchronized.
        onMain([signal = signal] { signal->emit(asio::cancellation_type::terminal); });
    }

    // A zero-length wait reads the future's state without blocking; true while neither a value nor
    // an exception is set.
    bool waiting() { return result.wait_for(0s) != std::future_status::ready; }

    // "count" or "code: message".
    std::string outcome() {
        // Bounded by `patience`, so a wait that never ends reports "still waiting" instead of
        // hanging the test.
        if (result.wait_for(test::patience) != std::future_status::ready) return "still waiting";
        try {
            return std::to_string(result.get());
        } catch (const NativeFailure& failure) {
            return failure.code + ": " + failure.message;
        } catch (const std::exception& other) {
            return std::string("other: ") + other.what();
        }
    }
};

void complete(const std::string& id, std::int64_t count, std::optional<std::string> error = std::nullopt) {
    onMain([&] { NativeCapture::shared().completeSync(id, count, error); });
}

std::size_t waitingCount() {
    std::size_t n = 0;
    onMain([&] { n = NativeCapture::shared().syncRequests.size(); });
    return n;
}

// The syncIds of every queue event so far.
std::vector<std::vector<std::string>> queueEvents() {
    // Drains first, so queue events from work still pending on the main actor are in the log.
    drainMain();
    std::vector<std::vector<std::string>> events;
    for (auto& message : MessageLog::instance().messages("host")) {
        if (message.at("event") != "queue") continue;
        auto& ids = events.emplace_back();
        for (auto& id : message.at("value").at("syncIds").as_array()) ids.emplace_back(id.as_string());
    }
    return events;
}

// Timer descriptors the process holds.
std::size_t openTimers() {
    std::size_t n = 0;
    // Counts the entries in /proc/self/fd whose link target is the timerfd inode. readlink writes
    // no terminator; the zeroed buffer, with one byte held back, supplies it.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[64] = {};
        if (::readlink(entry.path().c_str(), target, sizeof target - 1) > 0 && std::string_view(target) == "anon_inode:[timerfd]")
            ++n;
    }
    return n;
}

class SyncRequests : public CaptureTest {
protected:
    SyncRequests() {
        boot();
        lib::KivoSharedDefaults::writeCaptureUserId("user-1");
    }
};

TEST_F(SyncRequests, WithoutACaptureUserNothingIsAsked) {
    lib::KivoSharedDefaults::writeCaptureUserId(std::nullopt);
    auto call = SyncCall::start();
    EXPECT_EQ(call.outcome(), "not_signed_in: Sign in to Kivo first.");
    EXPECT_TRUE(hostEvents().empty());
    EXPECT_EQ(waitingCount(), 0u);
}

TEST_F(SyncRequests, EachWaitEndsOnceByWhicheverPathComesFirst) {
    const std::string timedOut = "sync_failed: Kivo did not finish syncing in time. Queued captures are retained.";
    struct Case {
        const char* name;
        std::function<void(SyncCall&, const std::string& id)> end;
        std::string outcome;
    };
    const Case cases[] = {
        {"count", [](SyncCall&, const std::string& id) { complete(id, 3); }, "3"},
        {"error text", [](SyncCall&, const std::string& id) { complete(id, 3, "The backend is unreachable."); },
         "sync_failed: The backend is unreachable."},
        {"time-out", [](SyncCall&, const std::string&) {}, timedOut},
        {"cancelled caller", [](SyncCall& call, const std::string&) { call.cancel(); }, "sync_failed: Sync cancelled."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLog::instance().clear();
        // Only the time-out case lets the time-out run out.
        auto timeout = c.outcome == timedOut ? std::chrono::steady_clock::duration(50ms) : 1h;
        onMain([timeout] { NativeCapture::shared().syncTimeout = timeout; });

        auto call = SyncCall::start();
        auto events = queueEvents();
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0].size(), 1u);
        auto id = events[0][0];
        EXPECT_EQ(id.size(), 36u);
        // In the time-out case 50 ms may already be over, so it is not checked as still waiting.
        if (c.outcome != timedOut) { EXPECT_TRUE(call.waiting()); }

        c.end(call, id);
        EXPECT_EQ(call.outcome(), c.outcome);
        EXPECT_EQ(waitingCount(), 0u);
        // A later answer for the same id changes nothing.
        complete(id, 7);
        complete(id, 7, "late");
        EXPECT_EQ(waitingCount(), 0u);
    }
}

TEST_F(SyncRequests, SeveralWaitAtOnceAndEndSeparately) {
    onMain([] { NativeCapture::shared().syncTimeout = 1h; });
    // The second queue event lists both ids because the first is still waiting; erasing the first
    // id leaves the second whatever the order.
    auto first = SyncCall::start();
    auto second = SyncCall::start();
    auto events = queueEvents();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].size(), 1u);
    auto firstId = events[0][0];
    ASSERT_EQ(events[1].size(), 2u);
    std::erase(events[1], firstId);
    ASSERT_EQ(events[1].size(), 1u);
    auto secondId = events[1][0];

    complete(firstId, 1);
    EXPECT_EQ(first.outcome(), "1");
    EXPECT_TRUE(second.waiting());
    // A new wake sends only the ids still waiting, here just the second.
    onMain([] { NativeCapture::shared().queueWake(); });
    EXPECT_EQ(queueEvents().back(), std::vector<std::string>{secondId});

    complete(secondId, 2);
    EXPECT_EQ(second.outcome(), "2");
}

TEST_F(SyncRequests, OneTimerServesEveryWaitAndEndsEachAtItsOwnDeadline) {
    onMain([] { NativeCapture::shared().syncTimeout = 1h; });
    auto patient = SyncCall::start(1);
    // The first wait may also bring up the main actor's own machinery for descriptors.
    auto withOne = openTimers();
    auto more = SyncCall::start(20);
    std::move(more.begin(), more.end(), std::back_inserter(patient));
    // Twenty more waits add no timer descriptor: one timer serves them all.
    EXPECT_EQ(openTimers(), withOne);

    // A later request with a shorter limit ends first; the others wait on.
    onMain([] { NativeCapture::shared().syncTimeout = 50ms; });
    // A 50 ms limit beside one-hour waits: the shared timer has to fire at the earliest deadline,
    // and 21 waits remain after it fires.
    auto hasty = SyncCall::start();
    EXPECT_EQ(hasty.outcome(), "sync_failed: Kivo did not finish syncing in time. Queued captures are retained.");
    EXPECT_EQ(waitingCount(), 21u);
    for (auto& call : patient) EXPECT_TRUE(call.waiting());
    EXPECT_EQ(openTimers(), withOne);
    for (auto& call : patient) call.cancel();
    for (auto& call : patient) EXPECT_EQ(call.outcome(), "sync_failed: Sync cancelled.");
}

TEST_F(SyncRequests, BeyondTheLimitARequestFailsAtOnceWithoutAQueueEvent) {
    onMain([] { NativeCapture::shared().syncTimeout = 1h; });
    // Fills every slot; the last queue event lists all syncLimit ids.
    auto waiting = SyncCall::start(NativeCapture::syncLimit);
    auto events = queueEvents();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().size(), NativeCapture::syncLimit);
    // Cleared, so `queueEvents` below shows only what the refused call sends.
    MessageLog::instance().clear();

    auto refused = SyncCall::start();
    EXPECT_EQ(refused.outcome(),
              "sync_failed: Too many sync requests are waiting. Try again once Kivo has answered them.");
    EXPECT_TRUE(queueEvents().empty());
    EXPECT_EQ(waitingCount(), NativeCapture::syncLimit);

    // An answered request makes room for the next.
    auto id = events.back().front();
    // Answering one frees a slot, so the next call waits and the count returns to the limit.
    complete(id, 2);
    auto next = SyncCall::start();
    EXPECT_TRUE(next.waiting());
    EXPECT_EQ(waitingCount(), NativeCapture::syncLimit);
    for (auto& call : waiting) call.cancel();
    next.cancel();
    EXPECT_EQ(next.outcome(), "sync_failed: Sync cancelled.");
}

TEST_F(SyncRequests, AsksOfOneTurnShareOneQueueEvent) {
    onMain([] { NativeCapture::shared().syncTimeout = 1h; });
    // Three wakes in one turn produce one queue event, with an empty id list since nothing waits.
    onMain([] {
        for (int i = 0; i < 3; ++i) NativeCapture::shared().queueWake();
    });
    auto events = queueEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].empty());

    MessageLog::instance().clear();
    // Three calls started in one turn share a single event that carries three ids.
    auto calls = SyncCall::start(3);
    events = queueEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size(), 3u);
    for (auto& call : calls) call.cancel();
}

}  // namespace
}  // namespace kivo::test
