#pragma once
// A FAT file system served through FUSE by fusefat, as desktops mount many USB sticks: an image
// made by mkfs.fat in a folder of the test's, mounted beside it. It has no unnamed files, no hard
// links and no rename that refuses to replace. Unmounted, its server ended and the image removed
// when it goes, also when its test failed. Needs mkfs.fat, fusefat and /dev/fuse with the right
// to mount (root in CI): without them it throws std::runtime_error, so its test fails rather than
// skip. Header-only, so that a benchmark can use it without the test support library.

#include "tests/support/VirtualDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class FuseFat {
public:
    // An image of `bytes` as `work`/fat.img, mounted on `work`/stick (both made here).
    FuseFat(const std::filesystem::path& work, std::uint64_t bytes)
        : image_(work / "fat.img"), folder_(work / "stick") {
        std::filesystem::create_directories(folder_);
        int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot make " + image_.string() + ": " + std::strerror(errno));
        }
        ::close(fd);
        if (run({"mkfs.fat", image_.string()}) != 0) {
            cleanUp();
            throw std::runtime_error("mkfs.fat failed: is dosfstools installed?");
        }
        // In the foreground, so that its end can be awaited.
        server_ = start({"fusefat", "-f", "-o", "rw+", image_.string(), folder_.string()});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!mounted()) {
            int status = 0;
            bool ended = server_ < 0 || ::waitpid(server_, &status, WNOHANG) == server_;
            if (ended || std::chrono::steady_clock::now() > deadline) {
                if (ended) server_ = -1;
                cleanUp();
                throw std::runtime_error("fusefat did not mount " + folder_.string() +
                                         ": are fusefat and /dev/fuse there, and may this user mount?");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FuseFat() { cleanUp(); }
    FuseFat(const FuseFat&) = delete;
    FuseFat& operator=(const FuseFat&) = delete;

    // The mounted file system's top folder.
    const std::filesystem::path& folder() const { return folder_; }

private:
    static constexpr long kFuseMagic = 0x65735546;

    bool mounted() const {
        struct statfs status {};
        return ::statfs(folder_.c_str(), &status) == 0 && status.f_type == kFuseMagic;
    }

    // sbin, where mkfs.fat lives, is outside many users' PATH.
    static pid_t start(std::vector<std::string> arguments) {
        for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
            if (::access((folder + arguments[0]).c_str(), X_OK) == 0) {
                arguments[0] = folder + arguments[0];
                break;
            }
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        try {
            return display_detail::spawn(std::move(arguments), environment);
        } catch (const std::runtime_error&) {
            return -1;
        }
    }

    static int run(std::vector<std::string> arguments) {
        pid_t pid = start(std::move(arguments));
        if (pid < 0) return -1;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void cleanUp() {
        if (server_ > 0) {
            // Lazily: a file a failed test left open must not keep the mount.
            if (mounted()) run({"fusermount", "-u", "-z", folder_.string()});
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (::waitpid(server_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(server_, SIGKILL);
                    ::waitpid(server_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            server_ = -1;
        }
        std::error_code ignored;
        if (!mounted()) std::filesystem::remove(folder_, ignored);
        std::filesystem::remove(image_, ignored);
    }

    std::filesystem::path image_;
    std::filesystem::path folder_;
    pid_t server_ = -1;
};

}  // namespace kivo::test
