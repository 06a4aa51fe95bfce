#pragma once
// Whether this code is built with the address sanitizer, which reserves far more address space
// than it uses: a program under it cannot bound its own.

namespace kivo::platform {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace kivo::platform
