#pragma once
// A stream of items from any thread to one consumer, buffered up to a limit that keeps the oldest
// items: an item offered to a full stream is dropped and its producer learns so at once. The
// consumer is a task (`next`) or a thread of its own (`take`).

#include "platform/core/Task.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo::platform {

template <class T>
class AsyncStream {
public:
    enum class Offer { enqueued, dropped, terminated };

    static std::shared_ptr<AsyncStream> make(std::size_t limit = std::numeric_limits<std::size_t>::max()) {
        return std::shared_ptr<AsyncStream>(new AsyncStream(limit));
    }

    // Never waits: any thread, the audio thread included.
    Offer offer(T item) {
        std::shared_ptr<OneShot<void>> waiter;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return Offer::terminated;
            if (items_.size() >= limit_) return Offer::dropped;
            items_.push_back(std::move(item));
            waiter = std::move(waiter_);
        }
        ready_.notify_one();
        if (waiter) waiter->resume();
        return Offer::enqueued;
    }

    // Ends the stream after the items it holds, with `error` after them when one is given. Only
    // the first call counts.
    void finish(std::exception_ptr error = nullptr) {
        std::shared_ptr<OneShot<void>> waiter;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            error_ = std::move(error);
            waiter = std::move(waiter_);
        }
        ready_.notify_all();
        if (waiter) waiter->resume();
    }

    // Ends the stream from the consumer's side: the items it holds are dropped.
    void terminate() {
        {
            std::lock_guard lock(mutex_);
            items_.clear();
        }
        finish();
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // The next item; nothing once the stream has ended and its items are taken. A stream finished
    // with an error throws it once, after its items. Ends with cancellation when the awaiting
    // task is cancelled.
    Awaitable<std::optional<T>> next() {
        for (;;) {
            auto wait = OneShot<void>::make();
            {
                std::lock_guard lock(mutex_);
                if (readyLocked()) co_return takeLocked();
                waiter_ = wait;
            }
            co_await wait->wait();
        }
    }

    // An item the stream holds now, without waiting; nothing when it holds none (the end and an
    // error are left for `next` and `take`).
    std::optional<T> poll() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // The same for a consuming thread: blocks until an item or the end arrives.
    std::optional<T> take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return readyLocked(); });
        return takeLocked();
    }

private:
    explicit AsyncStream(std::size_t limit) : limit_(limit) {}

    bool readyLocked() const { return !items_.empty() || finished_; }

    // With the lock held and the stream ready: an item, else the error once, else the end.
    std::optional<T> takeLocked() {
        if (!items_.empty()) {
            std::optional<T> item(std::move(items_.front()));
            items_.pop_front();
            return item;
        }
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return std::nullopt;
    }

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::shared_ptr<OneShot<void>> waiter_;
};

}  // namespace kivo::platform
