#include "platform/files/FileMove.h"

#include "platform/core/PlatformError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kivo::platform::files {
namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& to) {
    throw PlatformError::posix(error, "Cannot move the file to " + to.string());
}

void copyAcross(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0) fail(errno, to);
    struct stat info {};
    if (::fstat(source.fd, &info) != 0) fail(errno, to);

    // Appended piece by piece: g++ 12 misjudges `"." + std::string` at -O2 as an overlapping copy.
    std::string temp = to.parent_path() / ".";
    temp += to.filename().native();
    temp += ".XXXXXX";
    Fd target{::mkostemp(temp.data(), O_CLOEXEC)};
    if (target.fd < 0) fail(errno, to);
    auto abandon = [&](int error) {
        ::unlink(temp.c_str());
        fail(error, to);
    };
    if (::fchmod(target.fd, info.st_mode & 07777) != 0) abandon(errno);

    if (int error = copyContents(source.fd, target.fd)) abandon(error);
    if (::fsync(target.fd) != 0) abandon(errno);
    int closed = ::close(target.fd);
    target.fd = -1;
    if (closed != 0) abandon(errno);
    if (int error = renameNoReplace(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str())) abandon(error);
    ::unlink(from.c_str());
}

}  // namespace

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

// File systems without RENAME_NOREPLACE get link + unlink, which refuses to replace as well.
int renameNoReplace(int fromFolder, const char* from, int toFolder, const char* to) {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0) return errno;
    ::unlinkat(fromFolder, from, 0);
    return 0;
}

int copyContents(int in, int out, bool tryKernelCopy) {
    if (tryKernelCopy) {
        for (;;) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // Not offered between these files: the plain loop below carries on from the same offsets.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
                errno == EPERM)
                break;
            return errno;
        }
    }
    std::vector<char> buffer(std::size_t{256} << 10);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (int error = writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return error;
    }
}

namespace {

// Copies `length` bytes at `offset` of `in` to the same offset of `out`: in the kernel where it
// offers that, else through a bounded buffer. A source that ends early ends the copy early.
int copyRange(int in, int out, off_t offset, off_t length, bool& kernel) {
    off_t end = offset + length;
    while (offset < end) {
        auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, off_t{1} << 30));
        if (kernel) {
            off_t from = offset, to = offset;
            ssize_t n = ::copy_file_range(in, &from, out, &to, want, 0);
            if (n > 0) {
                offset += n;
                continue;
            }
            // Some pseudo-files answer 0 though they hold data: the plain read tells.
            if (n == 0) {
                kernel = false;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF &&
                errno != EPERM)
                return errno;
            kernel = false;
        }
        static constexpr std::size_t bufferSize = std::size_t{256} << 10;
        thread_local std::vector<char> buffer(bufferSize);
        ssize_t n = ::pread(in, buffer.data(), std::min(want, bufferSize), offset);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
        offset += n;
    }
    return 0;
}

}  // namespace

int copyFile(int in, int out, std::size_t unsizedLimit) {
    struct stat info {};
    if (::fstat(in, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    return copyFileOfSize(in, out, info.st_size, unsizedLimit);
}

int copyFileOfSize(int in, int out, off_t size, std::size_t unsizedLimit) {
    if (size == 0) {
        // Its size is unknown until it has been read: pseudo-files say 0 whatever they hold. Read
        // in pieces of a size that record-sized files (8-byte entries) accept.
        if (::lseek(in, 0, SEEK_SET) < 0) return errno;
        std::vector<char> buffer(std::size_t{64} << 10);
        std::size_t total = 0;
        for (;;) {
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n == 0) return 0;
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            total += static_cast<std::size_t>(n);
            if (total > unsizedLimit) return EFBIG;
            if (int error = writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return error;
        }
    }
    bool kernel = true;
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            // ENXIO: nothing but a hole up to the end.
            if (errno == ENXIO) break;
            // A file system that cannot tell holes: all of it is data.
            if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
            data = at;
        }
        if (data >= size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        if (int error = copyRange(in, out, data, hole - data, kernel)) return error;
        at = hole;
    }
    // The holes at the end, and a source that ended early: the copy is as long as the source
    // said it was, at most.
    struct stat source {};
    if (::fstat(in, &source) != 0) return errno;
    if (::ftruncate(out, std::min(size, source.st_size)) != 0) return errno;
    return 0;
}

int readAll(int fd, std::string& out, std::size_t limit) {
    // One byte past the limit tells an oversized file; the size is only a hint (files grow).
    std::size_t cap = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
    struct stat info {};
    std::size_t hint = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
    if (hint > limit) return EFBIG;
    out.clear();
    out.resize(std::min(std::max<std::size_t>(hint + 1, 4096), cap));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used >= cap) break;
            out.resize(std::min(cap, used * 2));
        }
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return used > limit ? EFBIG : 0;
}

int writeAll(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    int error = renameNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
    if (error == 0) return;
    if (error != EXDEV) fail(error, to);
    copyAcross(from, to);
}

}  // namespace kivo::platform::files
