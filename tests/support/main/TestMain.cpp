// The test programs' main: each runs on the platform the library runs on, as the library would
// put it in force on its first call; a test changes it with ScopedPlatform or TemporaryHome.
//
// No test, and no program a test runs, reads the standard input (ffmpeg without -nostdin takes
// it for keys, a shell may hold text there): it is a pipe holding text that must all still be
// there once the tests have run.

#include "TauriNativeBridge/DesktopPlatform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const std::string kUnread = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "q\n";
    return text;
}();

bool putUnreadInput() {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    bool written = ::write(ends[1], kUnread.data(), kUnread.size()) == static_cast<ssize_t>(kUnread.size());
    ::close(ends[1]);
    bool placed = ::dup2(ends[0], STDIN_FILENO) == STDIN_FILENO;
    ::close(ends[0]);
    return written && placed;
}

bool inputUnread() {
    int left = -1;
    if (::ioctl(STDIN_FILENO, FIONREAD, &left) == 0 && left == static_cast<int>(kUnread.size())) return true;
    std::fprintf(stderr, "A test or a program it ran read the standard input: %d of its %zu bytes are left.\n", left,
                 kUnread.size());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!putUnreadInput()) {
        std::perror("Cannot put text on the standard input");
        return 1;
    }
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (!inputUnread()) return 1;
    return result;
}
