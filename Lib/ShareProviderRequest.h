#pragma once
// One callback-style operation of the share program (a provider's load, the host's launch) as a
// wait with a time limit that the waiting task's cancellation ends at once. The first outcome
// wins; whoever answers later is told so, and undoes what it did meanwhile.

#include "platform/core/ContinuousClock.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Task.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kivo::lib {

inline constexpr const char* shareErrorDomain = "KivoShare";

// The error of a wait that ran out of time.
inline platform::PlatformError shareTimeoutError() {
    return platform::PlatformError(shareErrorDomain, 1, "This is taking too long. Close this share and try again.");
}

template <class T>
class ShareProviderRequest : public std::enable_shared_from_this<ShareProviderRequest<T>> {
public:
    // A new, open request; each wait has its own.
    static std::shared_ptr<ShareProviderRequest> make() {
        return std::shared_ptr<ShareProviderRequest>(new ShareProviderRequest);
    }

    // Ends the wait with a value or an error. True when this call ended it; false when the
    // request already had its outcome (this one is dropped). Any thread.
    bool finish(T value) { return complete(std::move(value)); }
    bool finish(std::exception_ptr error) { return complete(std::move(error)); }

    // Whether the request has its outcome: work still running for it is no longer awaited. Any
    // thread.
    bool resolved() {
        std::lock_guard hold(lock_);
        return resolved_;
    }

    // On the main actor: waits at most `timeout` for `start`'s operation to call finish. `start`
    // runs at most once, after the wait is in place, so it may finish at once on this thread.
    // Throws the operation's error, shareTimeoutError(), or CancellationError when the task is
    // cancelled (also before the wait began; `start` is then not called).
    platform::Awaitable<T> value(platform::ContinuousClock::duration timeout, std::function<void()> start) {
        auto self = this->shared_from_this();
        auto begin = std::move(start);
        auto executor = co_await boost::asio::this_coro::executor;

        // Counts from before the operation starts, and keeps counting while the machine sleeps.
        auto timer = std::make_shared<platform::ContinuousTimer>(executor, timeout);
        timer->async_wait([self, timer](const boost::system::error_code& error) {
            if (!error) self->finish(std::make_exception_ptr(shareTimeoutError()));
        });
        struct CancelTimer {
            std::shared_ptr<platform::ContinuousTimer> timer;
            ~CancelTimer() { timer->cancel(); }
        } cancelTimer{timer};

        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (platform::isCancelled(state)) finish(std::make_exception_ptr(platform::CancellationError{}));

        std::shared_ptr<platform::OneShot<T>> waiter;
        {
            std::lock_guard hold(lock_);
            // An outcome that came before the wait was in place is not delivered.
            if (!resolved_) waiter = continuation_ = platform::OneShot<T>::make();
        }
        if (!waiter) throw platform::CancellationError{};

        try {
            begin();
        } catch (...) {
            finish(std::current_exception());
        }
        std::function<void()> onCancel = [self] {
            self->finish(std::make_exception_ptr(platform::CancellationError{}));
        };
        co_return co_await waiter->wait(std::move(onCancel));
    }

private:
    ShareProviderRequest() = default;

    template <class Outcome>
    bool complete(Outcome outcome) {
        std::shared_ptr<platform::OneShot<T>> waiter;
        {
            std::lock_guard hold(lock_);
            if (resolved_) return false;
            resolved_ = true;
            waiter = std::move(continuation_);
        }
        // Outside the lock: the waiter may run at once.
        if (waiter) {
            if constexpr (std::is_same_v<Outcome, std::exception_ptr>) waiter->fail(std::move(outcome));
            else waiter->resume(std::move(outcome));
        }
        return true;
    }

    std::mutex lock_;
    std::shared_ptr<platform::OneShot<T>> continuation_;
    bool resolved_ = false;
};

}  // namespace kivo::lib
