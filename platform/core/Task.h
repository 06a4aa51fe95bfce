#pragma once
// Coroutine helpers shared by every asynchronous operation: cooperative cancellation and the
// one-shot wait (a continuation that is resumed exactly once).

#include "platform/core/MainActor.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace kivo::platform {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// The platform's cancellation error.
struct CancellationError : std::runtime_error {
    CancellationError() : std::runtime_error("Operation cancelled.") {}
};

// True for CancellationError and for an Asio operation ended by cancellation.
bool isCancellation(std::exception_ptr error);

// Whether a task has been cancelled, given its state, read into a named local (g++ 12 miscompiles
// it as a temporary of the co_await expression):
//     auto state = co_await boost::asio::this_coro::cancellation_state;
//     if (isCancelled(state)) ...
// (Awaiting another awaitable in a cancelled task throws at once, so this is the one way to ask
// without throwing.)
bool isCancelled(const boost::asio::cancellation_state& state);
// Throws CancellationError, or the operation-aborted error, when the calling task has been
// cancelled.
Awaitable<void> throwIfCancelled();

// A wait that is resumed exactly once, from any thread; later resumptions are ignored. The
// waiting coroutine continues on its own executor. While it waits, cancelling its task runs
// `onCancel` (on the main actor), which by default resumes the wait with CancellationError.
template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    static std::shared_ptr<OneShot> make() { return std::shared_ptr<OneShot>(new OneShot); }

    // Returns false when the wait had already been resumed.
    bool resume(Stored value = {}) { return complete(std::move(value)); }
    bool fail(std::exception_ptr error) { return complete(std::move(error)); }
    template <class E>
    bool fail(E error) { return fail(std::make_exception_ptr(std::move(error))); }

    bool resumed() const {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }

    Awaitable<T> wait(std::function<void()> onCancel = {}) {
        auto cancel = std::move(onCancel);
        if (!cancel) {
            cancel = [weak = this->weak_from_this()] {
                if (auto self = weak.lock()) self->fail(CancellationError{});
            };
        }
        // Reached in a cancelled task only where it has turned off Asio's throw-if-cancelled.
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (isCancelled(state)) cancel();
        if (!resumed()) {
            // A named local, not a temporary of the co_await expression: g++ 12 destroys such
            // temporaries twice.
            auto initiation = [self = this->shared_from_this(), &cancel](auto handler) {
                self->attach(std::move(handler), std::move(cancel));
            };
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                initiation, boost::asio::use_awaitable);
        }
        co_return take();
    }

private:
    OneShot() = default;

    template <class Handler>
    void attach(Handler handler, std::function<void()> onCancel) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::get_associated_executor(handler, MainActor::executor());
        auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
        std::unique_lock lock(mutex_);
        if (slot.is_connected()) {
            slot.assign([onCancel](boost::asio::cancellation_type) { onCancel(); });
        }
        // Completes on the waiter's executor, which owns the slot as well.
        waiter_ = [shared, executor, slot]() mutable {
            boost::asio::post(executor, [shared, slot]() mutable {
                if (!shared->has_value()) return;
                auto handler = std::move(**shared);
                shared->reset();
                if (slot.is_connected()) slot.clear();
                std::move(handler)();
            });
        };
        if (result_) {
            auto waiter = std::move(waiter_);
            waiter_ = nullptr;
            lock.unlock();
            waiter();
        }
    }

    bool complete(std::variant<Stored, std::exception_ptr> result) {
        std::function<void()> waiter;
        {
            std::lock_guard lock(mutex_);
            if (result_) return false;
            result_ = std::move(result);
            waiter = std::move(waiter_);
            waiter_ = nullptr;
        }
        if (waiter) waiter();
        return true;
    }

    T take() {
        std::lock_guard lock(mutex_);
        auto& result = *result_;
        if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<T>) return std::move(std::get<Stored>(result));
    }

    mutable std::mutex mutex_;
    std::optional<std::variant<Stored, std::exception_ptr>> result_;
    std::function<void()> waiter_;
};

}  // namespace kivo::platform
