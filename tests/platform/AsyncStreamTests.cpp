/*
 * Tests a bounded stream of strings that a coroutine reads with next() or a thread reads with a
 * blocking take(), and the inBackground helper that runs work away from the main actor. Each test
 * starts tasks through RunningTask. drainMain lets a started task reach its suspension before the
 * test acts on the stream, and onMain runs code on the main actor. The stream cases cover
 * overflow, the two ways it ends (finish and terminate), an error arriving after the items,
 * wakeups from other threads and cancelled waits. The background cases check where work and
 * resumption run, and that a cancelled wait does not stop the work.
 */
#include "platform/core/AsyncStream.h"
#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunningTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace kivo::platform {
namespace {

using test::RunningTask;
using Stream = AsyncStream<std::string>;

// Parameters, not captures: a coroutine lambda's captures die with the lambda.
Awaitable<std::string> nextOf(std::shared_ptr<Stream> stream) {
    auto item = co_await stream->next();
    // An ended stream gives an empty optional, shown as "<end>" so tests compare plain strings; an
    // error from finish is rethrown by the await instead.
    co_return item.value_or("<end>");
}

TEST(AsyncStream, AFullStreamDropsTheNewestAndAFinishedOneRefusesEverything) {
    // With capacity 2, a and b fill the queue, so c is dropped rather than pushing a out; taking a
    // frees the slot that d then gets.
    auto stream = Stream::make(2);
    EXPECT_EQ(stream->offer("a"), Stream::Offer::enqueued);
    EXPECT_EQ(stream->offer("b"), Stream::Offer::enqueued);
    EXPECT_EQ(stream->offer("c"), Stream::Offer::dropped);
    EXPECT_EQ(stream->take(), "a");
    EXPECT_EQ(stream->offer("d"), Stream::Offer::enqueued);
    // finish closes the producer side only: e is refused as terminated, but b and d stay queued.
    stream->finish();
    EXPECT_EQ(stream->offer("e"), Stream::Offer::terminated);
    // What was queued before the end is still taken, in order.
    EXPECT_EQ(stream->take(), "b");
    EXPECT_EQ(stream->take(), "d");
    // The end is lasting: once the queue is empty, every later take keeps giving nullopt.
    EXPECT_EQ(stream->take(), std::nullopt);
    EXPECT_EQ(stream->take(), std::nullopt);

    // The consumer's own end drops what waits.
    auto ended = Stream::make();
    ended->offer("x");
    ended->terminate();
    EXPECT_EQ(ended->take(), std::nullopt);
    // After terminate, an offer gets the same terminated answer that it gets after finish.
    EXPECT_EQ(ended->offer("y"), Stream::Offer::terminated);
}

TEST(AsyncStream, AnErrorComesOnceAfterTheItemsForTasksAndThreadsAlike) {
    auto stream = Stream::make();
    stream->offer("last");
    stream->finish(std::make_exception_ptr(std::runtime_error("broken")));
    // Only the first finish counts: the catch below expects the message of the first error, not
    // this one.
    stream->finish(std::make_exception_ptr(std::runtime_error("second")));
    // The queued item comes first, and the error comes on the next read.
    EXPECT_EQ(RunningTask<std::string>::start(nextOf(stream)).value(), "last");
    try {
        RunningTask<std::string>::start(nextOf(stream)).value();
        ADD_FAILURE() << "the error did not come";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broken");
    }
    // Once the error has been delivered, a blocking take sees a plain end rather than the error
    // again.
    EXPECT_EQ(stream->take(), std::nullopt);
}

TEST(AsyncStream, AWaitingConsumerIsWokenFromAnotherThread) {
    // A task.
    auto stream = Stream::make();
    auto waiting = RunningTask<std::string>::start(nextOf(stream));
    // Lets the task suspend inside next(), so the offer below wakes a waiter rather than only
    // filling the queue.
    test::drainMain();
    // The offer runs on a thread that is joined before value(), so the wakeup must cross threads.
    std::thread([stream] { stream->offer("hello"); }).join();
    EXPECT_EQ(waiting.value(), "hello");

    // A thread, woken by the end.
    auto consumer = std::async(std::launch::async, [stream] { return stream->take(); });
    // finish runs on the main actor while the other thread is still blocked in take(), and it must
    // release that thread with an empty result.
    test::onMain([stream] { stream->finish(); });
    EXPECT_EQ(consumer.get(), std::nullopt);
}

TEST(AsyncStream, CancellingAWaitingTaskEndsItsWaitAndLeavesTheStreamUsable) {
    auto stream = Stream::make();
    auto waiting = RunningTask<std::string>::start(nextOf(stream));
    test::drainMain();
    waiting.cancel();
    // The cancelled task fails with a cancellation, not with an item or an end.
    EXPECT_TRUE(isCancellation(waiting.failure()));
    stream->offer("later");
    // The stream keeps no stale waiter: the later item goes to a new task and is not lost to the
    // cancelled one.
    EXPECT_EQ(RunningTask<std::string>::start(nextOf(stream)).value(), "later");
}

Awaitable<bool> backgroundThenMain(std::thread::id caller) {
    auto work = [caller] {
        // The work throws if it runs on the caller's thread, so getting 42 proves it ran
        // elsewhere.
        if (std::this_thread::get_id() == caller) throw std::logic_error("ran on the main actor");
        return 42;
    };
    int value = co_await inBackground(std::move(work));
    // After the await, the coroutine must be back on the main actor.
    co_return value == 42 && MainActor::isOnMain();
}

Awaitable<int> failingWork() {
    auto work = []() -> int { throw std::runtime_error("work failed"); };
    // The exception thrown in the background work comes out of the co_await and fails the task.
    co_return co_await inBackground(std::move(work));
}

// The gate holds the work until the test releases it, and finished shows when the work has ended.
// Both are shared so that they outlive the cancelled coroutine.
Awaitable<int> blockedWork(std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> finished) {
    auto work = [gate, finished] {
        gate.wait();
        *finished = true;
        return 1;
    };
    co_return co_await inBackground(std::move(work));
}

TEST(InBackground, RunsOffTheMainActorAndResumesOnItWithTheResultOrTheError) {
    std::thread::id mainThread;
    // Records the main actor's thread so the background work can tell whether it runs there.
    test::onMain([&] { mainThread = std::this_thread::get_id(); });
    EXPECT_TRUE(RunningTask<bool>::start(backgroundThenMain(mainThread)).value());
    try {
        RunningTask<int>::start(failingWork()).value();
        ADD_FAILURE() << "the error did not come";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "work failed");
    }
}

TEST(InBackground, ACancelledWaitEndsAtOnceWhileTheWorkRunsToItsEnd) {
    std::promise<void> release;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto waiting = RunningTask<int>::start(blockedWork(release.get_future().share(), finished));
    test::drainMain();
    waiting.cancel();
    // Cancellation ends the wait at once, even though the work is still blocked on the gate.
    EXPECT_TRUE(isCancellation(waiting.failure()));
    EXPECT_FALSE(*finished);
    release.set_value();
    // The work is not abandoned: it ends on its own.
    auto done = std::async(std::launch::async, [finished] {
        while (!*finished) std::this_thread::yield();
    });
    // wait_for bounds the check at test::patience.
    EXPECT_EQ(done.wait_for(test::patience), std::future_status::ready);
}

}  // namespace
}  // namespace kivo::platform
