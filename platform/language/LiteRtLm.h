#pragma once
// The LiteRT-LM runtime, opened at run time: its shared library is not a build dependency. The
// library is looked for at the path in KIVO_LITERT_LM_LIBRARY, then as "liblitert-lm.so" on the
// system's library path. Without it, or without one of the functions used, every engine
// creation fails with the runtime's error domain.

#include "platform/language/Language.h"

#include <memory>

namespace kivo::platform::language {

// The environment variable that names the runtime library outright.
inline constexpr const char* kRuntimeLibraryVariable = "KIVO_LITERT_LM_LIBRARY";
// The runtime library's name on the system's library path.
inline constexpr const char* kRuntimeLibraryName = "liblitert-lm.so";

std::shared_ptr<Runtime> makeLiteRtLmRuntime();

}  // namespace kivo::platform::language
