#include "TauriNativeBridge/NativeQA.h"

namespace kivo::bridge {

Awaitable<json::value> NativeQA::perform(std::string method, json::object args) {
    if (!isDevelopmentChannel()) throw NativeFailure("unsupported", "QA overrides are disabled in release channels.");
    throw NativeFailure("invalid_environment", "A QA environment URL and source SHA are required.");
    co_return nullptr;
}

}  // namespace kivo::bridge
