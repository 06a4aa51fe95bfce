#pragma once
// Blocking work off the main actor: file reads and writes, listings, decoding. The awaiting task
// continues on its own executor with the work's result or its exception.

#include "platform/Task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace kivo::platform {

// The pool of the process's background work: a few threads, made on first use.
boost::asio::thread_pool& backgroundPool();

// A strand of the background pool: one task's own sequence off the main actor.
boost::asio::any_io_executor backgroundSequence();

// Runs `work` on the background pool and returns its result. A cancelled awaiting task stops
// waiting at once with cancellation; the work itself runs to its end.
template <class Work>
Awaitable<std::invoke_result_t<Work&>> inBackground(Work work) {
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
    boost::asio::post(backgroundPool(), std::move(task));
    co_return co_await done->wait();
}

}  // namespace kivo::platform
