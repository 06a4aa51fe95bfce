#pragma once
// An error of the platform: a domain, a small code and a sentence for the user. It reaches the
// host as "native_error" with its description.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kivo::platform {

struct PlatformError : std::runtime_error {
    PlatformError(std::string domain, long code, std::string description)
        : std::runtime_error(std::move(description)), domain(std::move(domain)), code(code) {}

    // An error of the POSIX domain for `errnoValue`, worded as the system words it.
    static PlatformError posix(int errnoValue, const std::string& context = {});
    // An error of the file domain below, with its standard description.
    static PlatformError file(long code);
    // A failure to open or read the file at `path`: the file domain's "no such file" or "no
    // permission" where errno says so, with the POSIX error beneath; else the POSIX error.
    static PlatformError fileRead(int errnoValue, const std::filesystem::path& path);

    std::string domain;
    long code;
    // The error that caused this one, when there is one.
    std::shared_ptr<const PlatformError> underlying;
};

// Errors of files and of stored data, numbered as the host's platform numbers them so that the
// codes mean the same on every system.
namespace file_error {
inline constexpr const char* domain = "KivoFileError";
enum : long {
    noSuchFile = 4,
    readUnknown = 256,
    readNoPermission = 257,
    readInvalidFileName = 258,
    readCorruptFile = 259,
    readNoSuchFile = 260,
    readUnsupportedScheme = 262,
    writeNoPermission = 513,
    writeInvalidFileName = 514,
    userCancelled = 3072,
    executableLoad = 3587,
    // Stored data that does not decode, or a value that cannot be encoded.
    coderReadCorrupt = 4864,
    coderInvalidValue = 4866,
};
}  // namespace file_error

}  // namespace kivo::platform
