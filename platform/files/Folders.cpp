#include "platform/files/Folders.h"

#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileMove.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kivo::platform::folders {
namespace {

std::filesystem::path home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (auto* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path fromEnvironment(const char* name, const std::filesystem::path& fallback) {
    if (const char* v = std::getenv(name); v && v[0] == '/') return v;
    return fallback;
}

// The components of `path` below `base` when it lies there; empty and "." components count as
// none. Compared as written: both come from the same variables.
std::optional<std::vector<std::string>> componentsBelow(const std::filesystem::path& path,
                                                       const std::filesystem::path& base) {
    auto plain = [](const std::filesystem::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p)
            if (!part.empty() && part != ".") parts.push_back(part.string());
        return parts;
    };
    auto whole = plain(path);
    auto prefix = plain(base);
    if (whole.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), whole.begin())) return std::nullopt;
    return std::vector<std::string>(whole.begin() + static_cast<std::ptrdiff_t>(prefix.size()), whole.end());
}

// The user's own folder at `path`, links followed.
int openFollowed(const std::filesystem::path& path, bool create, int flags, files::Fd& folder) {
    if (create)
        if (int error = createPrivateFolders(path)) return error;
    folder = files::Fd{::open(path.empty() ? "." : path.c_str(), flags | O_DIRECTORY | O_CLOEXEC)};
    return folder.fd < 0 ? errno : 0;
}

// One folder of ours inside `parent`: opened without following a link, made when missing and
// `create`, and then checked on its descriptor.
int openOwn(int parent, const std::string& name, bool create, files::Fd& folder) {
    if (!isFolderName(name)) return EINVAL;
    for (bool made = false;;) {
        folder = files::Fd{::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (folder.fd >= 0) break;
        int error = errno;
        if (error == ENOENT && create && !made) {
            made = true;
            if (::mkdirat(parent, name.c_str(), 0700) == 0 || errno == EEXIST) continue;
            return errno;
        }
        // With O_DIRECTORY a link answers as a file does (ENOTDIR); the caller is told which.
        struct stat info {};
        if (error == ENOTDIR && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            return ELOOP;
        return error;
    }
    struct stat info {};
    if (::fstat(folder.fd, &info) != 0) return errno;
    if (info.st_uid != ::geteuid()) return EPERM;
    return 0;
}

// A name for a temporary file beside `name`: "." + name + "." and six random characters.
std::string temporaryName(const std::string& name) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    for (std::size_t done = 0; done < sizeof random;) {
        ssize_t n = ::getrandom(random + done, sizeof random - done, 0);
        if (n > 0) done += static_cast<std::size_t>(n);
        // Without randomness the name repeats, and the exclusive create gives up after its tries.
        else if (errno != EINTR) break;
    }
    // Appended piece by piece: g++ 12 misjudges `"." + std::string` at -O2 as an overlapping copy.
    std::string temp;
    temp.reserve(name.size() + 8);
    temp += '.';
    temp += name;
    temp += '.';
    for (unsigned char r : random) temp += alphabet[r % (sizeof alphabet - 1)];
    return temp;
}

}  // namespace

std::filesystem::path dataHome() { return fromEnvironment("XDG_DATA_HOME", home() / ".local" / "share"); }

std::filesystem::path configHome() { return fromEnvironment("XDG_CONFIG_HOME", home() / ".config"); }

std::filesystem::path cacheHome() { return fromEnvironment("XDG_CACHE_HOME", home() / ".cache"); }

std::filesystem::path temporary() { return fromEnvironment("TMPDIR", "/tmp"); }

int createPrivateFolders(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int error = errno;
        // Some file systems answer an existing folder with another error than EEXIST.
        struct stat info {};
        if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return error == EEXIST ? ENOTDIR : error;
    }
    return 0;
}

int openFolder(const std::filesystem::path& path, bool create, files::Fd& folder) {
    std::filesystem::path above;
    std::vector<std::string> own;
    auto home = dataHome();
    if (auto below = componentsBelow(path, home)) {
        if (below->empty()) return openFollowed(path, create, O_RDONLY, folder);
        above = home;
        own = std::move(*below);
    } else if (auto last = path.filename().string(); isFolderName(last)) {
        above = path.parent_path();
        own.push_back(std::move(last));
    } else {
        return openFollowed(path, create, O_RDONLY, folder);
    }
    files::Fd current;
    if (int error = openFollowed(above, create, O_PATH, current)) return error;
    for (const auto& name : own) {
        files::Fd next;
        if (int error = openOwn(current.fd, name, create, next)) return error;
        current = std::move(next);
    }
    folder = std::move(current);
    return 0;
}

bool isForeignFolder(int error) { return error == ELOOP || error == EPERM; }

files::Fd openFolderToWrite(const std::filesystem::path& folder, const std::filesystem::path& file) {
    files::Fd opened;
    int error = openFolder(folder, false, opened);
    if (error == 0) return opened;
    if (isForeignFolder(error)) throw PlatformError::file(file_error::writeNoPermission);
    throw PlatformError::posix(error, "Cannot write " + file.string());
}

int openIn(int folder, const char* name, int flags, files::Fd& file, mode_t mode) {
    if (!isFolderName(name)) return EINVAL;
    file = files::Fd{::openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode)};
    return file.fd < 0 ? errno : 0;
}

int openRegularIn(int folder, const char* name, int flags, files::Fd& file, struct stat& info) {
    if (int error = openIn(folder, name, flags | O_NONBLOCK, file)) return error;
    if (::fstat(file.fd, &info) != 0) return errno;
    // O_PATH opens a link itself rather than refusing it.
    if (S_ISLNK(info.st_mode)) return ELOOP;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    return 0;
}

int readRegularIn(int folder, const char* name, std::string& out, std::size_t limit) {
    files::Fd file;
    struct stat info {};
    if (int error = openRegularIn(folder, name, O_RDONLY, file, info)) return error;
    return files::readAll(file.fd, out, limit);
}

void eachName(int folder, const std::function<bool(std::string_view)>& take) {
    // A descriptor of its own, so that the listing starts at the beginning and leaves the
    // caller's where it was.
    int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    // Closed however `take` leaves, a throw included.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
    if (!dir) {
        ::close(listing);
        return;
    }
    while (auto* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != ".." && !take(name)) break;
    }
}

std::vector<std::string> namesIn(int folder) {
    std::vector<std::string> names;
    eachName(folder, [&](std::string_view name) {
        names.emplace_back(name);
        return true;
    });
    return names;
}

bool isFolderName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::filesystem::path applicationSupport() {
    std::optional<std::string> id;
    if (auto& bundle = Platform::current().bundle) id = bundle->identifier();
    return dataHome() / (id && isFolderName(*id) ? *id : "KivoDesktop");
}

std::optional<std::filesystem::path> groupContainer(std::string_view groupIdentifier) {
    if (!isFolderName(groupIdentifier)) return std::nullopt;
    auto root = dataHome() / "group-containers" / groupIdentifier;
    // A container that cannot be made, or that is a link, fails whatever opens it; looking for
    // the files elsewhere would split them between two places.
    files::Fd folder;
    openFolder(root, true, folder);
    return root;
}

void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    files::Fd folder{::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) throw PlatformError::posix(errno, "Cannot write " + path.string());
    writeAtomically(folder.fd, path, contents, mode);
}

void writeAtomically(int folder, const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    auto fail = [&](int error) { throw PlatformError::posix(error, "Cannot write " + path.string()); };
    auto name = path.filename().string();
    if (!isFolderName(name)) fail(EINVAL);
    std::string temp;
    files::Fd file;
    for (int attempt = 0; file.fd < 0; ++attempt) {
        temp = temporaryName(name);
        int error = openIn(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, file, 0600);
        if (error != 0 && (error != EEXIST || attempt == 100)) fail(error);
    }
    auto abandon = [&](int error) {
        ::unlinkat(folder, temp.c_str(), 0);
        fail(error);
    };
    if (::fchmod(file.fd, mode) != 0) abandon(errno);
    if (int error = files::writeAll(file.fd, contents)) abandon(error);
    if (::fsync(file.fd) != 0) abandon(errno);
    int closed = ::close(file.fd);
    file.fd = -1;
    if (closed != 0) abandon(errno);
    // A link in the file's place is replaced, never written through.
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) abandon(errno);
}

}  // namespace kivo::platform::folders
