#pragma once
// The second-level router: every method outside the speech and language areas.

#include "Features/NativeAppleAuth.h"
#include "TauriNativeBridge/NativeHost.h"
#include "TauriNativeBridge/NativeQA.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::bridge {

class NativeApple final : public AppleHandler {
public:
    Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                   NativeHost& host) override;

    // Every name this router dispatches, in the order it tests them; "area.*" stands for every
    // name that begins with "area.". The dispatch reads this same table, so a name missing here
    // is unknown.
    static std::vector<std::string_view> methods();

    NativeQA qa;
    // Sign in with Apple, one attempt at a time. Made and destroyed on the main actor.
    features::NativeAppleAuth auth;

    // {deviceId, deviceName, platform, handlers, destinations} of this machine; calendar access
    // counts as granted when `grantedService` is "apple-calendar". Resets the calendar store,
    // whose calendars are read off the main actor.
    static Awaitable<json::object> capabilities(std::optional<std::string> grantedService);
    // Between two ticks of apple.watch; tests shorten it.
    static std::chrono::milliseconds watchPeriod;

private:
    // The capture.* methods.
    static Awaitable<json::value> capture(std::string method, json::object args, std::string id,
                                          NativeHost& host);
    // The apple.* methods.
    static Awaitable<json::value> apple(std::string method, json::object args, std::string id, NativeHost& host);
    static Awaitable<json::value> clipboardRead();
    static json::object loginStatus();
    static json::object loginSet(const json::object& args);
};

}  // namespace kivo::bridge
