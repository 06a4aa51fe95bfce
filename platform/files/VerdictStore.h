#pragma once
// Answers of checks that depend on files' bytes alone (does a model load?), kept across the
// host's starts under $XDG_CACHE_HOME/KivoNativeBridge/verdicts/<kind>/: one file per answer,
// written atomically, holding the whole identity it was given for. A read compares that identity
// whole, so an answer is never served for another one; a store that cannot be read or written
// only costs the check again.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kivo::platform::verdicts {

// The answer kept for `identity`, when there is one.
std::optional<bool> read(std::string_view kind, std::string_view identity);
// Keeps `verdict` for `identity`. Never throws.
void write(std::string_view kind, std::string_view identity, bool verdict);

// Answers kept of one kind before they are all forgotten.
inline constexpr std::size_t kMostKept = 256;

}  // namespace kivo::platform::verdicts
