#pragma once
// Live transcription: the microphone's tap copies each buffer into a bounded stream; a conversion
// task converts it to the analyzer's format, appends it to the recording file and hands it to the
// analyzer; a results task turns the module's results into the text so far. Both tasks run off
// the main actor; every callback of the caller runs on it.

#include "platform/AsyncStream.h"
#include "platform/MainActor.h"
#include "platform/Task.h"
#include "platform/audio/Audio.h"
#include "platform/speech/Speech.h"
#include "speech/DesktopSpeechService.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::bridge {

// A task of its own on an executor, started at once, with a cancellation of its own. Any number
// of tasks may await its outcome, also after it has ended.
template <class T>
class SpeechTask {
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
        std::vector<std::shared_ptr<platform::OneShot<void>>> waiters;

        void complete(Outcome result) {
            std::vector<std::shared_ptr<platform::OneShot<void>>> resumed;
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
    static std::shared_ptr<SpeechTask> spawn(boost::asio::any_io_executor executor, platform::Awaitable<T> work) {
        std::shared_ptr<SpeechTask> task(new SpeechTask(std::move(executor)));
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
    platform::Awaitable<T> value(std::function<void()> onCancel = {}) const { return valueOf(state_, std::move(onCancel)); }

    // The task's error once it has ended, or null when it succeeded. Cancelling the awaiting task
    // does not end the wait.
    platform::Awaitable<std::exception_ptr> failure() const { return failureOf(state_); }

private:
    explicit SpeechTask(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

    static platform::Awaitable<T> later(platform::Awaitable<T> work) {
        // co_spawn would begin the work inside the caller when it runs on the same executor.
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_return co_await std::move(work);
    }

    static platform::Awaitable<T> valueOf(std::shared_ptr<State> state, std::function<void()> onCancel) {
        co_await arrived(state, std::move(onCancel));
        std::lock_guard lock(state->mutex);
        auto& outcome = *state->outcome;
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<T>) co_return std::get<Stored>(outcome);
    }

    static platform::Awaitable<std::exception_ptr> failureOf(std::shared_ptr<State> state) {
        co_await arrived(state, {});
        std::lock_guard lock(state->mutex);
        auto* error = std::get_if<std::exception_ptr>(&*state->outcome);
        co_return error ? *error : nullptr;
    }

    static platform::Awaitable<void> arrived(const std::shared_ptr<State>& state, std::function<void()> onCancel) {
        auto wait = platform::OneShot<void>::make();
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
platform::Awaitable<T> runToEnd(platform::Awaitable<T> body) {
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

// A strand of the background pool: one task's own sequence off the main actor.
boost::asio::any_io_executor backgroundSequence();

// Text without the white space and line breaks (Unicode's White_Space) at its ends.
std::string trimmedText(std::string_view text);

// One buffer of microphone audio, copied on the capture thread; it belongs to nobody else.
class DesktopPCM {
public:
    // A deep copy of `source`, or nothing when the memory cannot be had.
    static std::optional<DesktopPCM> copying(const platform::audio::PCMBuffer& source);

    std::unique_ptr<platform::audio::PCMBuffer> buffer;
};

// Set once audio had to be dropped; shared by the tap and the conversion.
class DesktopSpeechOverload {
public:
    void set() {
        std::lock_guard guard(lock_);
        value_ = true;
    }
    bool value() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

class DesktopLiveSpeech final : public DesktopSpeechCapture, public std::enable_shared_from_this<DesktopLiveSpeech> {
public:
    // Buffers waiting between tap and conversion, and inputs waiting for the analyzer.
    static constexpr std::size_t kQueueLimit = 32;
    static constexpr std::uint32_t kTapFrames = 4096;
    static constexpr double kDurationLimitSeconds = 1800;
    static constexpr std::uint32_t kCapacitySlack = 256;
    static constexpr std::uint32_t kDrainFrames = 4096;
    static constexpr int kDrainPasses = 64;

    // Sets up a session for `module` on the platform's microphone and analyzer; the recording
    // goes to `recording`. Main actor.
    static Awaitable<std::shared_ptr<DesktopLiveSpeech>> make(std::shared_ptr<platform::speech::Module> module,
                                                              DesktopRecordingLocation recording,
                                                              std::function<void(std::string)> onUpdate);

    // The block the input calls with each buffer, on the capture thread: it copies and offers,
    // never waits.
    static platform::audio::TapBlock captureTap(std::shared_ptr<platform::AsyncStream<DesktopPCM>> raw,
                                                std::shared_ptr<DesktopSpeechOverload> overload);

    Awaitable<void> cancel() override;
    Awaitable<std::string> finish() override;
    void watchFailure(std::function<void(std::exception_ptr)> handler) override;

private:
    DesktopLiveSpeech() = default;
    static Awaitable<std::shared_ptr<DesktopLiveSpeech>> setUp(std::shared_ptr<platform::speech::Module> module,
                                                               DesktopRecordingLocation recording,
                                                               std::function<void(std::string)> onUpdate);
    // Stops everything of a session that could not be set up, and waits for its tasks.
    Awaitable<void> tearDown();
    // Reports the failure of one task to `handler` unless the session is finishing or cancelled.
    static Awaitable<void> watch(std::weak_ptr<DesktopLiveSpeech> session, Awaitable<std::exception_ptr> failure,
                                 std::function<void(std::exception_ptr)> handler);

    DesktopRecordingLocation recording_;
    std::unique_ptr<platform::audio::AudioInput> engine_;
    std::shared_ptr<platform::speech::Analyzer> analyzer_;
    std::shared_ptr<platform::AsyncStream<DesktopPCM>> raw_;
    std::shared_ptr<platform::AsyncStream<platform::speech::AnalyzerInput>> input_;
    std::shared_ptr<SpeechTask<void>> conversion_;
    std::shared_ptr<SpeechTask<std::string>> results_;
    std::shared_ptr<SpeechTask<std::string>> ending_;
    bool cancelled_ = false;
    bool tapInstalled_ = false;
};

}  // namespace kivo::bridge
