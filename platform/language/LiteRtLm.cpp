/*
 * Adapts the LiteRT-LM C runtime, opened with dlopen at the first engine creation, to the Runtime,
 * Engine and Conversation interfaces. The runtime object binds the functions into one Api table
 * that it shares with every engine and conversation made from it. Ownership runs downward: each
 * conversation holds its engine, and each engine and conversation deletes its own runtime handle
 * when destroyed. A send posts one JSON message and blocks on a shared Stream until the runtime's
 * callback ends it, by a final chunk or by a failure. Every failure surfaces as a PlatformError in
 * kRuntimeErrorDomain whose code tells which step failed.
 */
#include "platform/language/LiteRtLm.h"

#include "platform/core/PlatformError.h"

#include <boost/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <dlfcn.h>

// The runtime's C interface as released with LiteRT-LM v0.16.0 (C API bundle litert_lm_c_api-0.1.0).
// Nothing of the runtime is included: its functions are declared here and looked up one by one.
// The interface is not stable between releases (litert_lm_conversation_config_create took 3
// parameters, then 6, and takes none since). A lookup by name tells a missing function, never a
// changed signature: keep these pinned to the one release, and the library beside it.
//
//   LiteRtLmEngineSettings* litert_lm_engine_settings_create(const char* model_path, const char* backend_str,
//                                                            const char* vision_backend_str,
//                                                            const char* audio_backend_str);
//   void litert_lm_engine_settings_delete(LiteRtLmEngineSettings*);
//   void litert_lm_engine_settings_set_max_num_tokens(LiteRtLmEngineSettings*, int);
//   void litert_lm_engine_settings_set_cache_dir(LiteRtLmEngineSettings*, const char*);
//   LiteRtLmEngine* litert_lm_engine_create(const LiteRtLmEngineSettings*);
//   void litert_lm_engine_delete(LiteRtLmEngine*);
//   LiteRtLmSamplerParams* litert_lm_sampler_params_create(LiteRtLmSamplerType type);
//   void litert_lm_sampler_params_delete(LiteRtLmSamplerParams*);
//   void litert_lm_sampler_params_set_top_k(LiteRtLmSamplerParams*, int32_t);
//   void litert_lm_sampler_params_set_top_p(LiteRtLmSamplerParams*, float);
//   void litert_lm_sampler_params_set_temperature(LiteRtLmSamplerParams*, float);
//   void litert_lm_sampler_params_set_seed(LiteRtLmSamplerParams*, int32_t);
//   LiteRtLmSessionConfig* litert_lm_session_config_create(void);
//   void litert_lm_session_config_set_sampler_params(LiteRtLmSessionConfig*, const LiteRtLmSamplerParams*);
//   void litert_lm_session_config_delete(LiteRtLmSessionConfig*);
//   LiteRtLmConversationConfig* litert_lm_conversation_config_create(void);
//   void litert_lm_conversation_config_set_session_config(LiteRtLmConversationConfig*,
//                                                         const LiteRtLmSessionConfig*);
//   void litert_lm_conversation_config_delete(LiteRtLmConversationConfig*);
//   LiteRtLmConversation* litert_lm_conversation_create(LiteRtLmEngine*, LiteRtLmConversationConfig*);
//   void litert_lm_conversation_delete(LiteRtLmConversation*);
//   int litert_lm_conversation_send_message_stream(LiteRtLmConversation*, const char* message_json,
//                                                  const char* extra_context,
//                                                  const LiteRtLmConversationOptionalArgs* optional_args,
//                                                  LiteRtLmStreamCallback callback, void* callback_data);
//   const char* litert_lm_stream_chunk_get_text(const LiteRtLmStreamChunk*);
//   bool litert_lm_stream_chunk_is_final(const LiteRtLmStreamChunk*);
//   const char* litert_lm_stream_chunk_get_error(const LiteRtLmStreamChunk*);
//   void litert_lm_conversation_cancel_process(LiteRtLmConversation*);
//   const char* litert_lm_get_last_error_message(void);
extern "C" {
// Opaque types of the runtime: declared and never defined, so they are only handled through the
// pointers the runtime returns.
struct LiteRtLmEngineSettings;
struct LiteRtLmEngine;
struct LiteRtLmSamplerParams;
struct LiteRtLmSessionConfig;
struct LiteRtLmConversationConfig;
struct LiteRtLmConversation;
struct LiteRtLmConversationOptionalArgs;
struct LiteRtLmStreamChunk;
// Passed to the runtime as an int, so these values must match the runtime's own; makeConversation
// uses only kLiteRtLmTopP.
enum LiteRtLmSamplerType : int { kLiteRtLmTopK = 1, kLiteRtLmTopP = 2, kLiteRtLmGreedy = 3 };
typedef void (*LiteRtLmStreamCallback)(void* callback_data, const LiteRtLmStreamChunk* chunk);
}

namespace kivo::platform::language {
namespace {

// Codes of the runtime's error domain.
enum RuntimeErrorCode : long {
    // Codes of PlatformError under kRuntimeErrorDomain, one per step that can fail: opening the
    // library, binding its functions, engine settings, the engine, a conversation, a send.
    libraryUnavailable = 1,
    symbolMissing = 2,
    settingsFailed = 3,
    engineFailed = 4,
    conversationFailed = 5,
    sendFailed = 6,
};

// One pointer per runtime function, filled by bindApi; a const Api is shared by the runtime
// object, every engine and every conversation, so the table lives while any of them does.
struct Api {
    LiteRtLmEngineSettings* (*engineSettingsCreate)(const char*, const char*, const char*, const char*);
    void (*engineSettingsDelete)(LiteRtLmEngineSettings*);
    void (*engineSettingsSetMaxNumTokens)(LiteRtLmEngineSettings*, int);
    void (*engineSettingsSetCacheDir)(LiteRtLmEngineSettings*, const char*);
    LiteRtLmEngine* (*engineCreate)(const LiteRtLmEngineSettings*);
    void (*engineDelete)(LiteRtLmEngine*);
    LiteRtLmSamplerParams* (*samplerParamsCreate)(LiteRtLmSamplerType);
    void (*samplerParamsDelete)(LiteRtLmSamplerParams*);
    void (*samplerParamsSetTopK)(LiteRtLmSamplerParams*, std::int32_t);
    void (*samplerParamsSetTopP)(LiteRtLmSamplerParams*, float);
    void (*samplerParamsSetTemperature)(LiteRtLmSamplerParams*, float);
    void (*samplerParamsSetSeed)(LiteRtLmSamplerParams*, std::int32_t);
    LiteRtLmSessionConfig* (*sessionConfigCreate)();
    void (*sessionConfigSetSamplerParams)(LiteRtLmSessionConfig*, const LiteRtLmSamplerParams*);
    void (*sessionConfigDelete)(LiteRtLmSessionConfig*);
    LiteRtLmConversationConfig* (*conversationConfigCreate)();
    void (*conversationConfigSetSessionConfig)(LiteRtLmConversationConfig*, const LiteRtLmSessionConfig*);
    void (*conversationConfigDelete)(LiteRtLmConversationConfig*);
    LiteRtLmConversation* (*conversationCreate)(LiteRtLmEngine*, LiteRtLmConversationConfig*);
    void (*conversationDelete)(LiteRtLmConversation*);
    int (*conversationSendMessageStream)(LiteRtLmConversation*, const char*, const char*,
                                         const LiteRtLmConversationOptionalArgs*, LiteRtLmStreamCallback, void*);
    const char* (*streamChunkGetText)(const LiteRtLmStreamChunk*);
    bool (*streamChunkIsFinal)(const LiteRtLmStreamChunk*);
    const char* (*streamChunkGetError)(const LiteRtLmStreamChunk*);
    void (*conversationCancelProcess)(LiteRtLmConversation*);
    const char* (*getLastErrorMessage)();

    // The runtime's account of its last failure on this thread, or `fallback` when it gives none.
    std::string lastError(const char* fallback) const {
        // A null or empty message falls back to the given text, so every error carries some
        // explanation.
        const char* message = getLastErrorMessage();
        return message && *message ? std::string(message) : std::string(fallback);
    }
};

// Looks up every function; names all that are missing.
Api bindApi(void* library) {
    // Value-initialised, so every pointer is null until bound; the table is returned only once no
    // function is missing.
    Api api{};
    std::vector<std::string> missing;
    // Records a missing name instead of throwing, so one error lists every absent function rather
    // than just the first one looked up.
    auto bind = [&](auto& function, const char* name) {
        ::dlerror();
        void* symbol = ::dlsym(library, name);
        if (!symbol) {
            missing.emplace_back(name);
            return;
        }
        // The target pointer type is deduced from the member being bound, so each line above needs
        // no cast of its own.
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    bind(api.engineSettingsCreate, "litert_lm_engine_settings_create");
    bind(api.engineSettingsDelete, "litert_lm_engine_settings_delete");
    bind(api.engineSettingsSetMaxNumTokens, "litert_lm_engine_settings_set_max_num_tokens");
    bind(api.engineSettingsSetCacheDir, "litert_lm_engine_settings_set_cache_dir");
    bind(api.engineCreate, "litert_lm_engine_create");
    bind(api.engineDelete, "litert_lm_engine_delete");
    bind(api.samplerParamsCreate, "litert_lm_sampler_params_create");
    bind(api.samplerParamsDelete, "litert_lm_sampler_params_delete");
    bind(api.samplerParamsSetTopK, "litert_lm_sampler_params_set_top_k");
    bind(api.samplerParamsSetTopP, "litert_lm_sampler_params_set_top_p");
    bind(api.samplerParamsSetTemperature, "litert_lm_sampler_params_set_temperature");
    bind(api.samplerParamsSetSeed, "litert_lm_sampler_params_set_seed");
    bind(api.sessionConfigCreate, "litert_lm_session_config_create");
    bind(api.sessionConfigSetSamplerParams, "litert_lm_session_config_set_sampler_params");
    bind(api.sessionConfigDelete, "litert_lm_session_config_delete");
    bind(api.conversationConfigCreate, "litert_lm_conversation_config_create");
    bind(api.conversationConfigSetSessionConfig, "litert_lm_conversation_config_set_session_config");
    bind(api.conversationConfigDelete, "litert_lm_conversation_config_delete");
    bind(api.conversationCreate, "litert_lm_conversation_create");
    bind(api.conversationDelete, "litert_lm_conversation_delete");
    bind(api.conversationSendMessageStream, "litert_lm_conversation_send_message_stream");
    bind(api.streamChunkGetText, "litert_lm_stream_chunk_get_text");
    bind(api.streamChunkIsFinal, "litert_lm_stream_chunk_is_final");
    bind(api.streamChunkGetError, "litert_lm_stream_chunk_get_error");
    bind(api.conversationCancelProcess, "litert_lm_conversation_cancel_process");
    bind(api.getLastErrorMessage, "litert_lm_get_last_error_message");
    if (!missing.empty()) {
        std::string list;
        // With two functions missing, the list reads "litert_lm_engine_create,
        // litert_lm_engine_delete" and the message says "functions"; with one it says "function".
        for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
        throw PlatformError(kRuntimeErrorDomain, symbolMissing,
                            "The LiteRT-LM runtime library lacks the function" +
                                std::string(missing.size() > 1 ? "s " : " ") + list + ".");
    }
    return api;
}

// Opens the library by the variable's path, then by its name; the handle is never closed, as the
// runtime keeps threads of its own.
void* openLibrary() {
    std::string failures;
    // secure_getenv yields null when the process runs with raised privileges, and only the library
    // name is tried then.
    const char* path = ::secure_getenv(kRuntimeLibraryVariable);
    // Candidates in order: the variable's path when set and non-empty, then the plain library
    // name; the first that opens is used.
    for (const char* candidate : {path && *path ? path : nullptr, kRuntimeLibraryName}) {
        if (!candidate) continue;
        // RTLD_NOW resolves the library's own undefined symbols at open, so a library that cannot
        // be used fails here; RTLD_LOCAL keeps its symbols out of the global scope, so lookups go
        // through this handle.
        if (void* library = ::dlopen(candidate, RTLD_NOW | RTLD_LOCAL)) return library;
        const char* reason = ::dlerror();
        // Each failed attempt adds dlerror's reason, or the candidate itself when there is none,
        // joined by "; " so both attempts show in the one error.
        failures += (failures.empty() ? "" : "; ") + std::string(reason ? reason : candidate);
    }
    throw PlatformError(kRuntimeErrorDomain, libraryUnavailable,
                        "The LiteRT-LM runtime library could not be loaded: " + failures + ".");
}

// The reply as it streams in. Shared between `send` and the runtime's callbacks: the callbacks'
// reference is released by the final chunk, which may come after `send` has returned on an error.
struct Stream {
    // Held so chunks arriving after send has returned can still be read through the runtime's
    // functions.
    std::shared_ptr<const Api> api;
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    // The first failure only: once it is set the stream has ended, and receive ignores later
    // chunks.
    std::optional<std::string> error;
    // Set under the mutex by the final chunk or the first failure; send waits on `changed` until
    // it is true.
    bool ended = false;

    // A chunk's message has content that is either a string or an array of parts, and only parts
    // of type "text" add to the reply; any other shape throws from Boost.JSON's accessors, and
    // receive turns that into a failure.
    void append(const boost::json::value& message) {
        const auto* content = message.as_object().if_contains("content");
        if (!content) return;
        if (content->is_string()) {
            text += content->get_string();
            return;
        }
        for (const auto& part : content->as_array()) {
            const auto& fields = part.as_object();
            auto type = fields.if_contains("type");
            if (type && type->is_string() && type->get_string() == "text") text += fields.at("text").as_string();
        }
    }

    void receive(const LiteRtLmStreamChunk* chunk) {
        // Both are read before locking, so the lock covers only the stream's own fields.
        const char* piece = api->streamChunkGetText(chunk);
        const char* failure = api->streamChunkGetError(chunk);
        std::lock_guard lock(mutex);
        // After the end, whether by a final chunk or an earlier failure, chunks still arriving
        // change nothing.
        if (ended) return;
        // A failure the runtime reports wins over any text the same chunk carries.
        if (failure && *failure) {
            error = failure;
        } else if (piece && *piece) {
            try {
                append(boost::json::parse(piece));
            } catch (const std::exception&) {
                error = "The LiteRT-LM runtime sent a reply that could not be read.";
            }
        }
        // A failure ends the stream at once, final chunk or not, so send stops waiting without the
        // rest of the reply.
        if (error || api->streamChunkIsFinal(chunk)) {
            ended = true;
            changed.notify_all();
        }
    }

    // The runtime's entry point; `data` is the heap-allocated shared_ptr that send passed, one
    // reference for the whole stream.
    static void callback(void* data, const LiteRtLmStreamChunk* chunk) {
        auto* holder = static_cast<std::shared_ptr<Stream>*>(data);
        // Read before receive and acted on after it: the holder is deleted only at the final
        // chunk, so chunks after a failure still reach a live Stream.
        const bool final = (*holder)->api->streamChunkIsFinal(chunk);
        (*holder)->receive(chunk);
        if (final) delete holder;
    }
};

// Declared ahead because each conversation holds a shared pointer to its engine.
class LiteRtLmEngine;

class LiteRtLmConversation final : public Conversation {
public:
    LiteRtLmConversation(std::shared_ptr<LiteRtLmEngine> engine, std::shared_ptr<const Api> api,
                         ::LiteRtLmConversation* handle)
        : engine_(std::move(engine)), api_(std::move(api)), handle_(handle) {}
    // Before the engine it was made from.
    ~LiteRtLmConversation() override { api_->conversationDelete(handle_); }

    // Wraps the text as one user message with a single text part, "hi" becoming
    // {"role":"user","content":[{"type":"text","text":"hi"}]}, and sends it with no extra context
    // and no optional arguments.
    std::string send(const std::string& text) override {
        boost::json::object part{{"type", "text"}, {"text", text}};
        boost::json::object message{{"role", "user"}, {"content", boost::json::array{std::move(part)}}};
        const std::string json = boost::json::serialize(message);

        auto stream = std::make_shared<Stream>();
        stream->api = api_;
        // A raw, heap-allocated reference handed to the runtime as callback data; Stream::callback
        // deletes it at the final chunk, so the Stream can outlive this call.
        auto* holder = new std::shared_ptr<Stream>(stream);
        // A nonzero result is a failure to start streaming.
        if (api_->conversationSendMessageStream(handle_, json.c_str(), nullptr, nullptr, &Stream::callback, holder) != 0) {
            // The stream never started, so no callback holds it.
            delete holder;
            throw PlatformError(kRuntimeErrorDomain, sendFailed,
                                api_->lastError("The LiteRT-LM runtime could not send the message."));
        }
        std::unique_lock lock(stream->mutex);
        // The predicate also covers a stream that ended before the wait began, such as one whose
        // chunks all arrived during the call above.
        stream->changed.wait(lock, [&] { return stream->ended; });
        // A failure discards any text gathered before it.
        if (stream->error) throw PlatformError(kRuntimeErrorDomain, sendFailed, *stream->error);
        return std::move(stream->text);
    }

    // Acts on the handle that send is using and leaves the Stream alone, so send keeps waiting
    // until the runtime ends the stream.
    void cancel() override { api_->conversationCancelProcess(handle_); }

private:
    // Keeps the engine alive: the destructor body deletes this conversation's handle before this
    // member lets the engine go.
    std::shared_ptr<LiteRtLmEngine> engine_;
    std::shared_ptr<const Api> api_;
    ::LiteRtLmConversation* handle_;
};

// enable_shared_from_this lets each conversation own a share of the engine, which needs the engine
// itself owned by a shared_ptr, as createEngine makes it.
class LiteRtLmEngine final : public Engine, public std::enable_shared_from_this<LiteRtLmEngine> {
public:
    LiteRtLmEngine(std::shared_ptr<const Api> api, ::LiteRtLmEngine* handle) : api_(std::move(api)), handle_(handle) {}
    // Runs only once no conversation holds the engine, so every conversation handle made from it
    // has been deleted already.
    ~LiteRtLmEngine() override { api_->engineDelete(handle_); }

    std::shared_ptr<Conversation> makeConversation(const SamplerSettings& sampler) override {
        // Each failure carries the runtime's last message, or the given text when it has none,
        // under conversationFailed.
        auto fail = [&](const char* fallback) {
            return PlatformError(kRuntimeErrorDomain, conversationFailed, api_->lastError(fallback));
        };
        // Each settings object is deleted when the method leaves, after success or a throw alike,
        // so a failed step leaks none of them.
        std::unique_ptr<LiteRtLmSamplerParams, void (*)(LiteRtLmSamplerParams*)> params(
            api_->samplerParamsCreate(kLiteRtLmTopP), api_->samplerParamsDelete);
        if (!params) throw fail("The LiteRT-LM runtime could not make the sampler parameters.");
        api_->samplerParamsSetTopK(params.get(), sampler.topK);
        api_->samplerParamsSetTopP(params.get(), sampler.topP);
        api_->samplerParamsSetTemperature(params.get(), sampler.temperature);
        api_->samplerParamsSetSeed(params.get(), sampler.seed);

        std::unique_ptr<LiteRtLmSessionConfig, void (*)(LiteRtLmSessionConfig*)> session(
            api_->sessionConfigCreate(), api_->sessionConfigDelete);
        if (!session) throw fail("The LiteRT-LM runtime could not make the session settings.");
        // The parameters go into the session settings and those into the conversation settings;
        // all three are still alive when conversationCreate reads them.
        api_->sessionConfigSetSamplerParams(session.get(), params.get());

        std::unique_ptr<LiteRtLmConversationConfig, void (*)(LiteRtLmConversationConfig*)> config(
            api_->conversationConfigCreate(), api_->conversationConfigDelete);
        if (!config) throw fail("The LiteRT-LM runtime could not make the conversation settings.");
        api_->conversationConfigSetSessionConfig(config.get(), session.get());

        ::LiteRtLmConversation* handle = api_->conversationCreate(handle_, config.get());
        if (!handle) throw fail("The LiteRT-LM runtime could not create a conversation.");
        // The conversation takes a share of this engine and of the Api, so it stays usable after
        // the caller drops the engine.
        return std::make_shared<LiteRtLmConversation>(shared_from_this(), api_, handle);
    }

private:
    std::shared_ptr<const Api> api_;
    ::LiteRtLmEngine* handle_;
};

class LiteRtLmRuntime final : public Runtime {
public:
    std::shared_ptr<Engine> createEngine(const EngineSettings& settings) override {
        // The first call opens and binds the library; a failure there throws before any settings
        // are made.
        std::shared_ptr<const Api> loaded = load();
        const Api& api = *loaded;
        // The main backend goes as the text "gpu" or "cpu", and the vision and audio backends as
        // null.
        std::unique_ptr<LiteRtLmEngineSettings, void (*)(LiteRtLmEngineSettings*)> engineSettings(
            api.engineSettingsCreate(settings.modelPath.c_str(), settings.backend == Backend::gpu ? "gpu" : "cpu",
                                     nullptr, nullptr),
            api.engineSettingsDelete);
        if (!engineSettings)
            throw PlatformError(kRuntimeErrorDomain, settingsFailed,
                                api.lastError("The LiteRT-LM runtime refused the engine settings."));
        // The token limit and the cache directory are passed on exactly as given in `settings`.
        api.engineSettingsSetMaxNumTokens(engineSettings.get(), settings.maxNumTokens);
        api.engineSettingsSetCacheDir(engineSettings.get(), settings.cacheDir.c_str());

        ::LiteRtLmEngine* handle = api.engineCreate(engineSettings.get());
        if (!handle)
            throw PlatformError(kRuntimeErrorDomain, engineFailed,
                                api.lastError("The LiteRT-LM runtime could not create the engine."));
        // The engine takes the Api share, so the function table stays bound while the engine
        // lives.
        return std::make_shared<LiteRtLmEngine>(std::move(loaded), handle);
    }

private:
    // A failed load is tried again at the next call; a successful one is kept.
    std::shared_ptr<const Api> load() {
        // Serialises first loads, so concurrent callers open and bind the library once; when
        // openLibrary or bindApi throws, nothing is stored.
        std::lock_guard lock(mutex_);
        if (!api_) api_ = std::make_shared<const Api>(bindApi(openLibrary()));
        return api_;
    }

    std::mutex mutex_;
    // Null until a load succeeds; afterwards shared with every engine made.
    std::shared_ptr<const Api> api_;
};

}  // namespace

// Nothing is loaded here; the library is opened at the first createEngine.
std::shared_ptr<Runtime> makeLiteRtLmRuntime() {
    return std::make_shared<LiteRtLmRuntime>();
}

}  // namespace kivo::platform::language
