// A stand-in of the LiteRT-LM runtime library for tests: the same C functions, with behaviour
// chosen by the model file, a small JSON object:
//   "create":       "ok" (default) | "fail" | "fail-on-gpu"    what engine creation does
//   "conversation": "ok" (default) | "fail"                    what conversation creation does
//   "reply":        "echo" (default: the user's text) | any other text, sent as it is
//   "chunks":       how many chunks the reply is cut into (default 1), then a final chunk
//   "content":      "parts" (default: a list of text parts) | "string" (the content is the text)
//   "send":         "ok" (default)
//                   "fail": the stream does not start
//                   "block": nothing until cancel_process, then a final chunk with an error
//                   "error": an error chunk that is not final; the final chunk follows only at
//                            cancel_process or the conversation's deletion, with a text chunk before it
// A missing or unreadable model file makes engine creation fail naming the path. Chunks are
// delivered on a thread of the stand-in, joined when the conversation is deleted.
// Tests reach the kivo_litert_stand_in_* functions with dlopen + dlsym.
// KIVO_STAND_IN_WITHOUT_CANCEL builds it without litert_lm_conversation_cancel_process.

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace json = boost::json;

enum LiteRtLmSamplerType : int { kLiteRtLmTopK = 1, kLiteRtLmTopP = 2, kLiteRtLmGreedy = 3 };

struct LiteRtLmSamplerParams {
    int type = 0;
    std::int32_t topK = 0;
    float topP = 0;
    float temperature = 0;
    std::int32_t seed = 0;
};
struct LiteRtLmSessionConfig {
    bool hasSampler = false;
    LiteRtLmSamplerParams sampler;
};
struct LiteRtLmConversationConfig {
    bool hasSession = false;
    LiteRtLmSessionConfig session;
};
struct LiteRtLmEngineSettings {
    std::string modelPath;
    std::string backend;
    json::value vision;
    json::value audio;
    int maxNumTokens = 0;
    json::value cacheDir;
};
struct LiteRtLmEngine {
    json::object model;
};
struct LiteRtLmConversationOptionalArgs;
struct LiteRtLmStreamChunk {
    const char* text = nullptr;
    const char* error = nullptr;
    bool final = false;
};
typedef void (*LiteRtLmStreamCallback)(void* callback_data, const LiteRtLmStreamChunk* chunk);

struct LiteRtLmConversation {
    LiteRtLmEngine* engine = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelRequested = false;
    bool closing = false;
    bool streaming = false;
    std::thread stream;
};

namespace {

thread_local std::string lastError;

std::atomic<int> liveEngines{0};
std::atomic<int> liveConversations{0};
std::atomic<int> cancelCalls{0};

// What the last calls received, and the engine-creation gate; under `state`.
std::mutex state;
std::condition_variable stateChanged;
std::string lastMessage;
std::string lastSettings = "null";
std::string lastSampler = "null";
std::string reported;
bool holdCreates = false;
int heldCreates = 0;
int blockedSends = 0;

template <class T>
T* failWith(std::string message) {
    lastError = std::move(message);
    return nullptr;
}

std::string text(const json::object& model, const char* key, const char* fallback) {
    auto value = model.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : fallback;
}

// `reply` cut into `count` pieces at character boundaries.
std::vector<std::string> cut(const std::string& reply, std::size_t count) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < reply.size(); ++i)
        if ((static_cast<unsigned char>(reply[i]) & 0xC0) != 0x80) starts.push_back(i);
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t from = starts.empty() ? 0 : starts[k * starts.size() / count];
        std::size_t to = k + 1 == count || starts.empty() ? reply.size() : starts[(k + 1) * starts.size() / count];
        pieces.push_back(reply.substr(from, to - from));
    }
    return pieces;
}

std::string modelMessage(const std::string& piece, bool asString) {
    json::value content = asString ? json::value(piece) : json::value(json::array{json::object{{"type", "text"}, {"text", piece}}});
    return json::serialize(json::object{{"role", "model"}, {"content", std::move(content)}});
}

void deliver(LiteRtLmStreamCallback callback, void* data, const char* text, const char* error, bool final) {
    LiteRtLmStreamChunk chunk{text, error, final};
    callback(data, &chunk);
}

// Waits until the conversation is cancelled or deleted.
void awaitCancel(LiteRtLmConversation* conversation) {
    std::unique_lock lock(conversation->mutex);
    conversation->changed.wait(lock, [&] { return conversation->cancelRequested || conversation->closing; });
}

// Delivers the reply on the conversation's stream thread.
void stream(LiteRtLmConversation* conversation, const std::string& send, const std::string& reply, std::size_t count,
            bool asString, LiteRtLmStreamCallback callback, void* callback_data) {
    // The conversation takes the next message once its last chunk is on its way, as the caller
    // may send again as soon as it has seen that chunk.
    auto last = [&](const char* error) {
        {
            std::lock_guard lock(conversation->mutex);
            conversation->streaming = false;
        }
        deliver(callback, callback_data, nullptr, error, true);
    };
    if (send == "block") {
        {
            std::lock_guard lock(state);
            ++blockedSends;
            stateChanged.notify_all();
        }
        awaitCancel(conversation);
        {
            std::lock_guard lock(state);
            --blockedSends;
        }
        last("stand-in: cancelled");
    } else if (send == "error") {
        deliver(callback, callback_data, nullptr, "stand-in: the stream failed", false);
        awaitCancel(conversation);
        std::string late = modelMessage("late", asString);
        deliver(callback, callback_data, late.c_str(), nullptr, false);
        last(nullptr);
    } else {
        for (const auto& piece : cut(reply, count)) {
            bool cancelled;
            {
                std::lock_guard lock(conversation->mutex);
                cancelled = conversation->cancelRequested;
            }
            if (cancelled) return last("stand-in: cancelled");
            std::string message = modelMessage(piece, asString);
            deliver(callback, callback_data, message.c_str(), nullptr, false);
        }
        last(nullptr);
    }
}

}  // namespace

EXPORT const char* litert_lm_get_last_error_message(void) { return lastError.c_str(); }

EXPORT LiteRtLmEngineSettings* litert_lm_engine_settings_create(const char* model_path, const char* backend_str,
                                                                const char* vision_backend_str,
                                                                const char* audio_backend_str) {
    if (!model_path || !backend_str) return failWith<LiteRtLmEngineSettings>("stand-in: no model path or backend");
    if (std::string(backend_str) != "gpu" && std::string(backend_str) != "cpu")
        return failWith<LiteRtLmEngineSettings>("stand-in: unknown backend " + std::string(backend_str));
    auto* settings = new LiteRtLmEngineSettings;
    settings->modelPath = model_path;
    settings->backend = backend_str;
    if (vision_backend_str) settings->vision = vision_backend_str;
    if (audio_backend_str) settings->audio = audio_backend_str;
    return settings;
}

EXPORT void litert_lm_engine_settings_delete(LiteRtLmEngineSettings* settings) { delete settings; }

EXPORT void litert_lm_engine_settings_set_max_num_tokens(LiteRtLmEngineSettings* settings, int tokens) {
    settings->maxNumTokens = tokens;
}

EXPORT void litert_lm_engine_settings_set_cache_dir(LiteRtLmEngineSettings* settings, const char* dir) {
    settings->cacheDir = dir ? json::value(dir) : json::value(nullptr);
}

EXPORT LiteRtLmEngine* litert_lm_engine_create(const LiteRtLmEngineSettings* settings) {
    {
        std::unique_lock lock(state);
        lastSettings = json::serialize(json::object{{"modelPath", settings->modelPath},
                                                    {"backend", settings->backend},
                                                    {"visionBackend", settings->vision},
                                                    {"audioBackend", settings->audio},
                                                    {"maxNumTokens", settings->maxNumTokens},
                                                    {"cacheDir", settings->cacheDir}});
        ++heldCreates;
        stateChanged.notify_all();
        stateChanged.wait(lock, [] { return !holdCreates; });
        --heldCreates;
    }
    std::ifstream in(settings->modelPath, std::ios::binary);
    std::string contents(std::istreambuf_iterator<char>(in), {});
    if (!in) return failWith<LiteRtLmEngine>("stand-in: cannot read the model file " + settings->modelPath);
    json::error_code error;
    json::value model = json::parse(contents, error);
    if (error || !model.is_object())
        return failWith<LiteRtLmEngine>("stand-in: the model file " + settings->modelPath + " is not a JSON object");
    std::string create = text(model.get_object(), "create", "ok");
    if (create == "fail") return failWith<LiteRtLmEngine>("stand-in: engine creation failed");
    if (create == "fail-on-gpu" && settings->backend == "gpu")
        return failWith<LiteRtLmEngine>("stand-in: the gpu backend is not available");
    ++liveEngines;
    return new LiteRtLmEngine{std::move(model.get_object())};
}

EXPORT void litert_lm_engine_delete(LiteRtLmEngine* engine) {
    if (!engine) return;
    --liveEngines;
    delete engine;
}

EXPORT LiteRtLmSamplerParams* litert_lm_sampler_params_create(LiteRtLmSamplerType type) {
    auto* params = new LiteRtLmSamplerParams;
    params->type = type;
    return params;
}
EXPORT void litert_lm_sampler_params_delete(LiteRtLmSamplerParams* params) { delete params; }
EXPORT void litert_lm_sampler_params_set_top_k(LiteRtLmSamplerParams* params, std::int32_t value) { params->topK = value; }
EXPORT void litert_lm_sampler_params_set_top_p(LiteRtLmSamplerParams* params, float value) { params->topP = value; }
EXPORT void litert_lm_sampler_params_set_temperature(LiteRtLmSamplerParams* params, float value) {
    params->temperature = value;
}
EXPORT void litert_lm_sampler_params_set_seed(LiteRtLmSamplerParams* params, std::int32_t value) { params->seed = value; }

// Configurations copy what they are given, so the caller may delete its parts at once.
EXPORT LiteRtLmSessionConfig* litert_lm_session_config_create(void) { return new LiteRtLmSessionConfig; }
EXPORT void litert_lm_session_config_set_sampler_params(LiteRtLmSessionConfig* config,
                                                        const LiteRtLmSamplerParams* params) {
    config->hasSampler = params != nullptr;
    if (params) config->sampler = *params;
}
EXPORT void litert_lm_session_config_delete(LiteRtLmSessionConfig* config) { delete config; }

EXPORT LiteRtLmConversationConfig* litert_lm_conversation_config_create(void) { return new LiteRtLmConversationConfig; }
EXPORT void litert_lm_conversation_config_set_session_config(LiteRtLmConversationConfig* config,
                                                             const LiteRtLmSessionConfig* session) {
    config->hasSession = session != nullptr;
    if (session) config->session = *session;
}
EXPORT void litert_lm_conversation_config_delete(LiteRtLmConversationConfig* config) { delete config; }

EXPORT LiteRtLmConversation* litert_lm_conversation_create(LiteRtLmEngine* engine, LiteRtLmConversationConfig* config) {
    {
        std::lock_guard lock(state);
        if (config && config->hasSession && config->session.hasSampler) {
            const auto& s = config->session.sampler;
            lastSampler = json::serialize(json::object{
                {"type", s.type}, {"topK", s.topK}, {"topP", s.topP}, {"temperature", s.temperature}, {"seed", s.seed}});
        } else {
            lastSampler = "null";
        }
    }
    if (text(engine->model, "conversation", "ok") == "fail")
        return failWith<LiteRtLmConversation>("stand-in: conversation creation failed");
    ++liveConversations;
    auto* conversation = new LiteRtLmConversation;
    conversation->engine = engine;
    return conversation;
}

EXPORT void litert_lm_conversation_delete(LiteRtLmConversation* conversation) {
    if (!conversation) return;
    {
        std::lock_guard lock(conversation->mutex);
        conversation->closing = true;
        conversation->changed.notify_all();
    }
    if (conversation->stream.joinable()) conversation->stream.join();
    --liveConversations;
    delete conversation;
}

#ifndef KIVO_STAND_IN_WITHOUT_CANCEL
EXPORT void litert_lm_conversation_cancel_process(LiteRtLmConversation* conversation) {
    ++cancelCalls;
    std::lock_guard lock(conversation->mutex);
    conversation->cancelRequested = true;
    conversation->changed.notify_all();
}
#endif

EXPORT int litert_lm_conversation_send_message_stream(LiteRtLmConversation* conversation, const char* message_json,
                                                      const char* extra_context,
                                                      const LiteRtLmConversationOptionalArgs* optional_args,
                                                      LiteRtLmStreamCallback callback, void* callback_data) {
    {
        std::lock_guard lock(state);
        lastMessage = message_json ? message_json : "";
    }
    // The engine is read here, not copied at creation: a conversation that outlives its engine
    // shows as a use after free.
    const json::object& model = conversation->engine->model;
    std::string send = text(model, "send", "ok");
    if (send == "fail") {
        lastError = "stand-in: the message could not be sent";
        return -1;
    }
    std::string userText;
    try {
        json::value parsed = json::parse(message_json ? message_json : "");
        const auto& message = parsed.as_object();
        const auto& parts = message.at("content").as_array();
        if (message.at("role").as_string() != "user" || parts.size() != 1 ||
            parts[0].as_object().at("type").as_string() != "text")
            throw std::invalid_argument("not a user text message");
        userText = parts[0].as_object().at("text").as_string();
    } catch (const std::exception&) {
        lastError = "stand-in: not a user text message: " + std::string(message_json ? message_json : "(null)");
        return -1;
    }
    std::string reply = text(model, "reply", "echo");
    if (reply == "echo") reply = userText;
    auto chunks = model.if_contains("chunks");
    std::size_t count = chunks && chunks->is_int64() && chunks->get_int64() > 0 ? chunks->get_int64() : 1;
    bool asString = text(model, "content", "parts") == "string";

    {
        std::lock_guard lock(conversation->mutex);
        if (conversation->streaming) {
            lastError = "stand-in: a message is still being processed";
            return -1;
        }
        conversation->streaming = true;
        conversation->cancelRequested = false;
    }
    if (conversation->stream.joinable()) conversation->stream.join();
    conversation->stream = std::thread([=] { stream(conversation, send, reply, count, asString, callback, callback_data); });
    return 0;
}

EXPORT const char* litert_lm_stream_chunk_get_text(const LiteRtLmStreamChunk* chunk) { return chunk->text; }
EXPORT bool litert_lm_stream_chunk_is_final(const LiteRtLmStreamChunk* chunk) { return chunk->final; }
EXPORT const char* litert_lm_stream_chunk_get_error(const LiteRtLmStreamChunk* chunk) { return chunk->error; }

// Control functions for tests.

EXPORT int kivo_litert_stand_in_live_engines(void) { return liveEngines; }
EXPORT int kivo_litert_stand_in_live_conversations(void) { return liveConversations; }
EXPORT int kivo_litert_stand_in_cancel_calls(void) { return cancelCalls; }

// The last texts received, as JSON; valid until the next call of the same function.
// last_message: the message_json of the last send, as given.
// last_settings: {"modelPath","backend","visionBackend","audioBackend","maxNumTokens","cacheDir"} of the
//   last engine creation (absent backends and cache folder are null); "null" before any.
// last_sampler: {"type","topK","topP","temperature","seed"} of the last conversation creation;
//   "null" before any, or when its configuration carried no sampler.
EXPORT const char* kivo_litert_stand_in_last_message(void) {
    std::lock_guard lock(state);
    reported = lastMessage;
    return reported.c_str();
}
EXPORT const char* kivo_litert_stand_in_last_settings(void) {
    std::lock_guard lock(state);
    reported = lastSettings;
    return reported.c_str();
}
EXPORT const char* kivo_litert_stand_in_last_sampler(void) {
    std::lock_guard lock(state);
    reported = lastSampler;
    return reported.c_str();
}

// While held (non-zero), engine creation waits before it reads the model file.
EXPORT void kivo_litert_stand_in_hold_engine_create(int hold) {
    std::lock_guard lock(state);
    holdCreates = hold != 0;
    stateChanged.notify_all();
}

// Waits up to `timeout_ms` until an engine creation is held at the gate; 1 when one is.
EXPORT int kivo_litert_stand_in_wait_for_held_create(int timeout_ms) {
    std::unique_lock lock(state);
    return stateChanged.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return holdCreates && heldCreates > 0; });
}

// Waits up to `timeout_ms` until a send of the "block" kind waits for its cancellation; 1 when one does.
EXPORT int kivo_litert_stand_in_wait_for_blocked_send(int timeout_ms) {
    std::unique_lock lock(state);
    return stateChanged.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return blockedSends > 0; });
}

// Forgets the cancel count and the last texts received, and opens the gate.
EXPORT void kivo_litert_stand_in_reset(void) {
    std::lock_guard lock(state);
    cancelCalls = 0;
    lastMessage.clear();
    lastSettings = lastSampler = "null";
    holdCreates = false;
    stateChanged.notify_all();
}
