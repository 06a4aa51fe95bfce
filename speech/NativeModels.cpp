#include "speech/NativeModels.h"

namespace kivo::bridge {

// No speech engine or language model is available yet: every method is unknown here.
Awaitable<json::value> NativeModels::perform(std::string method, json::object args, std::string id,
                                             NativeModelHost& host) {
    throw NativeFailure("unsupported", "Unsupported model operation.");
    co_return nullptr;
}

Awaitable<void> NativeModels::cancel(std::string id) { co_return; }

}  // namespace kivo::bridge
