#include "Lib/StagedCopy.h"

#include "platform/core/PlatformError.h"
#include "platform/files/Folders.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::lib {

using platform::PlatformError;
namespace file_error = platform::file_error;

namespace {

std::atomic<void (*)()> copyGate{nullptr};

}  // namespace

void setStagingCopyGateForTesting(void (*gate)()) { copyGate.store(gate); }

platform::files::Fd openStagingSource(const std::filesystem::path& source) {
    const auto& text = source.native();
    // A relative path would be taken from wherever the process happens to stand.
    if (text.find('\0') != std::string::npos || !source.is_absolute())
        throw PlatformError::file(file_error::readInvalidFileName);

    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
    if (!resolved) throw PlatformError::fileRead(errno, source);
    // Looked at before opening: opening a FIFO or a device could block or act on hardware.
    struct stat info {};
    if (::stat(resolved.get(), &info) != 0) throw PlatformError::fileRead(errno, source);
    if (!S_ISREG(info.st_mode)) throw PlatformError::file(file_error::readUnsupportedScheme);
    platform::files::Fd in{::open(resolved.get(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0) throw PlatformError::fileRead(errno, source);
    if (::fstat(in.fd, &info) != 0) throw PlatformError::fileRead(errno, source);
    if (!S_ISREG(info.st_mode)) throw PlatformError::file(file_error::readUnsupportedScheme);
    return in;
}

off_t stagingCopySize(int source, const std::filesystem::path& shown) {
    struct stat info {};
    if (::fstat(source, &info) != 0) throw PlatformError::fileRead(errno, shown);
    if (!S_ISREG(info.st_mode)) throw PlatformError::file(file_error::readUnsupportedScheme);
    if (auto* gate = copyGate.load()) gate();
    return info.st_size;
}

void copyToStaging(int source, int folder, const std::string& name, const std::filesystem::path& shown) {
    auto size = stagingCopySize(source, shown);
    platform::files::Fd out;
    if (int error = platform::folders::openIn(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, out, 0600))
        throw PlatformError::posix(error, "Cannot write " + name);
    // From here on the file is ours to remove on failure.
    auto fail = [&](int error) {
        ::unlinkat(folder, name.c_str(), 0);
        // A pseudo-file that never ends cannot be read as a whole.
        if (error == EFBIG) throw PlatformError::file(file_error::readUnknown);
        throw PlatformError::posix(error, "Cannot copy " + shown.string());
    };
    if (int error = platform::files::copyFileOfSize(source, out.fd, size)) fail(error);
    if (::fsync(out.fd) != 0) fail(errno);
    int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) fail(errno);
}

}  // namespace kivo::lib
