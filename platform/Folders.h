#pragma once
// The user's folders (XDG) and atomic file writes.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace kivo::platform::folders {

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();
// $TMPDIR, else /tmp.
std::filesystem::path temporary();

// Writes the file whole or not at all: a temporary file in the same folder, fsync, rename.
// Throws PlatformError.
void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode);

}  // namespace kivo::platform::folders
