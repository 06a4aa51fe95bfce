#pragma once
// The developer-channel QA environment override: the qa.* methods.

#include "Lib/NativeFailure.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::bridge {

class NativeQA {
public:
    // The largest descriptor read, in bytes.
    static constexpr std::size_t kDescriptorLimit = 1 << 20;

    // Main actor.
    Awaitable<json::value> perform(std::string method, json::object args);

    // The environment of the last descriptor that passed every check: (id, lower-case SHA).
    const std::optional<std::pair<std::string, std::string>>& selected() const { return selected_; }

    // Microseconds reach every four-digit year; the system clock's nanoseconds end in 2262.
    using Instant = std::chrono::sys_time<std::chrono::microseconds>;
    // An internet date-time ("2030-01-02T03:04:05Z", "…05.250+02:00"); none for any other text.
    // Digits past the microsecond are dropped.
    static std::optional<Instant> parseInternetDateTime(std::string_view text);
    // The text endpoints of a descriptor pointed at `base`, the environment URL as configured.
    static json::object rewriteEndpoints(std::string_view base, const json::object& endpoints);

private:
    Awaitable<json::value> load();
    void confirm(const json::object& args);

    std::optional<std::pair<std::string, std::string>> selected_;
};

}  // namespace kivo::bridge
