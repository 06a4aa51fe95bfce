#pragma once
// Blocking work off the main actor: file reads and writes, listings, decoding. The awaiting task
// continues on its own executor with the work's result or its exception.

#include "platform/core/Task.h"
#include "platform/core/Thread.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace kivo::platform {

// The pool of the process's background work: a few threads, made as work comes. Throws
// ThreadError when not one of them can be made.
boost::asio::io_context& backgroundPool();

// A strand of the background pool: one task's own sequence off the main actor.
boost::asio::any_io_executor backgroundSequence();

// A sequence on a thread of its own, made with it and never ended: for work that may wait long on
// another program, which must not hold a thread of the pool meanwhile. Throws ThreadError when the
// thread cannot be made.
boost::asio::any_io_executor ownSequence();

// How a cancelled task that awaits blocking work goes on: it stops waiting at once with
// cancellation, or it waits for the work's end. The work itself always runs to its end.
enum class WhenCancelled { stopWaiting, waitForEnd };

namespace detail {

// Starts `work` with `start` and awaits its result. `stop`, when given, is asked to stop on
// cancellation. A thread that `start` cannot make fails the awaiting task with ThreadError.
template <class Work, class Start>
Awaitable<std::invoke_result_t<Work&>> awaitBlocking(Work work, Start start, WhenCancelled whenCancelled,
                                                     std::optional<std::stop_source> stop = std::nullopt) {
    using Result = std::invoke_result_t<Work&>;
    auto done = OneShot<Result>::make();
    // A named local, not a temporary of a co_await expression (g++ 12 destroys those twice).
    auto task = [done, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                done->resume();
            } else {
                done->resume(work());
            }
        } catch (...) {
            done->fail(std::current_exception());
        }
    };
    start(std::move(task));
    std::function<void()> onCancel;
    if (stop) {
        onCancel = [stop = *stop, whenCancelled, weak = std::weak_ptr(done)]() mutable {
            stop.request_stop();
            if (whenCancelled == WhenCancelled::waitForEnd) return;
            if (auto waiting = weak.lock()) waiting->fail(CancellationError{});
        };
    } else if (whenCancelled == WhenCancelled::waitForEnd) {
        onCancel = [] {};
    }
    co_return co_await done->wait(std::move(onCancel));
}

}  // namespace detail

// Runs `work` on the background pool and returns its result. A cancelled awaiting task stops
// waiting at once with cancellation; the work itself runs to its end.
template <class Work>
Awaitable<std::invoke_result_t<Work&>> inBackground(Work work) {
    auto start = [](auto task) { boost::asio::post(backgroundPool(), std::move(task)); };
    return detail::awaitBlocking(std::move(work), start, WhenCancelled::stopWaiting);
}

// As inBackground, on `sequence` (a strand of the pool): work of one sequence runs one piece at a
// time, in the order given, and holds at most one thread of the pool. A cancelled awaiting task
// goes on as `whenCancelled` says.
template <class Work>
Awaitable<std::invoke_result_t<Work&>> inSequence(boost::asio::any_io_executor sequence, Work work,
                                                  WhenCancelled whenCancelled = WhenCancelled::stopWaiting) {
    auto start = [sequence = std::move(sequence)](auto task) { boost::asio::post(sequence, std::move(task)); };
    return detail::awaitBlocking(std::move(work), start, whenCancelled);
}

// Runs `work` on a thread of its own, for calls that may block for long (a model loading, a
// reply being generated) and must not hold a thread of the pool meanwhile.
template <class Work>
Awaitable<std::invoke_result_t<Work&>> onOwnThread(Work work, WhenCancelled whenCancelled) {
    auto start = [](auto task) { startDetachedThread(std::move(task)); };
    return detail::awaitBlocking(std::move(work), start, whenCancelled);
}

// As onOwnThread, for work that takes a stop token: cancelling the awaiting task also asks the
// work to stop, so that it ends early and gives back what it holds.
template <class Work>
Awaitable<std::invoke_result_t<Work&, std::stop_token>> onOwnThreadStoppable(Work work, WhenCancelled whenCancelled) {
    std::stop_source stop;
    auto bound = [work = std::move(work), token = stop.get_token()]() mutable { return work(token); };
    auto start = [](auto task) { startDetachedThread(std::move(task)); };
    return detail::awaitBlocking(std::move(bound), start, whenCancelled, std::move(stop));
}

}  // namespace kivo::platform
