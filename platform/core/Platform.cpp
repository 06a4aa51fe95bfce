/*
 * Holds the process-wide Platform in a heap object never freed, lets install() replace it once,
 * and restores a saved copy when a ScopedPlatform ends.
 */
#include "platform/core/Platform.h"

#include <mutex>

namespace kivo::platform {

Platform& Platform::current() {
    static Platform* platform = new Platform;
    return *platform;
}

void Platform::install(Platform (*make)()) {
    static std::once_flag once;
    std::call_once(once, [make] { current() = make(); });
}

ScopedPlatform::ScopedPlatform() : saved_(Platform::current()) {}

ScopedPlatform::~ScopedPlatform() { Platform::current() = saved_; }

}  // namespace kivo::platform
