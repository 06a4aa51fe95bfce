#pragma once
// A task of its own that others await (the handle of a spawned task), and a way for a cancelled
// task to run its clean-up to the end.

#include "platform/core/Task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::platform {

// A task of its own on an executor, started at once, with a cancellation of its own. Any number
// of tasks may await its outcome, also after it has ended.
template <class T>
class SpawnedTask {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Outcome = std::variant<Stored, std::exception_ptr>;

    struct State {
        explicit State(boost::asio::any_io_executor e) : executor(std::move(e)) {}
        boost::asio::any_io_executor executor;
        // Touched on `executor` only.
        boost::asio::cancellation_signal signal;
        bool cancelRequested = false;
        std::mutex mutex;
        std::optional<Outcome> outcome;
        std::vector<std::shared_ptr<OneShot<void>>> waiters;

        void complete(Outcome result) {
            std::vector<std::shared_ptr<OneShot<void>>> resumed;
            {
                std::lock_guard lock(mutex);
                outcome = std::move(result);
                resumed.swap(waiters);
            }
            for (auto& wait : resumed) wait->resume();
        }
        bool ended() {
            std::lock_guard lock(mutex);
            return outcome.has_value();
        }
    };

    struct Completion {
        std::shared_ptr<State> state;
        void operator()(std::exception_ptr error) const {
            if (error) state->complete(Outcome(std::in_place_index<1>, error));
            else state->complete(Outcome(std::in_place_index<0>));
        }
        template <class V>
        void operator()(std::exception_ptr error, V value) const {
            if (error) state->complete(Outcome(std::in_place_index<1>, error));
            else state->complete(Outcome(std::in_place_index<0>, std::move(value)));
        }
    };

public:
    // Starts `work` on `executor` after the caller has returned, never inside it. A task cancelled
    // before it began never begins.
    static std::shared_ptr<SpawnedTask> spawn(boost::asio::any_io_executor executor, Awaitable<T> work) {
        std::shared_ptr<SpawnedTask> task(new SpawnedTask(std::move(executor)));
        auto state = task->state_;
        boost::asio::co_spawn(state->executor, later(std::move(work)),
                              boost::asio::bind_cancellation_slot(state->signal.slot(), Completion{state}));
        return task;
    }

    // Asks the task to stop: its awaits end with cancellation. Any thread.
    void cancel() {
        boost::asio::dispatch(state_->executor, [state = state_] {
            if (state->cancelRequested || state->ended()) return;
            state->cancelRequested = true;
            state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    bool ended() const { return state_->ended(); }

    // The task's outcome. Cancelling the awaiting task does not end the wait (it runs `onCancel`
    // when one is given); the awaited task is not cancelled by it either. The wait holds what it
    // needs: the task's handle may go meanwhile.
    Awaitable<T> value(std::function<void()> onCancel = {}) const { return valueOf(state_, std::move(onCancel)); }

    // The task's error once it has ended, or null when it succeeded. Cancelling the awaiting task
    // does not end the wait.
    Awaitable<std::exception_ptr> failure() const { return failureOf(state_); }

private:
    explicit SpawnedTask(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

    static Awaitable<T> later(Awaitable<T> work) {
        // co_spawn would begin the work inside the caller when it runs on the same executor.
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_return co_await std::move(work);
    }

    static Awaitable<T> valueOf(std::shared_ptr<State> state, std::function<void()> onCancel) {
        co_await arrived(state, std::move(onCancel));
        std::lock_guard lock(state->mutex);
        auto& outcome = *state->outcome;
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<T>) co_return std::get<Stored>(outcome);
    }

    static Awaitable<std::exception_ptr> failureOf(std::shared_ptr<State> state) {
        co_await arrived(state, {});
        std::lock_guard lock(state->mutex);
        auto* error = std::get_if<std::exception_ptr>(&*state->outcome);
        co_return error ? *error : nullptr;
    }

    static Awaitable<void> arrived(const std::shared_ptr<State>& state, std::function<void()> onCancel) {
        auto wait = OneShot<void>::make();
        {
            std::lock_guard lock(state->mutex);
            if (state->outcome) co_return;
            state->waiters.push_back(wait);
        }
        std::function<void()> handler = [] {};
        if (onCancel) handler = std::move(onCancel);
        co_await wait->wait(std::move(handler));
    }

    std::shared_ptr<State> state_;
};

// Runs `body` so that it can clean up after a cancellation of the calling task: its awaits are
// not refused once the task is cancelled; it notices cancellation where it checks for it.
template <class T>
Awaitable<T> runToEnd(Awaitable<T> body) {
    const bool saved = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            result.emplace();
        } else {
            result.emplace(co_await std::move(body));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(saved);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace kivo::platform
