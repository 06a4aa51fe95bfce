#pragma once
// Names of the files written into the shared staging folder.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::lib {

// The longest file name the file systems we write to accept.
inline constexpr std::size_t stagedNameLimit = 255;
// Room left for the temporary file that an atomic write puts beside its destination
// ("." + name + ".XXXXXX").
inline constexpr std::size_t atomicStagedNameLimit = stagedNameLimit - 8;

// A fresh upper-case UUID, a hyphen and `name`. The name is made valid UTF-8 (it ends up in JSON
// records) and, when the whole would pass `limit` bytes, its stem is shortened at a character
// boundary while its extension is kept.
std::string stagedFileName(std::string_view name, std::size_t limit = stagedNameLimit);

// The last non-empty component of `path` ("" when there is none).
std::string_view lastPathComponent(std::string_view path);

// The last path component of `name` without its extension; "image" when that leaves nothing.
std::string imageBaseName(std::string_view name);

}  // namespace kivo::lib
