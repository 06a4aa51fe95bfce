// Request acceptance under arbitrary bytes. Each input is copied the way kivo_native_request copies
// a host's text (up to the first NUL, invalid UTF-8 repaired) and accepted by a router whose
// handlers echo their args back, so that accepted requests go through emit and serialisation.
//
// Invariants checked for every input (the target aborts when one breaks):
// - a request the router keeps is one whose text is an object with string "id" and "method";
// - an accepted request reaches exactly one handler once, with its args (an empty object unless
//   "args" is an object), and ends with exactly one final message, last, and nothing after it;
// - every message is valid UTF-8 and an object of exactly "id", "event" and "value", for the id;
// - the final "result" carries the args unchanged; only args the writer cannot write (non-finite
//   numbers) may end in "serialization_error" instead;
// - a dropped request leaves nothing running and sends nothing.
// Requests run one at a time, so a "busy" answer would mean a lease outlived its request.

#include "TauriNativeBridge/NativeHost.h"
#include "platform/core/Json.h"
#include "platform/core/MainActor.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kivo;
using bridge::NativeHost;
using platform::Awaitable;
using platform::MainActor;
namespace json = platform::json;

constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// Deeper than the router reads, and shallow enough for boost::json's recursive destruction.
constexpr std::size_t kOracleDepth = 4096;

[[noreturn]] void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("request acceptance invariant broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

enum class Handler { models, apple };

struct Call {
    Handler handler;
    std::string id;
    std::string method;
    boost::json::object args;
};

// What the handlers and the reply callback saw; written on the main thread, read by the fuzzer's.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    std::vector<Call> calls;

    void clear() {
        std::lock_guard lock(mutex);
        messages.clear();
        calls.clear();
    }
};

Observed& observed() {
    static auto* instance = new Observed;
    return *instance;
}

void onReply(const char* text) {
    auto& o = observed();
    {
        std::lock_guard lock(o.mutex);
        o.messages.emplace_back(text);
    }
    o.changed.notify_all();
}

void record(Handler handler, const std::string& id, const std::string& method, const json::object& args) {
    auto& o = observed();
    std::lock_guard lock(o.mutex);
    o.calls.push_back({handler, id, method, args});
}

// Sends one intermediate event before answering, so that both kinds of message are written.
class EchoModels final : public bridge::ModelsHandler {
public:
    Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                   bridge::NativeModelHost& host) override {
        record(Handler::models, id, method, args);
        host.emit(id, "progress", args);
        co_return json::value(std::move(args));
    }
    Awaitable<void> cancel(std::string) override { co_return; }
};

class EchoApple final : public bridge::AppleHandler {
public:
    Awaitable<json::value> perform(std::string method, json::object args, std::string id, NativeHost&) override {
        record(Handler::apple, id, method, args);
        co_return json::value(std::move(args));
    }
};

template <class F>
auto onMain(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    MainActor::post([&task] { task(); });
    return result.get();
}

// Lets everything already queued on the main actor, and what that queues in turn, run.
void drainMain() {
    std::promise<void> done;
    MainActor::post([&done] {
        MainActor::post([&done] { MainActor::post([&done] { done.set_value(); }); });
    });
    done.get_future().wait();
}

NativeHost* router = nullptr;

// What a reader of the text would take for the request; only such a request may be accepted.
struct Reading {
    std::string id;
    std::string method;
    boost::json::object args;
};

std::optional<Reading> readRequest(const std::string& bytes) {
    boost::json::parse_options options;
    options.max_depth = kOracleDepth;
    boost::system::error_code error;
    auto document = boost::json::parse(bytes, error, {}, options);
    if (error || !document.is_object()) return std::nullopt;
    auto& object = document.get_object();
    auto* id = object.if_contains("id");
    auto* method = object.if_contains("method");
    if (!id || !id->is_string() || !method || !method->is_string()) return std::nullopt;
    Reading reading{std::string(id->get_string()), std::string(method->get_string()), {}};
    if (auto* args = object.if_contains("args"); args && args->is_object()) reading.args = args->get_object();
    return reading;
}

boost::json::object parseMessage(const std::string& text, const std::string& id) {
    if (!json::isValidUtf8(text)) fail("message is not valid UTF-8");
    boost::system::error_code error;
    auto parsed = boost::json::parse(text, error);
    if (error || !parsed.is_object()) fail("message is not a JSON object: %.200s", text.c_str());
    auto& message = parsed.get_object();
    auto* messageId = message.if_contains("id");
    auto* event = message.if_contains("event");
    if (message.size() != 3 || !messageId || !event || !message.contains("value") || !event->is_string())
        fail("message is not {id, event, value}: %.200s", text.c_str());
    if (!messageId->is_string() || messageId->get_string() != id) fail("message for another id: %.200s", text.c_str());
    return std::move(message);
}

// Equality of JSON values where a NaN (0e999 reads as one) equals a NaN, and doubles may differ in
// their last bits: boost::json 1.81 does not always read a decimal to the nearest double, so a
// written number can read back a unit or two away.
bool sameJson(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && b.is_double()) {
        double x = a.get_double(), y = b.get_double();
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        double close = std::max(1e-14 * std::max(std::fabs(x), std::fabs(y)),
                                4 * std::numeric_limits<double>::denorm_min());
        return x == y || std::fabs(x - y) <= close;
    }
    if (a.kind() != b.kind()) return false;
    if (auto* x = a.if_object()) {
        auto& y = b.get_object();
        if (x->size() != y.size()) return false;
        for (auto& [key, value] : *x) {
            auto* other = y.if_contains(key);
            if (!other || !sameJson(value, *other)) return false;
        }
        return true;
    }
    if (auto* x = a.if_array()) {
        auto& y = b.get_array();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!sameJson((*x)[i], y[i])) return false;
        return true;
    }
    return a == b;
}

bool isSerializationError(const boost::json::object& message) {
    if (message.at("event") != "error") return false;
    auto* value = message.at("value").if_object();
    return value && value->size() == 2 && value->contains("message") && value->if_contains("code") &&
           *value->if_contains("code") == "serialization_error";
}

// Checks the messages of an accepted request after it has ended.
void checkAnswered(const Reading& request, const std::vector<Call>& calls, const std::vector<std::string>& texts) {
    if (calls.size() != 1) fail("accepted request reached %zu handlers", calls.size());
    const Call& call = calls.front();
    if (call.id != request.id || call.method != request.method) fail("handler got another id or method");
    if (!sameJson(call.args, request.args)) fail("handler got other args than the request's");

    bool writable = json::isSerializable(boost::json::value(request.args));
    std::size_t expected = call.handler == Handler::models ? 2 : 1;
    if (texts.size() != expected) fail("accepted request sent %zu messages, expected %zu", texts.size(), expected);

    std::vector<boost::json::object> messages;
    for (auto& text : texts) messages.push_back(parseMessage(text, request.id));
    if (call.handler == Handler::models) {
        auto& progress = messages.front();
        bool delivered = progress.at("event") == "progress" && sameJson(progress.at("value"), request.args);
        if (!(writable ? delivered : isSerializationError(progress))) fail("intermediate message changed");
    }
    auto& last = messages.back();
    if (last.at("event") == "result") {
        if (!writable) fail("unwritable args answered as result");
        if (!sameJson(last.at("value"), request.args)) fail("result differs from the args echoed");
    } else if (!(isSerializationError(last) && !writable)) {
        fail("unexpected final message: %.200s", texts.back().c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    router = onMain([] { return new NativeHost(std::make_unique<EchoModels>(), std::make_unique<EchoApple>()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As the C entry point: the text ends at its first NUL and is repaired before it is accepted.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    std::string bytes = json::repairUtf8(std::move(text));
    auto reading = readRequest(bytes);

    auto& o = observed();
    o.clear();
    bool accepted = onMain([&] {
        if (reading && router->isRunning(reading->id)) fail("a request outlived its final message");
        router->accept(std::move(bytes), onReply);
        return reading && router->isRunning(reading->id);
    });

    if (!accepted) {
        drainMain();
        std::lock_guard lock(o.mutex);
        if (!o.messages.empty() || !o.calls.empty()) fail("dropped request was answered or handled");
        return 0;
    }

    {
        // Done once the handler's messages and a final one have arrived, or a final one without a
        // handler (a busy answer), which the checks below reject.
        std::unique_lock lock(o.mutex);
        bool answered = o.changed.wait_for(lock, kAnswerTimeout, [&] {
            std::size_t wanted = 1;
            if (!o.calls.empty() && o.calls.front().handler == Handler::models) wanted = 2;
            return o.messages.size() >= wanted;
        });
        if (!answered) fail("accepted request got no final message within %lld s",
                            static_cast<long long>(kAnswerTimeout.count()));
    }
    // Whatever a late or second message would need has run by now.
    drainMain();
    if (onMain([&] { return router->isRunning(reading->id); })) fail("request still running after its final message");

    std::lock_guard lock(o.mutex);
    checkAnswered(*reading, o.calls, o.messages);
    return 0;
}
