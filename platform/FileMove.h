#pragma once
// Writing whole buffers, and moving a file into place without ever replacing another.

#include <filesystem>
#include <string_view>

namespace kivo::platform::files {

// Writes every byte, retrying after interruptions and short writes; 0, or the errno of the
// failure.
int writeAll(int fd, std::string_view bytes);

// Moves `from` to `to`, which must not exist. Across file systems the file is copied (with its
// permission bits) into a temporary file beside `to`, flushed and put in place, and only then is
// `from` removed. Throws PlatformError; on failure `to` does not exist and `from` is untouched.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivo::platform::files
