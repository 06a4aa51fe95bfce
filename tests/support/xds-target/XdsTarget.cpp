// A direct-save drop target in a process of its own, for the drag tests: the tests' XDS target,
// optionally in a mount namespace of its own where another folder is bound over the one it names,
// as a sandbox with folders of its own sees the files. It prints "ready" once its window takes
// drops, then the source's answer to its drop ("S", "E", "F"; "none" without one), one per line.
//
//     kivo_xds_target DISPLAY X FOLDER [BOUND-OVER-FOLDER]

#include "tests/support/XdndTarget.h"

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fputs("usage: kivo_xds_target DISPLAY X FOLDER [BOUND-OVER-FOLDER]\n", stderr);
        return 2;
    }
    if (argc == 5) {
        // Before any thread: a mount namespace is a whole process's.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(argv[4], argv[3], nullptr, MS_BIND, nullptr) != 0) {
            std::perror("kivo_xds_target: a folder of its own");
            return 1;
        }
    }
    try {
        kivo::test::XdndTarget target(
            argv[1], {.x = std::int16_t(std::stoi(argv[2])), .width = 400, .height = 400, .folder = argv[3]});
        std::puts("ready");
        std::fflush(stdout);
        auto drop = target.waitForDrop(std::chrono::seconds(120));
        std::puts(drop && drop->answer ? drop->answer->c_str() : "none");
        std::fflush(stdout);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kivo_xds_target: %s\n", error.what());
        return 1;
    }
    return 0;
}
