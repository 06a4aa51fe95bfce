#pragma once
// One task running on the main actor with a cancellation signal of its own, as a request's task
// has, and its outcome as a future for the test's thread.

#include "platform/core/MainActor.h"
#include "platform/core/Task.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnvironment.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>

namespace kivo::test {

template <class T>
class RunningTask {
public:
    // Starts `work` on the main actor. `keepAlive` lives until the task has ended. With
    // `cancelFirst` the task is cancelled just before `work` begins, so `work` itself must notice.
    static RunningTask start(platform::Awaitable<T> work, bool cancelFirst = false,
                             std::shared_ptr<void> keepAlive = {}) {
        RunningTask running;
        auto promise = std::make_shared<std::promise<T>>();
        running.result = promise->get_future();
        auto signal = running.signal;
        auto shared = std::make_shared<platform::Awaitable<T>>(std::move(work));
        onMain([=] {
            boost::asio::co_spawn(platform::MainActor::executor(), run(cancelFirst, signal, std::move(*shared)),
                                  boost::asio::bind_cancellation_slot(
                                      signal->slot(), [promise, signal, keepAlive](std::exception_ptr e, T value) {
                                          if (e) promise->set_exception(e);
                                          else promise->set_value(std::move(value));
                                      }));
        });
        return running;
    }

    void cancel() {
        onMain([signal = signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    }

    // The task's failure, or null when it succeeded; `onSuccess` then gets the value.
    std::exception_ptr failure(const std::function<void(T&)>& onSuccess = {}) {
        if (result.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not end";
            return nullptr;
        }
        try {
            T value = result.get();
            if (onSuccess) onSuccess(value);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // The task's value; its failure is thrown.
    T value() {
        EXPECT_EQ(result.wait_for(patience), std::future_status::ready);
        return result.get();
    }

    std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
    std::future<T> result;

private:
    // Parameters, not captures: a coroutine lambda's captures die with the lambda.
    static platform::Awaitable<T> run(bool cancelFirst, std::shared_ptr<boost::asio::cancellation_signal> signal,
                                      platform::Awaitable<T> work) {
        if (cancelFirst) {
            // Asio would otherwise refuse the await itself.
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            signal->emit(boost::asio::cancellation_type::terminal);
        }
        co_return co_await std::move(work);
    }
};

}  // namespace kivo::test
