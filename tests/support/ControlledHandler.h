#pragma once
// A handler for router tests whose behaviour each request chooses through its args:
//   {"hold": true}              waits until released or cancelled
//   {"holdIgnoringCancel": true} waits until released, whatever happens to its task
//   {"fail": {"code","message"}} throws that NativeFailure
//   {"platformError": "text"}   throws a PlatformError with that description
//   {"resultBytes": n}          returns a text of n letters
//   {"emitBytes": n}            first emits "partial" with a text of n letters
//   {"nonFinite": true}         returns infinity
//   anything else               returns its args
// It records every call, and every cancellation the router asks of the models handler.

#include "TauriNativeBridge/NativeHost.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kivo::test {

using platform::Awaitable;

class ControlledHandler {
public:
    struct Call {
        std::string method;
        boost::json::object args;
        std::string id;
    };

    Awaitable<boost::json::value> perform(std::string method, boost::json::object args, std::string id,
                                          bridge::NativeModelHost& host);

    // Resumes the held request `id` with `value`. Main actor.
    void release(const std::string& id, boost::json::value value = "released");
    std::vector<Call> calls();
    std::vector<std::string> cancels();
    std::set<std::string> holding();
    void recordCancel(const std::string& id);

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::string> cancels_;
    std::map<std::string, std::shared_ptr<platform::OneShot<boost::json::value>>> held_;
};

// Installs a fresh router whose two handlers are `handler`; returns that handler.
std::shared_ptr<ControlledHandler> installControlledRouter();
// Installs a fresh router with the production handlers, so that no state of another test's
// router (a selected QA environment, a held lease) is seen.
void installProductionRouter();

}  // namespace kivo::test
