#pragma once
// Standard Base64 (RFC 4648 alphabet, padded, no line breaks).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

std::string base64Encode(std::string_view bytes);
// The length of the Base64 text of `size` bytes.
constexpr std::size_t base64EncodedLength(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes the Base64 text of `bytes` to `out`, which holds base64EncodedLength(bytes.size()) chars.
void base64EncodeTo(std::string_view bytes, char* out);
// Strict: only the standard alphabet with correct padding; anything else gives none.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kivo::platform
