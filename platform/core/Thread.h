#pragma once
// The library's threads. A thread the system will not make (out of processes or memory, or a
// sandbox that refuses the call that makes it) is an error of the work that needed it: a
// PlatformError the request answers with, never an exception that ends the host.

#include "platform/core/PlatformError.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kivo::platform {

// "The native library could not start a thread: <system error>", of the POSIX domain.
struct ThreadError : PlatformError {
    explicit ThreadError(int errnoValue);
};

// A new thread running `work(arguments...)`; throws ThreadError when none can be made.
template <class Work, class... Arguments>
std::thread startThread(Work&& work, Arguments&&... arguments) {
    try {
        return std::thread(std::forward<Work>(work), std::forward<Arguments>(arguments)...);
    } catch (const std::system_error& e) {
        throw ThreadError(e.code().value());
    }
}

// As startThread, for a thread that no one joins.
template <class Work>
void startDetachedThread(Work&& work) {
    startThread(std::forward<Work>(work)).detach();
}

// A pool of up to `size` threads serving one context, started as work comes: each use that finds
// it short tries one more thread, and only a pool that has none fails the use. Never destroyed
// once made (work may still be queued when the process ends), and its threads never end: a piece
// of work that fails with ThreadError is dropped, as the loop of the main actor drops it.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t size) : size_(size) {}
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The pool's context, with at least one thread serving it; throws ThreadError otherwise.
    boost::asio::io_context& context();
    boost::asio::any_io_executor executor() { return context().get_executor(); }

private:
    std::size_t size_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{context_.get_executor()};
    std::mutex mutex_;
    std::size_t started_ = 0;
};

}  // namespace kivo::platform

namespace kivo::platform {

// Runs `context` for ever. Work that escapes with ThreadError (a piece of work no request awaits,
// such as a boot's sweep) is left undone and told in the journal; the loop goes on.
void serveForever(boost::asio::io_context& context);
// The journal's line for such work.
void warnLeftUndone(const ThreadError& error);

}  // namespace kivo::platform
