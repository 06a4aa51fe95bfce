#include "platform/language/OllamaModel.h"

#include "platform/core/Ascii.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/files/Bundle.h"
#include "platform/network/Http.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <utility>
#include <vector>

namespace kivo::platform::language {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPort = "11434";
// A list of a few thousand models fits; more is not a model list.
constexpr std::size_t kTagsLimit = 8 << 20;
// Enough of a failed answer's body for its error text.
constexpr std::size_t kErrorBodyLimit = 64 << 10;

std::string_view trimmed(std::string_view text, std::string_view set) {
    auto start = text.find_first_not_of(set);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(set) - start + 1);
}

// Go's net.SplitHostPort: "host:port" or "[host]:port", exactly one colon outside brackets.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        return port.find_first_of("[]") == std::string_view::npos;
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon || text.find_first_of("[]") != std::string_view::npos)
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

// The loopback host to put in the URL for `host`, or none when it is not this machine.
std::optional<std::string> loopbackHost(std::string_view host) {
    if (host.empty()) return "127.0.0.1";
    if (ascii::equalsIgnoringCase(host, "localhost")) return "localhost";
    std::string text(host);
    char written[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        auto address = ntohl(v4.s_addr);
        if (address == 0) return "127.0.0.1";
        if ((address >> 24) != 127) return std::nullopt;
        return std::string(::inet_ntop(AF_INET, &v4, written, sizeof written));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "[::1]";
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            // The IPv4 address within, as the server's own reading turns it into one.
            std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
            return loopbackHost(::inet_ntop(AF_INET, &v4, written, sizeof written));
        }
        if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
        return "[" + std::string(::inet_ntop(AF_INET6, &v6, written, sizeof written)) + "]";
    }
    return std::nullopt;
}

// A model's full name: one without a tag is its ":latest". The tag follows the last colon after
// the last slash ("host:port/namespace/model:tag").
std::string fullName(std::string_view name) {
    auto slash = name.rfind('/');
    auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string full(name);
    if (last.find(':') == std::string_view::npos) full += ":latest";
    return full;
}

// "256 MiB", or the bytes when they are no whole number of MiB.
std::string mebibytes(std::size_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

PlatformError modelError(long code, std::string description) {
    return PlatformError(kSystemModelErrorDomain, code, std::move(description));
}

// Whether the body of /api/tags lists `wanted` (a full name).
bool listsModel(const std::string& body, const std::string& wanted) {
    std::error_code ec;
    auto root = json::parse(body, ec);
    if (ec || !root.is_object()) return false;
    auto* models = root.as_object().if_contains("models");
    if (!models || !models->is_array()) return false;
    for (auto& entry : models->as_array()) {
        if (!entry.is_object()) continue;
        for (const char* key : {"name", "model"}) {
            auto* name = entry.as_object().if_contains(key);
            if (name && name->is_string() && ascii::equalsIgnoringCase(fullName(name->as_string()), wanted)) return true;
        }
    }
    return false;
}

// Where the server is and which model to ask for; unusable when either is missing.
struct Target {
    std::optional<Url> tags, chat;
    std::string model;
    std::optional<PlatformError> unusable;
};

Target makeTarget(const OllamaSettings& settings) {
    Target target;
    if (!settings.model || settings.model->empty()) {
        target.unusable = modelError(system_model_error::noModel, "No system language model is named.");
        return target;
    }
    target.model = *settings.model;
    auto base = ollamaBaseUrl(settings.host);
    if (base) {
        target.tags = Url::parse(*base + "/api/tags");
        target.chat = Url::parse(*base + "/api/chat");
    }
    if (!target.tags || !target.chat)
        target.unusable = modelError(system_model_error::unusableAddress,
                                     "The language model server's address is not on this machine.");
    return target;
}

// The cached answer of whether the model is available, and the looks that find it. Shared with
// the looks running in the background and with the streams, which may outlive the model.
class Availability : public std::enable_shared_from_this<Availability> {
public:
    Availability(std::shared_ptr<const Target> target, const OllamaSettings& settings)
        : target_(std::move(target)), lookTimeout_(settings.lookTimeout), staleAfter_(settings.staleAfter) {}

    // The answer while it is fresh; otherwise the answer of the looks under way, which begin
    // now when none runs.
    Awaitable<bool> read() {
        if (target_->unusable) co_return false;
        auto wait = OneShot<bool>::make();
        bool start;
        {
            std::lock_guard lock(mutex_);
            if (freshLocked()) wait->resume(answer_);
            else waiters_.push_back(wait);
            start = !wait->resumed() && !std::exchange(looking_, true);
        }
        if (start) startLook();
        // Named, not a temporary of the co_await expression (g++ 12).
        auto waiting = wait->wait();
        co_return co_await std::move(waiting);
    }

    // A generation failed: the answer no longer holds.
    void invalidate() {
        if (target_->unusable) return;
        bool start;
        {
            std::lock_guard lock(mutex_);
            invalidatedAt_ = Clock::now();
            start = !std::exchange(looking_, true);
            // A look already running began before the failure: one more follows it.
            if (!start) lookAgain_ = true;
        }
        if (start) startLook();
    }

    Awaitable<bool> look() {
        if (target_->unusable) co_return false;
        auto started = Clock::now();
        bool found = false;
        std::exception_ptr error;
        try {
            // No redirects: the server answers itself.
            auto response = co_await http::fetch(*target_->tags, kTagsLimit, {}, lookTimeout_);
            found = response.status / 100 == 2 && listsModel(response.body, fullName(target_->model));
        } catch (...) {
            error = std::current_exception();
        }
        if (error && isCancellation(error)) std::rethrow_exception(error);
        record(started, found);
        co_return found;
    }

private:
    bool freshLocked() const {
        return answeredAt_ && Clock::now() - *answeredAt_ < staleAfter_ &&
               !(invalidatedAt_ && *invalidatedAt_ >= *answeredAt_);
    }

    void record(Clock::time_point started, bool found) {
        std::lock_guard lock(mutex_);
        // A look that began before the one answered last is older news.
        if (answeredAt_ && started < *answeredAt_) return;
        answeredAt_ = started;
        answer_ = found;
    }

    // Never under the lock: on the main actor the look runs at once, and may end there too (a
    // refused connection can fail the transfer before its await suspends).
    void startLook() {
        asio::co_spawn(MainActor::executor(), lookInBackground(shared_from_this()), asio::detached);
    }

    // Looks until no failure has put the answer in doubt since the last look began, then tells
    // every reader waiting meanwhile.
    static Awaitable<void> lookInBackground(std::shared_ptr<Availability> self) {
        for (;;) {
            try {
                co_await self->look();
            } catch (...) {
                // Only cancellation ends a look with an error: the process is ending.
            }
            std::vector<std::shared_ptr<OneShot<bool>>> waiters;
            bool answer;
            {
                std::lock_guard lock(self->mutex_);
                if (std::exchange(self->lookAgain_, false)) continue;
                self->looking_ = false;
                waiters.swap(self->waiters_);
                answer = self->answer_;
            }
            for (auto& wait : waiters) wait->resume(answer);
            co_return;
        }
    }

    const std::shared_ptr<const Target> target_;
    const std::chrono::milliseconds lookTimeout_, staleAfter_;
    std::mutex mutex_;
    bool answer_ = false;
    // When the look that gave the answer began.
    std::optional<Clock::time_point> answeredAt_;
    std::optional<Clock::time_point> invalidatedAt_;
    bool looking_ = false;
    bool lookAgain_ = false;
    // Readers awaiting the looks under way.
    std::vector<std::shared_ptr<OneShot<bool>>> waiters_;
};

// One reply: the transfer's side reads the NDJSON lines on the transfer thread and adds each
// piece of text to what the reader has not taken yet; the reader takes all of it at once. What
// waits between the two is bounded by the reply's own limit, and costs the reader one turn however
// many pieces it holds.
class Generation {
public:
    Generation(std::weak_ptr<Availability> availability, std::size_t answerLimit)
        : availability_(std::move(availability)), answerLimit_(answerLimit) {}

    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();

    // Ends the stream once, after the text not yet taken; a failure other than cancellation puts
    // the availability in doubt.
    void end(std::exception_ptr error) {
        std::shared_ptr<OneShot<void>> waiter;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            error_ = error;
            waiter = std::move(waiter_);
        }
        if (waiter) waiter->resume();
        if (error && !isCancellation(error))
            if (auto availability = availability_.lock()) availability->invalidate();
    }

    // The text that arrived since the last call, at least one byte; none at the end. Throws the
    // failure the stream ended with, once its text is taken. Any executor, one reader.
    Awaitable<std::optional<std::string>> next() {
        for (;;) {
            auto wait = OneShot<void>::make();
            {
                std::lock_guard lock(mutex_);
                if (!unread_.empty()) co_return std::exchange(unread_, {});
                if (finished_) {
                    if (auto error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
                    co_return std::nullopt;
                }
                waiter_ = wait;
            }
            co_await wait->wait();
        }
    }

    // The reader has gone or given up: the transfer ends at once.
    void abort() {
        if (aborted_.exchange(true)) return;
        end(std::make_exception_ptr(CancellationError{}));
        {
            std::lock_guard lock(mutex_);
            unread_.clear();
        }
        // The task's slot is the main actor's to signal.
        asio::post(MainActor::executor(), [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
    }

    // On the transfer thread.
    bool onBody(long status, std::string_view piece) {
        if (aborted_) return false;
        if (status / 100 != 2) {
            errorBody_.append(piece.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, errorBody_.size())));
            return true;
        }
        if (done_) return true;
        answerBytes_ += piece.size();
        if (answerBytes_ > answerLimit_)
            return fail(modelError(system_model_error::answerTooLong,
                                   "The language model server's answer is longer than " + mebibytes(answerLimit_) + "."));
        std::size_t start = 0;
        for (;;) {
            auto newline = piece.find('\n', start);
            if (newline == std::string_view::npos) break;
            auto rest = piece.substr(start, newline - start);
            bool handled;
            if (partial_.empty()) {
                handled = onLine(rest);
            } else {
                partial_.append(rest);
                handled = onLine(partial_);
                partial_.clear();
            }
            if (!handled) return false;
            if (done_) return true;
            start = newline + 1;
        }
        if (partial_.size() + (piece.size() - start) > kSystemModelLineLimit) return fail(malformed());
        partial_.append(piece.substr(start));
        return true;
    }

    // On the task's executor once the transfer has ended and the transfer thread let go.
    void finish(const http::Response& response, std::exception_ptr error) {
        if (aborted_) return end(std::make_exception_ptr(CancellationError{}));
        if (error) return end(error);
        long status = response.status;
        if (status / 100 != 2) return end(std::make_exception_ptr(statusError(status)));
        if (!done_ && !partial_.empty()) onLine(partial_);
        if (!done_)
            end(std::make_exception_ptr(modelError(system_model_error::endedEarly,
                                                   "The language model server ended its answer before the model had finished.")));
    }

private:
    static PlatformError malformed() {
        return modelError(system_model_error::malformed, "The language model server sent an answer that is not valid JSON.");
    }

    bool fail(const PlatformError& error) {
        end(std::make_exception_ptr(error));
        return false;
    }

    PlatformError statusError(long status) const {
        std::error_code ec;
        auto body = json::parse(errorBody_, ec);
        if (!ec && body.is_object())
            if (auto* text = body.as_object().if_contains("error"); text && text->is_string() && !text->as_string().empty())
                return modelError(status, std::string(text->as_string()));
        return modelError(status, "The language model server answered with status " + std::to_string(status) + ".");
    }

    // One line of the answer; false once the stream has failed.
    bool onLine(std::string_view line) {
        if (line.size() > kSystemModelLineLimit) return fail(malformed());
        line = trimmed(line, " \t\r");
        if (line.empty()) return true;
        // A line's values live in a buffer of the stack: no allocation for an ordinary line.
        unsigned char buffer[2048];
        json::monotonic_resource memory(buffer, sizeof buffer);
        parser_.reset(&memory);
        std::error_code ec;
        parser_.write(line.data(), line.size(), ec);
        if (ec) return fail(malformed());
        json::value value = parser_.release();
        auto* object = value.if_object();
        if (!object) return fail(malformed());
        if (auto* error = object->if_contains("error")) {
            std::string text = error->is_string() ? std::string(error->as_string()) : json::serialize(*error);
            return fail(modelError(system_model_error::reported, std::move(text)));
        }
        if (auto* message = object->if_contains("message")) {
            auto* fields = message->if_object();
            if (!fields) return fail(malformed());
            if (auto* content = fields->if_contains("content")) {
                if (!content->is_string()) return fail(malformed());
                auto& text = content->get_string();
                if (!text.empty() && !add(text)) return false;
            }
        }
        if (auto* done = object->if_contains("done")) {
            if (!done->is_bool()) return fail(malformed());
            if (done->get_bool()) {
                done_ = true;
                end(nullptr);
            }
        }
        return true;
    }

    // A piece of the reply for the reader; false once the reply is past its limit. Counted as it
    // arrives, so the limit holds however slowly the reader takes it.
    bool add(std::string_view text) {
        replyBytes_ += text.size();
        if (replyBytes_ > kSystemModelReplyLimit)
            return fail(modelError(system_model_error::tooLong, "The language model's reply is longer than 4 MiB."));
        std::shared_ptr<OneShot<void>> waiter;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return true;
            unread_.append(text);
            waiter = std::move(waiter_);
        }
        if (waiter) waiter->resume();
        return true;
    }

    const std::weak_ptr<Availability> availability_;
    const std::size_t answerLimit_;
    std::atomic<bool> aborted_{false};
    std::mutex mutex_;
    std::string unread_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::shared_ptr<OneShot<void>> waiter_;
    // The transfer thread's.
    std::size_t replyBytes_ = 0, answerBytes_ = 0;
    // The transfer thread's, then the task's once the transfer has ended.
    std::string errorBody_;
    std::string partial_;
    bool done_ = false;
    json::parser parser_;
};

Awaitable<void> generate(std::shared_ptr<Generation> generation, Url url, std::string body) {
    // The frame keeps the generation alive for as long as the transfer can call it.
    Generation* raw = generation.get();
    http::BodySink sink = [raw](long status, std::string_view piece) { return raw->onBody(status, piece); };
    http::Response response;
    std::exception_ptr error;
    try {
        response = co_await http::post(std::move(url), std::move(body), "application/json", std::move(sink));
    } catch (...) {
        error = std::current_exception();
    }
    generation->finish(response, error);
}

class OllamaStream final : public ResponseStream {
public:
    explicit OllamaStream(std::shared_ptr<Generation> generation) : generation_(std::move(generation)) {}
    ~OllamaStream() override { generation_->abort(); }

    Awaitable<std::optional<std::string>> next() override {
        std::optional<std::string> piece;
        std::exception_ptr error;
        try {
            piece = co_await generation_->next();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (isCancellation(error)) generation_->abort();
            std::rethrow_exception(error);
        }
        co_return piece;
    }

private:
    std::shared_ptr<Generation> generation_;
};

class OllamaModel final : public SystemModel {
public:
    explicit OllamaModel(const OllamaSettings& settings)
        : target_(std::make_shared<const Target>(makeTarget(settings))),
          availability_(std::make_shared<Availability>(target_, settings)),
          answerLimit_(settings.answerLimit) {}

    Awaitable<bool> available() override {
        auto availability = availability_;
        co_return co_await availability->read();
    }

    Awaitable<bool> refresh() override {
        auto availability = availability_;
        co_return co_await availability->look();
    }

    std::unique_ptr<ResponseStream> respond(std::string instructions, std::string prompt) override {
        auto generation = std::make_shared<Generation>(availability_, answerLimit_);
        if (target_->unusable) {
            // Nothing is sent anywhere.
            generation->end(std::make_exception_ptr(*target_->unusable));
            return std::make_unique<OllamaStream>(std::move(generation));
        }
        json::object request;
        request["model"] = target_->model;
        request["messages"] = json::array{json::object{{"role", "system"}, {"content", std::move(instructions)}},
                                          json::object{{"role", "user"}, {"content", std::move(prompt)}}};
        request["stream"] = true;
        asio::co_spawn(MainActor::executor(), generate(generation, *target_->chat, json::serialize(request)),
                       asio::bind_cancellation_slot(generation->signal->slot(),
                                                    [signal = generation->signal](std::exception_ptr) {}));
        return std::make_unique<OllamaStream>(std::move(generation));
    }

private:
    std::shared_ptr<const Target> target_;
    std::shared_ptr<Availability> availability_;
    std::size_t answerLimit_;
};

}  // namespace

std::optional<std::string> ollamaBaseUrl(std::string_view host) {
    auto text = trimmed(trimmed(host, " \t\r\n\v\f"), "\"'");
    text = trimmed(text, " \t\r\n\v\f");
    std::string scheme = "http";
    std::string_view defaultPort = kDefaultPort;
    if (auto separator = text.find("://"); separator != std::string_view::npos) {
        scheme = ascii::lowercased(text.substr(0, separator));
        text = text.substr(separator + 3);
        if (scheme == "http") defaultPort = "80";
        else if (scheme == "https") defaultPort = "443";
        else return std::nullopt;
    }
    std::string_view path;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        path = trimmed(text.substr(slash), "/");
        text = text.substr(0, slash);
    }
    std::string_view hostText, port;
    if (!splitHostPort(text, hostText, port)) {
        // The whole text is the host, perhaps an IPv6 address in brackets or without.
        hostText = text;
        if (hostText.starts_with('[') && hostText.ends_with(']')) hostText = hostText.substr(1, hostText.size() - 2);
        port = defaultPort;
    }
    bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!numeric || std::strtol(std::string(port).c_str(), nullptr, 10) > 65535) port = defaultPort;
    auto loopback = loopbackHost(hostText);
    if (!loopback) return std::nullopt;
    std::string url = scheme + "://" + *loopback + ":" + std::string(port);
    if (!path.empty()) url += "/" + std::string(path);
    return url;
}

OllamaSettings OllamaSettings::fromEnvironment() {
    OllamaSettings settings;
    if (const char* host = ::secure_getenv("OLLAMA_HOST")) settings.host = host;
    if (auto& bundle = Platform::current().bundle)
        if (auto name = bundle->string(kSystemModelKey); name && !name->empty()) settings.model = std::move(name);
    return settings;
}

std::shared_ptr<SystemModel> makeOllamaModel(OllamaSettings settings) {
    return std::make_shared<OllamaModel>(settings);
}

}  // namespace kivo::platform::language
