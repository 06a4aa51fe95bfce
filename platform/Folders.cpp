/*
 * Resolves the user's XDG folders from the environment with home-based fallbacks and derives the
 * application's data folder from the main bundle's identifier. It also makes private folder chains
 * and writes files so that a reader sees either the old contents or the new, never a part.
 * writeAtomically depends on the temporary file being in the target's own folder, because rename
 * replaces atomically only within one file system.
 */
#include "platform/Folders.h"

#include "platform/Bundle.h"
#include "platform/FileMove.h"
#include "platform/Platform.h"
#include "platform/PlatformError.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform::folders {
namespace {

std::filesystem::path home() {
    // HOME is used when set and non-empty, then the password database, and "/" as the last resort.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (auto* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path fromEnvironment(const char* name, const std::filesystem::path& fallback) {
    // A relative or empty value, e.g. XDG_DATA_HOME=share, falls back as if it were unset.
    if (const char* v = std::getenv(name); v && v[0] == '/') return v;
    return fallback;
}

}  // namespace

std::filesystem::path dataHome() { return fromEnvironment("XDG_DATA_HOME", home() / ".local" / "share"); }

std::filesystem::path configHome() { return fromEnvironment("XDG_CONFIG_HOME", home() / ".config"); }

std::filesystem::path temporary() { return fromEnvironment("TMPDIR", "/tmp"); }

int createPrivateFolders(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    // Walks one prefix at a time: "/a/b" tries "/", then "/a", then "/a/b". The mode applies only
    // to folders mkdir creates.
    for (const auto& part : path) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int error = errno;
        // Some file systems answer an existing folder with another error than EEXIST.
        struct stat info {};
        if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        // An existing name that is not a folder reports ENOTDIR; any other mkdir error is passed
        // on unchanged.
        return error == EEXIST ? ENOTDIR : error;
    }
    return 0;
}

bool isFolderName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::filesystem::path applicationSupport() {
    std::optional<std::string> id;
    if (auto& bundle = Platform::current().bundle) id = bundle->identifier();
    // An identifier such as "a/b" or ".." cannot be one component, so the fixed name is used
    // instead.
    return dataHome() / (id && isFolderName(*id) ? *id : "KivoDesktop");
}

std::optional<std::filesystem::path> groupContainer(std::string_view groupIdentifier) {
    if (!isFolderName(groupIdentifier)) return std::nullopt;
    auto root = dataHome() / "group-containers" / groupIdentifier;
    if (createPrivateFolders(root) != 0) return std::nullopt;
    return root;
}

void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    auto folder = path.parent_path();
    // A hidden name beside the target, e.g. ".prefs.json.XXXXXX". mkostemp overwrites the X's in
    // place, so the string must be writable storage.
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw PlatformError::posix(errno, "Cannot write " + path.string());
    // Only for failures while fd is still open: it closes and removes the temporary file, then
    // throws.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw PlatformError::posix(error, "Cannot write " + path.string());
    };
    if (::fchmod(fd, mode) != 0) fail(errno);
    if (int error = files::writeAll(fd, contents)) fail(error);
    if (::fsync(fd) != 0) fail(errno);
    // A failed close does not close fd again, but the temporary file is still removed.
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        throw PlatformError::posix(errno, "Cannot write " + path.string());
    }
    // rename replaces any file already at path in one step.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        throw PlatformError::posix(error, "Cannot write " + path.string());
    }
}

}  // namespace kivo::platform::folders
