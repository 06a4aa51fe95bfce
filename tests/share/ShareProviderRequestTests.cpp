// A provider's answer, the time limit and the waiting task's cancellation race to end one wait:
// the first wins, and every later answer is told it came too late.

#include "Lib/ShareProviderRequest.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace kivo::lib {
namespace {

using namespace std::chrono_literals;
using platform::PlatformError;
using Request = ShareProviderRequest<std::string>;

// What the test thread does once start has run: nothing, cancel the running task, or call finish
// itself so the answer comes from a thread other than the one inside start.
enum class Then { nothing, cancel, answerFromTestThread };
enum class Ends { value, cancelled, timedOut, failed };

// One row of the table below. A zero limit still ends in a time-out when nothing answers, yet an
// answer given inside start wins. The case that sets cancelFirst expects start never to run, hence
// startCalled false.
struct Case {
    const char* name;
    platform::ContinuousClock::duration limit;
    std::function<void(Request&)> start;
    Then then = Then::nothing;
    bool cancelFirst = false;
    Ends ends = Ends::value;
    std::string expected = {};  // the value, or the failure's description
    bool startCalled = true;
};

TEST(ShareProviderRequest, TheFirstOutcomeEndsTheWait) {
    // Builds a start that answers at once and checks that finish returns true, since that answer
    // is the first outcome.
    const auto answer = [](std::string text) { return [text](Request& r) { EXPECT_TRUE(r.finish(text)); }; };
    const auto nothing = [](Request&) {};
    const std::vector<Case> cases = {
        {"an answer inside start", 1h, answer("at once"), Then::nothing, false, Ends::value, "at once"},
        {"an error inside start", 1h,
         [](Request& r) { r.finish(std::make_exception_ptr(PlatformError("Provider", 7, "refused"))); },
         Then::nothing, false, Ends::failed, "refused"},
        {"an answer from another thread", 1h, nothing, Then::answerFromTestThread, false, Ends::value, "threaded"},
        {"two answers", 1h,
         [](Request& r) {
             EXPECT_TRUE(r.finish("first"));
             // The first answer already ended the wait, so this one is refused and the value stays
             // "first".
             EXPECT_FALSE(r.finish("second"));
         },
         Then::nothing, false, Ends::value, "first"},
        {"a start that throws", 1h, [](Request&) { throw PlatformError("Provider", 8, "no start"); }, Then::nothing,
         false, Ends::failed, "no start"},
        {"a task cancelled before the wait", 1h, nothing, Then::nothing, true, Ends::cancelled, "", false},
        {"a task cancelled while it waits", 1h, nothing, Then::cancel, false, Ends::cancelled},
        {"no answer within the limit", 20ms, nothing, Then::nothing, false, Ends::timedOut},
        {"no limit and an answer inside start", 0ms, answer("first"), Then::nothing, false, Ends::value, "first"},
        {"no limit and no answer", 0ms, nothing, Then::nothing, false, Ends::timedOut},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = Request::make();
        // Lets the test thread wait until start has been entered, so its cancel or answer arrives
        // while the wait is running rather than before it.
        auto started = std::make_shared<std::promise<void>>();
        std::atomic<int> starts{0};
        // Captures request and started by value and the case and counter by reference. set_value
        // comes before c.start, so the test thread is released even when c.start throws. It would
        // throw itself if start ran twice.
        std::function<void()> start = [&, request, started] {
            ++starts;
            started->set_value();
            c.start(*request);
        };
        auto running = test::RunningTask<std::string>::start(request->value(c.limit, start), c.cancelFirst, request);
        if (c.then != Then::nothing) {
            // The bounded wait turns a start that never runs into a failed case instead of a hung
            // test.
            ASSERT_EQ(started->get_future().wait_for(test::patience), std::future_status::ready);
            if (c.then == Then::cancel) running.cancel();
            else EXPECT_TRUE(request->finish("threaded"));
        }

        std::string value;
        // On success the callback receives the value and failure is empty; otherwise failure holds
        // the exception that ended the wait.
        auto failure = running.failure([&](std::string& v) { value = v; });
        switch (c.ends) {
        case Ends::value:
            EXPECT_FALSE(failure);
            EXPECT_EQ(value, c.expected);
            break;
        case Ends::cancelled: EXPECT_TRUE(platform::isCancellation(failure)); break;
        case Ends::timedOut:
        case Ends::failed:
            try {
                std::rethrow_exception(failure);
            } catch (const PlatformError& error) {
                if (c.ends == Ends::timedOut) {
                    // A time-out always carries this fixed domain, code and message, whatever the
                    // limit, including the zero-limit case.
                    EXPECT_EQ(error.domain, "KivoShare");
                    EXPECT_EQ(error.code, 1);
                    EXPECT_STREQ(error.what(), "This is taking too long. Close this share and try again.");
                } else {
                    EXPECT_STREQ(error.what(), c.expected.c_str());
                }
            } catch (...) {
                ADD_FAILURE() << "not a platform error";
            }
            break;
        }
        // start runs exactly once per wait, or not at all when the task was cancelled before the
        // wait began.
        EXPECT_EQ(starts, c.startCalled ? 1 : 0);
        // Whatever ended the wait, a later answer is dropped and its caller told so.
        EXPECT_FALSE(request->finish("late"));
        // Late errors are refused the same way as late values.
        EXPECT_FALSE(request->finish(std::make_exception_ptr(PlatformError("Provider", 9, "late"))));
    }
}

// A finish before value is called still returns true, yet its answer never reaches the wait: the
// wait ends cancelled and start is never called.
TEST(ShareProviderRequest, AnAnswerBeforeTheWaitIsLostAndTheWaitEndsCancelled) {
    auto request = Request::make();
    EXPECT_TRUE(request->finish("too early"));
    bool started = false;
    std::function<void()> start = [&] { started = true; };
    auto running = test::RunningTask<std::string>::start(request->value(1h, start), false, request);
    EXPECT_TRUE(platform::isCancellation(running.failure()));
    EXPECT_FALSE(started);
}

TEST(ShareProviderRequest, AFinishedWaitStopsItsTimer) {
    // The timer holds the request until it ends: a request freed long before its limit shows that
    // the wait cancelled its timer.
    auto request = Request::make();
    // A weak pointer keeps start from holding the request itself; a strong capture would keep it
    // alive and make the expiry check below meaningless.
    std::weak_ptr<Request> weak = request;
    std::function<void()> start = [weak] { weak.lock()->finish("done"); };
    auto running = test::RunningTask<std::string>::start(request->value(1h, start), false, request);
    request.reset();
    // The answer given inside start arrives even though the test no longer holds the request.
    EXPECT_EQ(running.value(), "done");
    test::drainMain();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kivo::lib
