#pragma once
// The user's folders (XDG) and atomic file writes.

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace kivo::platform::folders {

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();
// $TMPDIR, else /tmp.
std::filesystem::path temporary();

// Creates every missing folder of `path` as private to the user (0700); folders already there
// are kept as they are. 0, or the errno of the failure (ENOTDIR where a file is in the way).
int createPrivateFolders(const std::filesystem::path& path);

// Whether a name can be one path component: not empty, ".", "..", nor holding "/" or a NUL byte.
bool isFolderName(std::string_view name);

// The application's own files: the data home followed by the main bundle's identifier, or
// "KivoDesktop" when it has none that can name a folder. Not created here.
std::filesystem::path applicationSupport();

// The app-group container shared by the application's processes:
// $XDG_DATA_HOME/group-containers/<group>/, made private (0700) when missing. None when the
// identifier cannot name a folder or the folder cannot be made.
std::optional<std::filesystem::path> groupContainer(std::string_view groupIdentifier);

// Writes the file whole or not at all: a temporary file in the same folder, fsync, rename.
// Throws PlatformError.
void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode);

}  // namespace kivo::platform::folders
