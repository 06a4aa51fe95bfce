#pragma once
// The handler of the speech and language methods.

#include "TauriNativeBridge/NativeHost.h"

namespace kivo::bridge {

class NativeModels final : public ModelsHandler {
public:
    Awaitable<json::value> perform(std::string method, json::object args, std::string id,
                                   NativeModelHost& host) override;
    Awaitable<void> cancel(std::string id) override;
};

}  // namespace kivo::bridge
