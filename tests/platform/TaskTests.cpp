/*
 * Exercises OneShot, a one-time completion that a coroutine awaits on the main actor and that any
 * thread may resume or fail. The start helper posts each awaitable to MainActor, co_spawns it
 * there and bridges its outcome into a std::future, so the test thread can block on the result. An
 * optional cancellation_signal is bound to the spawn, and tests emit it from the main actor. The
 * cases cover racing resumes, a result given before the wait, cancellation through the default or
 * a custom handler, and a wait begun after cancellation has already fired.
 */
#include "platform/core/MainActor.h"
#include "platform/core/Task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kivo {
namespace {

namespace asio = boost::asio;
using platform::MainActor;
using platform::OneShot;

// Runs `work` as a task on the main actor, cancellable through `signal`; returns its outcome.
template <class T>
std::future<T> start(platform::Awaitable<T> work, asio::cancellation_signal* signal = nullptr) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // This is the co_spawn completion handler: an exception_ptr becomes the future's exception,
    // and otherwise the task's value is stored; the default argument requires T to be
    // default-constructible.
    auto done = [promise](std::exception_ptr error, T value = {}) {
        if (error) promise->set_exception(error);
        else promise->set_value(std::move(value));
    };
    // The spawn happens inside a posted job, so the task starts on the main actor's thread, the
    // same thread where the tests later emit the signal.
    MainActor::post([work = std::move(work), signal, done]() mutable {
        if (signal)
            asio::co_spawn(MainActor::executor(), std::move(work), asio::bind_cancellation_slot(signal->slot(), done));
        else
            asio::co_spawn(MainActor::executor(), std::move(work), done);
    });
    return future;
}

TEST(OneShot, IsResumedExactlyOnceFromAnyThread) {
    auto wait = OneShot<int>::make();
    auto result = start(wait->wait());
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { accepted += wait->resume(i + 1) ? 1 : 0; });
    for (auto& t : threads) t.join();
    // Only one resume may win; the awaited value must then be one of the eight.
    EXPECT_EQ(accepted, 1);
    int value = result.get();
    EXPECT_GE(value, 1);
    EXPECT_LE(value, 8);
    // Once resumed, the OneShot also refuses a later failure.
    EXPECT_FALSE(wait->fail(std::runtime_error("late")));
}

TEST(OneShot, AResultGivenBeforeTheWaitIsReturnedAtOnce) {
    auto wait = OneShot<std::string>::make();
    // The result is stored before anyone waits, so the wait below completes without suspending.
    wait->resume("early");
    EXPECT_EQ(start(wait->wait()).get(), "early");
    auto failed = OneShot<void>::make();
    failed->fail(std::runtime_error("broken"));
    auto task = [](std::shared_ptr<OneShot<void>> failed) -> platform::Awaitable<int> {
        co_await failed->wait();
        co_return 0;
    };
    EXPECT_THROW(start(task(failed)).get(), std::runtime_error);
}

TEST(OneShot, CancellingTheTaskEndsTheWaitThroughItsHandler) {
    asio::cancellation_signal signal;
    auto wait = OneShot<int>::make();
    auto result = start(wait->wait(), &signal);
    std::promise<void> emitted;
    MainActor::post([&] {
        // The signal is emitted from the main actor because that is where the spawned task's
        // cancellation slot was bound.
        signal.emit(asio::cancellation_type::terminal);
        emitted.set_value();
    });
    emitted.get_future().wait();
    // With no handler of its own, cancelling ends the wait with CancellationError.
    EXPECT_THROW(result.get(), platform::CancellationError);

    // A handler of its own decides what cancellation means, here a value.
    asio::cancellation_signal second;
    auto custom = OneShot<int>::make();
    // The handler resumes the OneShot with -1 instead of failing; capturing custom keeps the
    // OneShot alive for the handler.
    auto answer = start(custom->wait([custom] { custom->resume(-1); }), &second);
    MainActor::post([&] { second.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(answer.get(), -1);
}

TEST(OneShot, AWaitBegunInACancelledTaskEndsAtOnceWithCancellation) {
    asio::cancellation_signal signal;
    auto gate = OneShot<void>::make();
    auto wait = OneShot<int>::make();
    // Parameters, not captures: a coroutine lambda's captures die with the lambda.
    auto task = [](std::shared_ptr<OneShot<void>> gate, std::shared_ptr<OneShot<int>> wait) -> platform::Awaitable<int> {
        try {
            // The cancellation ends this wait, and the catch swallows it, so the task continues
            // into a second wait while already cancelled.
            co_await gate->wait();
        } catch (...) {
        }
        // This wait must end at once with cancellation rather than suspend forever, because no
        // later signal will come.
        co_return co_await wait->wait();
    };
    auto result = start(task(gate, wait), &signal);
    MainActor::post([&] { signal.emit(asio::cancellation_type::terminal); });
    try {
        result.get();
        ADD_FAILURE() << "the wait went on after cancellation";
    } catch (...) {
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
}

}  // namespace
}  // namespace kivo
