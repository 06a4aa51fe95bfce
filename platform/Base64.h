#pragma once
// Standard Base64 (RFC 4648 alphabet, padded, no line breaks).

#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

std::string base64Encode(std::string_view bytes);
// Strict: only the standard alphabet with correct padding; anything else gives none.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kivo::platform
