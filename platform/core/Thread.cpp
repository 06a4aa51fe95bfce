/*
 * A ThreadPool grows by one detached thread per call to context() until size_ threads serve
 * context_, each running serveForever.
 */
#include "platform/core/Thread.h"

#include "platform/core/Spawn.h"

namespace kivo::platform {

ThreadError::ThreadError(int errnoValue)
    : PlatformError(PlatformError::posix(errnoValue, "The native library could not start a thread")) {}

boost::asio::io_context& ThreadPool::context() {
    std::lock_guard lock(mutex_);
    if (started_ < size_) {
        try {
            startDetachedThread([this] { serveForever(context_); });
            ++started_;
        } catch (const ThreadError&) {
            // A failed start is tolerated while any thread already serves. started_ is not raised,
            // so a later call tries again. Only an empty pool passes the error on.
            if (started_ == 0) throw;
        }
    }
    return context_;
}

void serveForever(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
        } catch (const ThreadError& e) {
            warnLeftUndone(e);
        }
    }
}

void warnLeftUndone(const ThreadError& error) {
    warnInJournal(std::string("Work of the native library was left undone: ") + error.what());
}

}  // namespace kivo::platform
