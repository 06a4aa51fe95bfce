#pragma once
// Owning file descriptors, writing and copying whole contents, and moving a file into place
// without ever replacing another.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform::files {

// A file descriptor closed when it goes out of scope (-1: none).
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
};

// Writes every byte, retrying after interruptions and short writes; 0, or the errno of the
// failure.
int writeAll(int fd, std::string_view bytes);

// Reads what remains of `fd` into `out` (replacing it), retrying after interruptions: 0; EFBIG,
// as soon as it is known, when more than `limit` bytes remain (so a FIFO or a growing file cannot
// make it hold more); or the errno of the failure.
int readAll(int fd, std::string& out, std::size_t limit = SIZE_MAX);

// Copies what remains of `in` to `out`, in the kernel where it offers that (`tryKernelCopy`)
// and otherwise through a bounded buffer: the file is never held in memory whole. 0, or the errno
// of the failure.
int copyContents(int in, int out, bool tryKernelCopy = true);

// What copyFile reads of a file that reports its size as 0 (the pseudo-files of /proc and /sys,
// some of which never end).
inline constexpr std::size_t unsizedFileLimit = std::size_t{1} << 20;

// Copies the regular file open on `in`, from its start, into the empty file `out`: exactly the
// size that fstat reports on `in` when the copy begins (a file that grows meanwhile is cut there,
// one that shrinks ends early), its holes kept as holes. A file that reports size 0 is read to its
// end, or EFBIG once it passes `unsizedLimit` bytes. 0, or the errno of the failure.
int copyFile(int in, int out, std::size_t unsizedLimit = unsizedFileLimit);
// The same, for the `size` that fstat reported on `in` before.
int copyFileOfSize(int in, int out, off_t size, std::size_t unsizedLimit = unsizedFileLimit);

// rename(2) of `from` in the folder `fromFolder` to `to` in `toFolder` that never replaces
// (EEXIST instead); names are not followed when they are links. AT_FDCWD takes paths. 0, or the
// errno of the failure.
int renameNoReplace(int fromFolder, const char* from, int toFolder, const char* to);

// Moves `from` to `to`, which must not exist. Across file systems the file is copied (with its
// permission bits) into a temporary file beside `to`, flushed and put in place, and only then is
// `from` removed. Throws PlatformError; on failure `to` does not exist and `from` is untouched.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivo::platform::files
