// Copying a file handed over: as much as it reports, holes kept, pseudo-files bounded.

#include "platform/files/FileMove.h"

#include "tests/support/FileSizeCap.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

constexpr off_t kHole = off_t{256} << 20;

struct Copied {
    int error = 0;
    std::string bytes;
    off_t size = 0;
    off_t allocated = 0;
};

Copied copied(const fs::path& from, const fs::path& to) {
    files::Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    files::Fd out{::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    EXPECT_GE(in.fd, 0);
    EXPECT_GE(out.fd, 0);
    Copied copied;
    copied.error = files::copyFile(in.fd, out.fd);
    struct stat info {};
    ::fstat(out.fd, &info);
    copied.size = info.st_size;
    copied.allocated = static_cast<off_t>(info.st_blocks) * 512;
    if (info.st_size < (off_t{1} << 20)) copied.bytes = test::readFile(to);
    return copied;
}

TEST(FileCopy, CopiesWhatTheFileReportsKeepingHolesAndBoundingPseudoFiles) {
    test::TemporaryHome home;
    test::FileSizeCap cap(2 * kHole);
    // A sparse file: a few bytes at each end of a large hole.
    auto sparse = home.root() / "sparse";
    {
        files::Fd fd{::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        ASSERT_EQ(::pwrite(fd.fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd.fd, "tail", 4, kHole), 4);
    }
    auto sparseCopy = copied(sparse, home.root() / "sparse-copy");
    EXPECT_EQ(sparseCopy.error, 0);
    EXPECT_EQ(sparseCopy.size, kHole + 4);
    EXPECT_LT(sparseCopy.allocated, off_t{1} << 20) << "the hole was written out";
    {
        files::Fd fd{::open((home.root() / "sparse-copy").c_str(), O_RDONLY | O_CLOEXEC)};
        char head[4], middle[4], tail[4];
        ASSERT_EQ(::pread(fd.fd, head, 4, 0), 4);
        ASSERT_EQ(::pread(fd.fd, middle, 4, kHole / 2), 4);
        ASSERT_EQ(::pread(fd.fd, tail, 4, kHole), 4);
        EXPECT_EQ(std::string(head, 4), "head");
        EXPECT_EQ(std::string(middle, 4), std::string(4, '\0'));
        EXPECT_EQ(std::string(tail, 4), "tail");
    }

    // Pseudo-files report size 0: a small one is read whole, an endless one is refused (what it
    // wrote is the caller's to remove).
    auto status = copied("/proc/self/status", home.root() / "status");
    EXPECT_EQ(status.error, 0);
    EXPECT_NE(status.bytes.find("Name:"), std::string::npos);
    auto pagemap = copied("/proc/self/pagemap", home.root() / "pagemap");
    EXPECT_EQ(pagemap.error, EFBIG);

    // An empty file stays empty.
    test::writeFile(home.root() / "empty", "");
    auto empty = copied(home.root() / "empty", home.root() / "empty-copy");
    EXPECT_EQ(empty.error, 0);
    EXPECT_EQ(empty.size, 0);
}

}  // namespace
}  // namespace kivo
