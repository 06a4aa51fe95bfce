#pragma once
// The second-level router: every method outside the speech and language areas.

#include "TauriNativeBridge/NativeHost.h"
#include "TauriNativeBridge/NativeQA.h"

#include <string_view>
#include <vector>

namespace kivo::bridge {

class NativeApple final : public AppleHandler {
public:
    Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                   NativeHost& host) override;

    // Every name this router dispatches, in the order it tests them; "area.*" stands for every
    // name that begins with "area.". The dispatch reads this same table, so a name missing here
    // is unknown. Names of services not built yet are listed too: they are refused as unknown.
    static std::vector<std::string_view> methods();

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
