#pragma once
// The developer-channel QA environment override: the qa.* methods.

#include "TauriNativeBridge/NativeFailure.h"

#include <optional>
#include <string>
#include <utility>

namespace kivo::bridge {

class NativeQA {
public:
    Awaitable<json::value> perform(std::string method, json::object args);

    // The environment of the last descriptor that passed every check: (id, lower-case SHA).
    const std::optional<std::pair<std::string, std::string>>& selected() const { return selected_; }

private:
    std::optional<std::pair<std::string, std::string>> selected_;
};

}  // namespace kivo::bridge
