#pragma once
// The second-level router: every method outside the speech and language areas.

#include "TauriNativeBridge/NativeHost.h"
#include "TauriNativeBridge/NativeQA.h"

namespace kivo::bridge {

class NativeApple final : public AppleHandler {
public:
    Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                   NativeHost& host) override;

    NativeQA qa;

private:
    // The capture.* methods.
    static Awaitable<json::value> capture(std::string method, json::object args, std::string id,
                                          NativeHost& host);
    static json::object clipboardRead();
    static json::object loginStatus();
    static json::object loginSet(const json::object& args);
};

}  // namespace kivo::bridge
