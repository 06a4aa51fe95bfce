#pragma once
// How the router and the speech-and-language handler meet, without either seeing the other's
// insides: the router hands requests to a ModelsHandler, the handler talks back through
// NativeModelHost.

#include "Lib/NativeFailure.h"

#include <string>
#include <string_view>

namespace kivo::bridge {

// How the speech-and-language handler talks back to the router.
class NativeModelHost {
public:
    virtual ~NativeModelHost() = default;
    // Sends an intermediate event of a running request; nothing for an id not running.
    virtual void emit(const std::string& id, std::string_view event, const json::value& value) = 0;
    // Cancels every running download request of the area ("speech" or "language").
    virtual Awaitable<void> cancelDownload(std::string area) = 0;
    // The running request's work has gone past the point where it can be taken back: from now
    // on its own outcome is answered, also when it is cancelled.
    virtual void settle(const std::string& id) = 0;
};

// The handler of the speech and language areas, as the router sees it.
class ModelsHandler {
public:
    virtual ~ModelsHandler() = default;
    virtual Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                           NativeModelHost& host) = 0;
    // Stops whatever this handler runs for the id.
    virtual Awaitable<void> cancel(std::string id) = 0;
};

}  // namespace kivo::bridge
