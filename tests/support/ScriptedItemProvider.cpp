/*
 * Each load records its call, then starts a thread that waits under the shared mutex for the
 * script's gate (silent, held, delay) and calls the completion `answers` times. release() opens
 * the hold, and the wait methods watch the call and answer counts through the same condition
 * variable. The destructor sets closing_, so every waiting thread returns without answering, and
 * then joins them.
 */
#include "tests/support/ScriptedItemProvider.h"

#include "platform/core/MainActor.h"
#include "platform/types/TypeIdentifiers.h"

#include <algorithm>
#include <system_error>

namespace kivo::test {

ScriptedItemProvider::~ScriptedItemProvider() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
        // When the destructor runs on one of the loads' own threads, joining it would wait on
        // itself, so that one is detached instead.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
}

bool ScriptedItemProvider::hasItemConformingTo(std::string_view type) const {
    return std::any_of(types.begin(), types.end(), [&](const std::string& registered) {
        // A type matches when it equals a registered one or when the registry says a registered
        // one conforms to it.
        return registered == type || platform::types::conformsTo(registered, type);
    });
}

void ScriptedItemProvider::loadItem(std::string type, ItemCompletion completion) {
    answerLater("loadItem " + type, [this, completion = std::move(completion)] { completion(value, error); });
}

void ScriptedItemProvider::loadImageObject(ImageCompletion completion) {
    answerLater("loadImageObject", [this, completion = std::move(completion)] {
        completion(error ? std::nullopt : image, error);
    });
}

void ScriptedItemProvider::loadFileRepresentation(std::string type, FileCompletion completion) {
    answerLater("loadFileRepresentation " + type, [this, completion = std::move(completion)] {
        completion(error ? std::nullopt : file, error);
        // The file is removed only after the completion returns, so the completion can still read
        // it; a failed removal is ignored.
        if (removeFileAfterAnswer && file) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
    });
}

void ScriptedItemProvider::answerLater(std::string load, std::function<void()> answer) {
    std::lock_guard lock(mutex_);
    // The call is recorded under the lock before its thread starts, so waitCalled sees it even
    // when the answer comes at once.
    calls_.push_back({std::move(load), platform::MainActor::isOnMain()});
    changed_.notify_all();
    threads_.emplace_back([this, answer = std::move(answer)] {
        {
            std::unique_lock lock(mutex_);
            if (silent) {
                changed_.wait(lock, [&] { return closing_; });
                return;
            }
            if (held) changed_.wait(lock, [&] { return released_ || closing_; });
            // The delay ends early only when the provider closes.
            if (delay.count() > 0) changed_.wait_for(lock, delay, [&] { return closing_; });
            // A provider going away answers nothing more.
            if (closing_) return;
        }
        // The completion runs outside the lock, so a completion that calls back into the provider
        // does not block on the mutex.
        for (int i = 0; i < answers; ++i) answer();
        {
            std::lock_guard lock(mutex_);
            ++answered_;
        }
        changed_.notify_all();
    });
}

void ScriptedItemProvider::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

bool ScriptedItemProvider::waitCalled(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

bool ScriptedItemProvider::waitAnswered(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
}

std::vector<ScriptedItemProvider::Call> ScriptedItemProvider::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace kivo::test
