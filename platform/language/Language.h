#pragma once
// On-device text generation: the local runtime that runs a downloaded model file, and the
// system's shared language model. Real implementations: the LiteRT-LM runtime, loaded at run
// time, and a local model server that speaks Ollama's HTTP interface on loopback. Tests swap in
// their own through the platform context.

#include "platform/core/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::platform::language {

// The domain of the runtime's errors (PlatformError): a missing library or symbol, settings,
// engine creation, conversation creation, a failed send.
inline constexpr const char* kRuntimeErrorDomain = "LiteRtLm";
// The domain of the system model's errors: an unusable address, an answer that is not 2xx, an
// error reported in the stream, a stream that ends before the model has finished.
inline constexpr const char* kSystemModelErrorDomain = "SystemLanguageModel";

enum class Backend { gpu, cpu };

struct EngineSettings {
    std::string modelPath;
    Backend backend = Backend::gpu;
    int maxNumTokens = 0;
    std::string cacheDir;
};

struct SamplerSettings {
    int topK = 1;
    float topP = 1.0f;
    float temperature = 1.0f;
    int seed = 0;
};

// One conversation of an engine; it keeps its engine alive for as long as it lives. Every call
// blocks the calling thread; `cancel` may come from another thread while `send` runs.
class Conversation {
public:
    virtual ~Conversation() = default;
    // Sends one user message whose content is `text`, without extra context, and returns the
    // reply's text. Throws the runtime's error. A `cancel` meanwhile ends it as the runtime
    // decides: early, with an error, or not at all.
    virtual std::string send(const std::string& text) = 0;
    // Asks the runtime to stop the running send. May throw.
    virtual void cancel() = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    // A conversation without system message, initial messages or tools, sampling as given.
    // Blocks; throws the runtime's error.
    virtual std::shared_ptr<Conversation> makeConversation(const SamplerSettings& sampler) = 0;
};

class Runtime {
public:
    virtual ~Runtime() = default;
    // Creates and initialises an engine (this loads the model file). Blocks; throws the runtime's
    // error, also when the runtime itself cannot be loaded.
    virtual std::shared_ptr<Engine> createEngine(const EngineSettings& settings) = 0;
};

// The reply of the system model as it grows.
class ResponseStream {
public:
    // Ends the transfer at once when it still runs.
    virtual ~ResponseStream() = default;
    // The text added since the previous call: every piece that has arrived meanwhile, at least
    // one; none once the model has finished. Throws the model's failure. Ends with cancellation
    // when the awaiting task is cancelled.
    virtual Awaitable<std::optional<std::string>> next() = 0;
};

// The system's shared language model.
class SystemModel {
public:
    virtual ~SystemModel() = default;
    // Whether the model is available. A found answer is served while it is fresh; without one, or
    // once it is stale or in doubt, the caller awaits a look (bounded by the look's time limit),
    // and callers meanwhile share that look. Any executor.
    virtual Awaitable<bool> available() = 0;
    // Looks again now and returns the answer; `available` then reads it. Any executor.
    virtual Awaitable<bool> refresh() = 0;
    // Begins a reply to `prompt` under `instructions` (the system message), with the model's
    // default generation options. Any executor; the stream is read by one task.
    virtual std::unique_ptr<ResponseStream> respond(std::string instructions, std::string prompt) = 0;
};

class LanguageFramework {
public:
    virtual ~LanguageFramework() = default;
    // Shared: work under way keeps them while the context changes.
    virtual std::shared_ptr<Runtime> runtime() = 0;
    virtual std::shared_ptr<SystemModel> systemModel() = 0;
    // The physical memory installed in the machine, in bytes.
    virtual std::uint64_t physicalMemory() = 0;
};

// The framework in force: the platform context's, else the machine's own (made on first use).
LanguageFramework& framework();

// A framework of the given parts: tests put their own beside the machine's.
std::shared_ptr<LanguageFramework> composeLanguageFramework(std::shared_ptr<Runtime> runtime,
                                                            std::shared_ptr<SystemModel> systemModel,
                                                            std::function<std::uint64_t()> memory);

// The machine's own: the LiteRT-LM runtime library, the model server at OLLAMA_HOST with the
// model the bundle names, the memory the kernel reports installed.
std::shared_ptr<LanguageFramework> makeDesktopLanguageFramework();

}  // namespace kivo::platform::language
