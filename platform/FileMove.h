#pragma once
// Moving a file into place without ever replacing another.

#include <filesystem>

namespace kivo::platform::files {

// Moves `from` to `to`, which must not exist. Across file systems the file is copied (with its
// permission bits) into a temporary file beside `to`, flushed and put in place, and only then is
// `from` removed. Throws PlatformError; on failure `to` does not exist and `from` is untouched.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivo::platform::files
