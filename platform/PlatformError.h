#pragma once
// An error of the platform: a domain, a small code and a sentence for the user. It reaches the
// host as "native_error" with its description.

#include <stdexcept>
#include <string>

namespace kivo::platform {

struct PlatformError : std::runtime_error {
    PlatformError(std::string domain, long code, std::string description)
        : std::runtime_error(std::move(description)), domain(std::move(domain)), code(code) {}

    // An error of the POSIX domain for `errnoValue`, worded as the system words it.
    static PlatformError posix(int errnoValue, const std::string& context = {});

    std::string domain;
    long code;
};

}  // namespace kivo::platform
