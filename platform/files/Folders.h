#pragma once
// Files: the user's folders (XDG), folders held open by descriptor with the names inside them
// opened without following links, and atomic file writes; beside it moves that never replace
// (FileMove.h), the desktop's file manager (FileManager.h) and the main bundle's information
// (Bundle.h).

#include "platform/files/FileMove.h"

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kivo::platform::folders {

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path cacheHome();
// $TMPDIR, else /tmp.
std::filesystem::path temporary();

// Creates every missing folder of `path` as private to the user (0700); folders already there
// are kept as they are, links followed: for the user's own folders. The container's go through
// `openFolder`. 0, or the errno of the failure (ENOTDIR where a file is in the way).
int createPrivateFolders(const std::filesystem::path& path);

// Opens the folder `path` as a descriptor (read-only, for *at calls and listing), making missing
// folders (0700) when `create`. Below the data home every folder is ours (the shared container,
// the application's own files): each must be a real folder owned by the user, and is opened
// relative to the one above it without following a link. The data home and the folders above it
// are the user's own and are followed as the system does. Of a folder elsewhere, one a caller
// chose, only the last component is held to that. 0, or the errno: ELOOP where a link stands,
// ENOTDIR where a file does, EPERM for another user's folder.
int openFolder(const std::filesystem::path& path, bool create, files::Fd& folder);

// Whether `openFolder` refused the folder as not ours to use (a link, another user's folder):
// following it would lead outside.
bool isForeignFolder(int error);

// `openFolder` (never creating) of the folder that `file` is to be written into. Throws
// PlatformError: a folder not ours as no permission to save, other failures as the system words
// them for `file`.
files::Fd openFolderToWrite(const std::filesystem::path& folder, const std::filesystem::path& file);

// Opens `name`, one path component, inside `folder` without following a link (O_NOFOLLOW,
// O_CLOEXEC and O_NOCTTY are added to `flags`). 0, or the errno: ELOOP for a link, EINVAL for a
// name that is not one component.
int openIn(int folder, const char* name, int flags, files::Fd& file, mode_t mode = 0);

// Opens the regular file `name` inside `folder` with `flags` (O_RDONLY, or O_PATH to look only),
// without following a link and without blocking: a FIFO would wait for a writer. The opened
// descriptor is what is checked, and `info` is its status. 0, or the errno: ELOOP for a link,
// EISDIR for a folder, EINVAL for any other kind of file.
int openRegularIn(int folder, const char* name, int flags, files::Fd& file, struct stat& info);

// Reads the regular file `name` of `folder` whole, as openRegularIn opens it and files::readAll
// reads it (EFBIG beyond `limit` bytes). 0, or the errno of the failure.
int readRegularIn(int folder, const char* name, std::string& out, std::size_t limit = SIZE_MAX);

// Calls `take` with each name in the open folder but "." and "..", in the folder's order, until it
// returns false. The folder's descriptor, and where it has read to, stay as they are.
void eachName(int folder, const std::function<bool(std::string_view)>& take);
// Every name in the open folder but "." and "..".
std::vector<std::string> namesIn(int folder);

// Whether a name can be one path component: not empty, ".", "..", nor holding "/" or a NUL byte.
bool isFolderName(std::string_view name);

// The application's own files: the data home followed by the main bundle's identifier, or
// "KivoDesktop" when it has none that can name a folder. Not created here.
std::filesystem::path applicationSupport();

// The app-group container shared by the application's processes:
// $XDG_DATA_HOME/group-containers/<group>/, made private (0700) when missing. None when the
// identifier cannot name a folder. A container that cannot be made, or that is not a real folder
// of the user, is still the container: whatever opens it fails.
std::optional<std::filesystem::path> groupContainer(std::string_view groupIdentifier);

// Writes the file whole or not at all: a temporary file in the same folder, fsync, rename.
// Throws PlatformError.
void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode);
// The same inside the open folder `folder`: the file is the last component of `path` (which names
// it in errors), and neither it nor the temporary file is reached through a link.
void writeAtomically(int folder, const std::filesystem::path& path, std::string_view contents, mode_t mode);

}  // namespace kivo::platform::folders
