/*
 * Implements the test handler whose args choose each request's outcome, and wraps it in two
 * adapters so that one shared instance serves both of a router's handlers. perform records the
 * call and then tries the outcomes in a fixed order. A held request parks a OneShot in held_ under
 * its id until release resumes it. The install functions replace the shared NativeHost on the main
 * actor.
 */
#include "tests/support/ControlledHandler.h"

#include "TauriNativeBridge/NativeApple.h"
#include "platform/core/PlatformError.h"
#include "speech/NativeModels.h"
#include "tests/support/TestEnvironment.h"

#include <limits>

namespace kivo::test {

using bridge::NativeFailure;
namespace json = platform::json;

// The call is recorded before any outcome, so a throwing request is recorded too. The first key
// that applies wins: {"fail":…, "hold":true} throws without holding, while emitBytes emits and
// then falls through to the rest.
Awaitable<boost::json::value> ControlledHandler::perform(std::string method, boost::json::object args,
                                                         std::string id, bridge::NativeModelHost& host) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({method, args, id});
    }
    // {"emitBytes": 3} emits "ppp" as "partial".
    if (auto n = json::exactUInt64(args, "emitBytes")) host.emit(id, "partial", boost::json::string(*n, 'p'));
    if (auto* fail = json::optionalObject(args, "fail"))
        throw NativeFailure(std::string(fail->at("code").as_string()), std::string(fail->at("message").as_string()));
    if (auto text = json::optionalString(args, "platformError")) throw platform::PlatformError("Test", 4, *text);
    if (auto n = json::exactUInt64(args, "resultBytes")) co_return boost::json::string(*n, 'r');
    if (json::optionalBool(args, "nonFinite")) co_return std::numeric_limits<double>::infinity();

    bool hold = json::optionalBool(args, "hold") == true;
    bool ignoreCancel = json::optionalBool(args, "holdIgnoringCancel") == true;
    if (hold || ignoreCancel) {
        auto wait = platform::OneShot<boost::json::value>::make();
        {
            std::lock_guard lock(mutex_);
            // Stored before awaiting so that release finds it; a second held call with the same id
            // replaces the first one's entry.
            held_[id] = wait;
        }
        // An empty onCancel or a no-op one is the only difference between the two holds when they
        // wait.
        std::function<void()> onCancel;
        if (ignoreCancel) onCancel = [] {};
        auto value = co_await wait.get()->wait(onCancel);
        co_return value;
    }
    co_return args;
}

// An unknown or already released id does nothing. The entry is taken out under the lock and
// resumed after it, so the code the resumption runs can take mutex_ again.
void ControlledHandler::release(const std::string& id, boost::json::value value) {
    std::shared_ptr<platform::OneShot<boost::json::value>> wait;
    {
        std::lock_guard lock(mutex_);
        auto found = held_.find(id);
        if (found == held_.end()) return;
        wait = found->second;
        held_.erase(found);
    }
    wait->resume(std::move(value));
}

std::vector<ControlledHandler::Call> ControlledHandler::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> ControlledHandler::cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
}

std::set<std::string> ControlledHandler::holding() {
    std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (auto& [id, wait] : held_) ids.insert(id);
    return ids;
}

void ControlledHandler::recordCancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    cancels_.push_back(id);
}

namespace {

// Both adapters forward to one shared handler, so calls through either land in one record; only
// this one records cancellations.
class ModelsAdapter final : public bridge::ModelsHandler {
public:
    explicit ModelsAdapter(std::shared_ptr<ControlledHandler> handler) : handler_(std::move(handler)) {}
    Awaitable<boost::json::value> perform(std::string method, boost::json::object args, std::string id,
                                          bridge::NativeModelHost& host) override {
        co_return co_await handler_->perform(std::move(method), std::move(args), std::move(id), host);
    }
    Awaitable<void> cancel(std::string id) override {
        handler_->recordCancel(id);
        co_return;
    }

private:
    std::shared_ptr<ControlledHandler> handler_;
};

class AppleAdapter final : public bridge::AppleHandler {
public:
    explicit AppleAdapter(std::shared_ptr<ControlledHandler> handler) : handler_(std::move(handler)) {}
    Awaitable<boost::json::value> perform(std::string method, boost::json::object args, std::string id,
                                          bridge::NativeHost& host) override {
        co_return co_await handler_->perform(std::move(method), std::move(args), std::move(id), host);
    }

private:
    std::shared_ptr<ControlledHandler> handler_;
};

}  // namespace

std::shared_ptr<ControlledHandler> installControlledRouter() {
    auto handler = std::make_shared<ControlledHandler>();
    onMain([&] {
        bridge::NativeHost::replaceShared(std::make_unique<bridge::NativeHost>(std::make_unique<ModelsAdapter>(handler),
                                                                               std::make_unique<AppleAdapter>(handler)));
    });
    return handler;
}

void installProductionRouter() {
    onMain([] {
        bridge::NativeHost::replaceShared(
            std::make_unique<bridge::NativeHost>(std::make_unique<bridge::NativeModels>(), std::make_unique<bridge::NativeApple>()));
    });
}

}  // namespace kivo::test
