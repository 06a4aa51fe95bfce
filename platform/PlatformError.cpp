/*
 * Builds POSIX-domain errors whose text is the system's wording of errno, prefixed by the context
 * when given.
 */
#include "platform/PlatformError.h"

#include <cstring>

namespace kivo::platform {

PlatformError PlatformError::posix(int errnoValue, const std::string& context) {
    std::string description = std::strerror(errnoValue);
    if (!context.empty()) description = context + ": " + description;
    return PlatformError("POSIX", errnoValue, std::move(description));
}

}  // namespace kivo::platform
