#pragma once
// The handler of the speech and language methods.

#include "TauriNativeBridge/NativeModelHost.h"

#include <span>
#include <string_view>

namespace kivo::bridge {

class NativeModels final : public ModelsHandler {
public:
    Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                   NativeModelHost& host) override;
    Awaitable<void> cancel(std::string id) override;

    // Every method name of the two areas this handler knows. None is served yet: each is
    // refused like an unknown name until the speech engine and the language model are built.
    static std::span<const std::string_view> methods();
};

}  // namespace kivo::bridge
