#pragma once
// The request router behind the C functions: decodes each request, keeps the running ones by
// id, holds the area leases, routes to the handlers and sends every message of a request.

#include "Lib/NativeModelHost.h"

#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kivo::bridge {

class NativeHost;
using ReplyCallback = void (*)(const char*);

// The handler of every other area.
class AppleHandler {
public:
    virtual ~AppleHandler() = default;
    virtual Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                           NativeHost& host) = 0;
};

class NativeHost final : public NativeModelHost {
public:
    // The largest message text a host receives, in bytes.
    static constexpr std::size_t kMessageLimit = 34'603'008;

    NativeHost(std::unique_ptr<ModelsHandler> models, std::unique_ptr<AppleHandler> apple);
    ~NativeHost() override;

    // The process-wide router, made on first use with the production handlers. Main actor.
    static NativeHost& shared();
    // Replaces the process-wide router; the one replaced is kept alive. Main actor.
    static void replaceShared(std::unique_ptr<NativeHost> host);

    // The document of a request text, or null when the text is not JSON. Any thread. Text that
    // is valid UTF-8 is read in place; other text is read from a repaired copy.
    static json::value read(std::string_view text);
    // Main actor. Drops without a word malformed requests, running ids, and ids so long that
    // not even the message replacing an unsendable one would fit the limit.
    void accept(std::string bytes, ReplyCallback callback) { acceptDocument(read(bytes), callback); }
    // Main actor. As above, for a document already read.
    void acceptDocument(json::value document, ReplyCallback callback);
    // The final "error" message {`code`, `message`} of the request `text`, which is answered
    // without being accepted; nothing when the text would be dropped. Any thread.
    static std::optional<std::string> refusal(std::string_view text, std::string_view code, std::string_view message);
    // The most bytes the value of a message of `id` and `event` may take, so that the message
    // stays within the limit.
    static std::size_t valueRoom(std::string_view id, std::string_view event);
    // Sends one message of a running request; nothing for an unknown id.
    void emit(const std::string& id, std::string_view event, const json::value& value = nullptr) override;
    // Cancels the running request with this id; the task then ends by itself with "cancelled".
    Awaitable<void> cancel(std::string id);
    Awaitable<void> cancelDownload(std::string area) override;
    void settle(const std::string& id) override;
    // Cancels the account-bound work of every request but `except`, and returns once each of
    // those requests has sent its final message: cancelling only starts the end of an upload.
    // Any number of tasks may wait at once. Ends with cancellation when the awaiting task is
    // cancelled.
    Awaitable<void> cancelAccountWork(std::string except);

    // Whether a request with this id is running.
    bool isRunning(const std::string& id) const { return requests_.contains(id); }
    // The running requests other than `except` whose work belongs to the signed-in account.
    std::vector<std::string> accountWork(const std::string& except) const;

private:
    // One wait for each task awaiting a request's end: a wait holds one waiter.
    using Waiters = std::vector<std::shared_ptr<platform::OneShot<void>>>;

    struct Request {
        ReplyCallback callback;
        std::string method;
        // Also tells this request from a later one that reuses its id.
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
        // Answered with its own outcome even when cancelled.
        bool settled = false;
    };

    Awaitable<void> run(std::string id, std::string method, json::object args);
    // Cancels the request `id` if it is still the one that `signal` belongs to.
    Awaitable<void> cancelIfStillRunning(std::string id, std::weak_ptr<boost::asio::cancellation_signal> signal);
    Awaitable<void> cancelAll(std::vector<std::string> ids);

    // Waits for the ends of some requests. Dropped, they leave the requests' lists, so a waiter
    // that gave up is not kept until its request ends.
    struct EndWaits {
        std::vector<std::pair<std::shared_ptr<Waiters>, std::shared_ptr<platform::OneShot<void>>>> waits;
        EndWaits() = default;
        EndWaits(const EndWaits&) = delete;
        EndWaits& operator=(const EndWaits&) = delete;
        ~EndWaits();
    };
    // Registers a wait for each of these running requests into `ends`, at once: a later request
    // may reuse an id, and it is not the one awaited. Ids not running count as ended.
    void watchEnds(const std::vector<std::string>& ids, EndWaits& ends);
    static Awaitable<void> untilEnded(EndWaits& ends);

    std::unordered_map<std::string, Request> requests_;
    std::unordered_set<std::string> leased_;
    std::unique_ptr<ModelsHandler> models_;
    std::unique_ptr<AppleHandler> apple_;
};

// The lease key of a method: "speech", "language" or "" for none.
std::string_view leaseKey(std::string_view method);

}  // namespace kivo::bridge
