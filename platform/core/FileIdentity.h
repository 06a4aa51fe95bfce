#pragma once
// What tells one version of a file from another without reading it: a file replaced, rewritten
// or only touched has another identity. Checks whose answer depends on a file's bytes alone are
// kept per identity.

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::platform {

struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0, modifiedNanoseconds = 0;
    std::int64_t changed = 0, changedNanoseconds = 0;

    auto operator<=>(const FileIdentity&) const = default;

    // Its numbers on one line, as a program reports what it read.
    std::string line() const {
        std::string text;
        for (auto number : {std::int64_t(device), std::int64_t(inode), size, modified, modifiedNanoseconds, changed,
                            changedNanoseconds}) {
            if (!text.empty()) text += ' ';
            text += std::to_string(number);
        }
        text += '\n';
        return text;
    }

    static FileIdentity of(const struct stat& info) {
        return {std::uint64_t(info.st_dev),     std::uint64_t(info.st_ino),     std::int64_t(info.st_size),
                std::int64_t(info.st_mtim.tv_sec), std::int64_t(info.st_mtim.tv_nsec),
                std::int64_t(info.st_ctim.tv_sec), std::int64_t(info.st_ctim.tv_nsec)};
    }
};

}  // namespace kivo::platform
