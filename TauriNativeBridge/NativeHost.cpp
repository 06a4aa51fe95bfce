/*
 * Reads request texts as JSON and runs each as a main-actor task keyed by its id, answering
 * through that request's callback with messages no longer than kMessageLimit. acceptDocument
 * registers the request's callback, method and cancellation signal in requests_. run then sends
 * speech. and language. methods to the models handler and every other method to the apple handler,
 * holding a per-area lease while it works. cancel fires a request's signal. cancelAccountWork
 * cancels account-bound requests and waits, through the per-request waiters lists, until each has
 * ended.
 */
#include "TauriNativeBridge/NativeHost.h"

#include "TauriNativeBridge/HostCallback.h"
#include "TauriNativeBridge/NativeApple.h"
#include "speech/NativeModels.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <vector>

namespace kivo::bridge {

namespace asio = boost::asio;
using platform::MainActor;
using platform::MainActorShared;

namespace {

constexpr std::string_view kBusyMessage = "This native service is already in use. Try again when it finishes.";
// Deeper documents are refused like any other unreadable text.
constexpr std::size_t kMaxRequestDepth = 512;

// Starts `work` as a later main-actor task, never inside the caller (co_spawn alone would begin
// it inline).
void spawnLater(Awaitable<void> work) {
    asio::post(MainActor::executor(), [work = std::move(work)]() mutable {
        asio::co_spawn(MainActor::executor(), std::move(work), asio::detached);
    });
}

// A message up to its value: {"id":<id>,"event":<event>,"value":
std::string messagePrefix(std::string_view id, std::string_view event) {
    // The id and event are serialized as JSON strings, so quotes or control bytes in them are
    // escaped: an id a"b becomes "a\"b", and the prefix stays valid JSON whatever the id holds.
    std::string text = R"({"id":)";
    text += boost::json::serialize(boost::json::string_view(id));
    text += R"(,"event":)";
    text += boost::json::serialize(boost::json::string_view(event));
    text += R"(,"value":)";
    return text;
}

constexpr std::string_view kReplacementValue =
    R"({"code":"serialization_error","message":"The native operation returned an invalid response."})";

// The final message sent in place of one that cannot be sent.
std::string replacementMessage(std::string_view id) {
    std::string text = messagePrefix(id, "error");
    text += kReplacementValue;
    text += '}';
    return text;
}

// Whether the replacement message of `id` fits the limit. An escaped byte takes at most 6.
bool replacementFits(std::string_view id, std::size_t limit) {
    // Here the value is 94 bytes, so framing is 158. With a limit of 1000, any id up to (1000 −
    // 158) / 6 = 140 bytes passes without building the message; a longer id is measured for real.
    constexpr std::size_t framing = 64 + kReplacementValue.size();
    if (id.size() <= (limit - framing) / 6) return true;
    return replacementMessage(id).size() <= limit;
}

}  // namespace

std::string_view leaseKey(std::string_view method) {
    // Stop, status and cancel calls take no lease, so they still run while a long request holds
    // the area. For example, "speech.transcribe" gives "speech", "language.status" gives empty,
    // and "capture.upload" gives empty.
    if (method.starts_with("speech.")) {
        if (method == "speech.stop" || method == "speech.status" || method == "speech.cancelDownload") return {};
        return "speech";
    }
    if (method.starts_with("language.")) {
        if (method == "language.status" || method == "language.cancelDownload") return {};
        return "language";
    }
    return {};
}

NativeHost::NativeHost(std::unique_ptr<ModelsHandler> models, std::unique_ptr<AppleHandler> apple)
    : models_(std::move(models)), apple_(std::move(apple)) {}

NativeHost::~NativeHost() = default;

NativeHost& NativeHost::shared() {
    return MainActorShared<NativeHost>::get(
        [] {
            return new NativeHost(std::make_unique<NativeModels>(makeDesktopSpeech(), std::nullopt),
                                  std::make_unique<NativeApple>());
        });
}

void NativeHost::replaceShared(std::unique_ptr<NativeHost> host) { MainActorShared<NativeHost>::replace(std::move(host)); }

// A null result means the text could not be read; acceptDocument drops it because it is not an
// object, and refusal answers nothing.
json::value NativeHost::read(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = kMaxRequestDepth;
    boost::system::error_code error;
    auto document = boost::json::parse(text, error, {}, options);
    if (!error) return document;
    // The reader refuses invalid UTF-8, so only such text can read differently once repaired.
    if (json::isValidUtf8(text)) return nullptr;
    document = boost::json::parse(json::repairUtf8(std::string(text)), error, {}, options);
    if (error) return nullptr;
    return document;
}

void NativeHost::acceptDocument(json::value document, ReplyCallback callback) {
    MainActor::assertOnMain();
    // A text that is not an object, lacks a string id or method, or reuses the id of a request
    // still in requests_ is dropped without any reply.
    if (!document.is_object()) return;
    auto& request = document.get_object();
    auto* idValue = request.if_contains("id");
    auto* methodValue = request.if_contains("method");
    if (!idValue || !idValue->is_string() || !methodValue || !methodValue->is_string()) return;
    std::string id(idValue->get_string());
    if (requests_.contains(id)) return;
    // Such a request could never be told its end.
    if (!replacementFits(id, kMessageLimit)) return;

    std::string method(methodValue->get_string());
    json::object args;
    // Missing or non-object args run as an empty object.
    if (auto* argsValue = request.if_contains("args"); argsValue && argsValue->is_object())
        args = std::move(argsValue->get_object());

    auto signal = std::make_shared<asio::cancellation_signal>();
    // Registered before the task starts, so cancel and emit can find the request under its id from
    // the first step on.
    requests_.emplace(id, Request{callback, method, signal});
    asio::co_spawn(MainActor::executor(), run(id, std::move(method), std::move(args)),
                   // The completion keeps the signal alive until the task has let go of its slot.
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

Awaitable<void> NativeHost::run(std::string id, std::string method, json::object args) {
    // Read before any suspension, so the checks after the try see whether the signal bound in
    // acceptDocument fired.
    auto state = co_await asio::this_coro::cancellation_state;
    std::string_view key;
    json::value result;
    std::exception_ptr failure;
    try {
        // co_spawn begins inline; the task must begin only after accept has returned.
        auto executor = MainActor::executor();
        co_await asio::post(executor, asio::use_awaitable);
        std::string_view wanted = leaseKey(method);
        if (!wanted.empty()) {
            // The busy failure is thrown inside the try and reaches the host as an error message.
            // Because key stays empty, the clean-up below does not release the lease held by the
            // other request.
            if (leased_.contains(std::string(wanted))) throw NativeFailure("busy", std::string(kBusyMessage));
            leased_.emplace(wanted);
            key = wanted;
        }
        if (method.starts_with("speech.") || method.starts_with("language."))
            result = co_await models_->perform(method, std::move(args), id, *this);
        else
            result = co_await apple_->perform(method, std::move(args), id, *this);
    } catch (...) {
        failure = std::current_exception();
    }

    // From here to the end nothing suspends: the final message and the clean-up are one step.
    auto running = requests_.find(id);
    // A request marked settled is not reported as cancelled just because its signal fired; only a
    // thrown cancellation still gives "cancelled" then.
    bool settled = running != requests_.end() && running->second.settled;
    if ((platform::isCancelled(state) && !settled) || (failure && platform::isCancellation(failure))) {
        emit(id, "error", json::object{{"code", "cancelled"}, {"message", "Operation cancelled."}});
    } else if (failure) {
        // NativeFailure keeps its own code and message; any other exception becomes
        // "native_error".
        json::object error;
        try {
            std::rethrow_exception(failure);
        } catch (const NativeFailure& e) {
            error = {{"code", e.code}, {"message", e.message}};
        } catch (const std::exception& e) {
            error = {{"code", "native_error"}, {"message", e.what()}};
        } catch (...) {
            error = {{"code", "native_error"}, {"message", "An unknown error occurred."}};
        }
        emit(id, "error", error);
    } else {
        emit(id, "result", result);
    }
    // Released before the waiters resume, so work they start can take the area again.
    if (!key.empty()) leased_.erase(std::string(key));
    if (auto found = requests_.find(id); found != requests_.end()) {
        // A copy: a resumed waiter takes its wait out of the list later.
        auto waiters = *found->second.waiters;
        // Erased before resuming, so a waiter that looks up the id finds it gone.
        requests_.erase(found);
        for (auto& wait : waiters) wait->resume();
    }
}

// Works off the main actor from the raw text alone. It returns nothing when the text is not a
// request with string id and method, or when the reply would exceed the limit, so the caller sends
// nothing.
std::optional<std::string> NativeHost::refusal(std::string_view text, std::string_view code, std::string_view message) {
    auto document = read(text);
    auto* request = document.if_object();
    if (!request) return std::nullopt;
    auto* idValue = request->if_contains("id");
    auto* methodValue = request->if_contains("method");
    if (!idValue || !idValue->is_string() || !methodValue || !methodValue->is_string()) return std::nullopt;
    std::string_view id = idValue->get_string();
    std::string reply = messagePrefix(id, "error");
    reply += boost::json::serialize(json::object{{"code", code}, {"message", message}});
    reply += '}';
    if (reply.size() > kMessageLimit) return std::nullopt;
    return reply;
}

// For example, id "7" and event "result" give a 35-byte prefix plus the brace, 36 bytes, so the
// room is kMessageLimit − 36.
std::size_t NativeHost::valueRoom(std::string_view id, std::string_view event) {
    std::size_t framing = messagePrefix(id, event).size() + 1;  // and the closing brace
    return framing < kMessageLimit ? kMessageLimit - framing : 0;
}

void NativeHost::emit(const std::string& id, std::string_view event, const json::value& value) {
    MainActor::assertOnMain();
    auto found = requests_.find(id);
    if (found == requests_.end()) return;
    ReplyCallback callback = found->second.callback;

    std::string text = messagePrefix(id, event);
    // The bound is one less than the limit, keeping a byte for the closing brace.
    bool fits = json::isSerializable(value) && json::serializeBounded(value, text, kMessageLimit - 1);
    if (fits) {
        text += '}';
        host_callback::invoke(callback, text.c_str());
        return;
    }

    // The callback may end this request and start another of the same id: the follow-up must
    // not reach that one.
    std::weak_ptr<asio::cancellation_signal> signal = found->second.signal;
    // The host still gets an end, and the request is cancelled afterwards, since its handler may
    // keep working on a value that cannot be sent.
    text = replacementMessage(id);
    host_callback::invoke(callback, text.c_str());
    spawnLater(cancelIfStillRunning(id, std::move(signal)));
}

Awaitable<void> NativeHost::cancelIfStillRunning(std::string id, std::weak_ptr<asio::cancellation_signal> signal) {
    auto found = requests_.find(id);
    // The signal comparison skips a newer request that has taken the same id after the one that
    // failed to send ended.
    if (found == requests_.end() || found->second.signal != signal.lock()) co_return;
    auto cancelling = cancel(std::move(id));
    co_await std::move(cancelling);
}

Awaitable<void> NativeHost::cancel(std::string id) {
    MainActor::assertOnMain();
    auto found = requests_.find(id);
    if (found == requests_.end()) co_return;
    found->second.signal->emit(asio::cancellation_type::terminal);
    // Passed to the models handler for every method, including ones it never ran.
    co_await models_->cancel(std::move(id));
}

Awaitable<void> NativeHost::cancelAll(std::vector<std::string> ids) {
    for (auto& id : ids) co_await cancel(std::move(id));
}

Awaitable<void> NativeHost::cancelDownload(std::string area) {
    // For example, area "speech" cancels every running "speech.download".
    std::string method = area + ".download";
    std::vector<std::string> ids;
    for (auto& [id, request] : requests_)
        if (request.method == method) ids.push_back(id);
    co_await cancelAll(std::move(ids));
}

void NativeHost::settle(const std::string& id) {
    MainActor::assertOnMain();
    // Unknown ids are ignored.
    if (auto found = requests_.find(id); found != requests_.end()) found->second.settled = true;
}

std::vector<std::string> NativeHost::accountWork(const std::string& except) const {
    std::vector<std::string> ids;
    for (auto& [id, request] : requests_) {
        auto& m = request.method;
        // Only these four methods count as account work; the request named by `except` is kept
        // running.
        bool accountBound = m == "speech.start" || m == "speech.transcribe" || m == "language.generate" ||
                            m == "capture.upload";
        if (accountBound && id != except) ids.push_back(id);
    }
    return ids;
}

Awaitable<void> NativeHost::cancelAccountWork(std::string except) {
    MainActor::assertOnMain();
    auto ids = accountWork(except);
    // Watched before cancelling: cancelling may suspend, and a listed request that ends then
    // could hand its id to a new request that is not account work of the leaving user.
    EndWaits ends;
    watchEnds(ids, ends);
    co_await cancelAll(ids);
    co_await untilEnded(ends);
}

// Takes the waits it added out of the shared lists, so requests ending later do not resume waits
// that are no longer awaited.
NativeHost::EndWaits::~EndWaits() {
    for (auto& [list, wait] : waits) std::erase(*list, wait);
}

void NativeHost::watchEnds(const std::vector<std::string>& ids, EndWaits& ends) {
    // Ids that have already ended get no wait, so untilEnded does not wait on them.
    for (auto& id : ids) {
        if (auto found = requests_.find(id); found != requests_.end()) {
            auto wait = platform::OneShot<void>::make();
            found->second.waiters->push_back(wait);
            ends.waits.emplace_back(found->second.waiters, std::move(wait));
        }
    }
}

Awaitable<void> NativeHost::untilEnded(EndWaits& ends) {
    // The waits are awaited in order, so this ends only after every watched request has ended.
    for (auto& entry : ends.waits) {
        // Made outside the await: g++ 12 destroys a temporary of a co_await expression twice.
        auto ended = entry.second->wait();
        co_await std::move(ended);
    }
}

}  // namespace kivo::bridge
