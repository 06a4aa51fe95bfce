#include "speech/Kivo3DownloadableSplitEngine.h"

#include "platform/core/Background.h"
#include "platform/core/SpawnedTask.h"
#include "platform/files/Folders.h"
#include "platform/language/Language.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <utility>

namespace kivo::bridge {

namespace asio = boost::asio;
namespace language = platform::language;
using platform::Awaitable;
using platform::CancellationError;
using platform::SpawnedTask;
using platform::WhenCancelled;

struct Kivo3DownloadableSplitEngine::State {
    std::function<std::string()> modelPath;
    // The engine's own sequence; `conversation` is touched there only.
    asio::any_io_executor sequence = platform::backgroundSequence();
    std::shared_ptr<language::Conversation> conversation;
};

namespace {

using StatePtr = std::shared_ptr<Kivo3DownloadableSplitEngine::State>;
// Set once the calling task has been cancelled; read on the engine's sequence.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// On the GPU, else once more on the CPU: on a machine without a usable GPU every generation
// would fail while the model counts as available.
std::shared_ptr<language::Engine> createEngine(language::Runtime& runtime, language::EngineSettings settings) {
    try {
        return runtime.createEngine(settings);
    } catch (const std::exception&) {
        if (settings.backend != language::Backend::gpu) throw;
        settings.backend = language::Backend::cpu;
        return runtime.createEngine(settings);
    }
}

language::SamplerSettings sampler() {
    using Engine = Kivo3DownloadableSplitEngine;
    return {Engine::kTopK, Engine::kTopP, Engine::kTemperature, Engine::kSeed};
}

Awaitable<std::string> generateOn(StatePtr state, std::shared_ptr<language::Runtime> runtime,
                                  language::EngineSettings settings, std::string prompt, bool freshConversation,
                                  CancelFlag cancelled) {
    if (freshConversation) state->conversation.reset();
    auto conversation = state->conversation;
    if (conversation) {
        if (*cancelled) throw CancellationError{};
    } else {
        // Loading the model cannot be interrupted: a cancelled request waits for it, then keeps
        // nothing.
        auto create = [runtime, settings] { return createEngine(*runtime, settings); };
        auto engine = co_await platform::onOwnThread(std::move(create), WhenCancelled::waitForEnd);
        if (*cancelled) throw CancellationError{};
        auto make = [engine] { return engine->makeConversation(sampler()); };
        auto made = co_await platform::onOwnThread(std::move(make), WhenCancelled::waitForEnd);
        if (*cancelled) throw CancellationError{};
        state->conversation = made;
        conversation = std::move(made);
    }
    // The send holds its own reference: a cancel or a drop meanwhile frees the conversation, and
    // then its engine, only once the send has returned. A cancelled request stops waiting at once.
    auto send = [conversation, prompt = std::move(prompt)] { return conversation->send(prompt); };
    co_return co_await platform::onOwnThread(std::move(send), WhenCancelled::stopWaiting);
}

Awaitable<void> cancelOn(StatePtr state) {
    auto conversation = std::exchange(state->conversation, nullptr);
    if (!conversation) co_return;
    auto stop = [conversation] { conversation->cancel(); };
    co_await platform::onOwnThread(std::move(stop), WhenCancelled::waitForEnd);
}

Awaitable<void> dropOn(StatePtr state) {
    state->conversation.reset();
    co_return;
}

}  // namespace

Kivo3DownloadableSplitEngine::Kivo3DownloadableSplitEngine(std::function<std::string()> modelPath)
    : state_(std::make_shared<State>()) {
    state_->modelPath = std::move(modelPath);
}

Kivo3DownloadableSplitEngine::~Kivo3DownloadableSplitEngine() = default;

Awaitable<std::string> Kivo3DownloadableSplitEngine::generate(std::string prompt, bool freshConversation) {
    // A task cancelled before it hands the work over starts nothing. The state is a named local,
    // never a temporary of the co_await expression (g++ 12).
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (platform::isCancelled(cancellation)) throw CancellationError{};
    // Read here, in the caller's context: the platform context is the caller's to change.
    language::EngineSettings settings{state_->modelPath(), language::Backend::gpu, kMaxNumTokens,
                                      platform::folders::temporary().string()};
    auto runtime = language::framework().runtime();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto task = SpawnedTask<std::string>::spawn(
        state_->sequence,
        generateOn(state_, std::move(runtime), std::move(settings), std::move(prompt), freshConversation, cancelled));
    std::function<void()> onCancel = [cancelled, task] {
        *cancelled = true;
        task->cancel();
    };
    co_return co_await task->value(std::move(onCancel));
}

Awaitable<void> Kivo3DownloadableSplitEngine::cancel() {
    auto task = SpawnedTask<void>::spawn(state_->sequence, cancelOn(state_));
    co_await task->value();
}

Awaitable<void> Kivo3DownloadableSplitEngine::dropConversation() {
    auto task = SpawnedTask<void>::spawn(state_->sequence, dropOn(state_));
    co_await task->value();
}

}  // namespace kivo::bridge
