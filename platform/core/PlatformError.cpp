/*
 * Builds platform errors in three ways. posix uses strerror's wording for an errno, with an
 * optional context in front. file gives a file-domain code its sentence for the user. fileRead
 * sorts a read failure's errno into a file-domain code and keeps the POSIX error beneath it as the
 * cause.
 */
#include "platform/core/PlatformError.h"

#include <cerrno>
#include <cstring>

namespace kivo::platform {

PlatformError PlatformError::posix(int errnoValue, const std::string& context) {
    std::string description = std::strerror(errnoValue);
    // An empty context leaves only the system's wording; otherwise the result reads "context:
    // wording".
    if (!context.empty()) description = context + ": " + description;
    return PlatformError("POSIX", errnoValue, std::move(description));
}

PlatformError PlatformError::fileRead(int errnoValue, const std::filesystem::path& path) {
    // Built first so that an errno of neither group can be returned as this plain POSIX error.
    auto cause = std::make_shared<PlatformError>(posix(errnoValue, "Cannot read " + path.string()));
    long code = 0;
    // For example, ENOTDIR gives readNoSuchFile (260) with the POSIX error as its underlying
    // cause. An errno such as EIO falls through and returns the POSIX error alone.
    if (errnoValue == ENOENT || errnoValue == ENOTDIR) code = file_error::readNoSuchFile;
    else if (errnoValue == EACCES || errnoValue == EPERM) code = file_error::readNoPermission;
    else return *cause;
    auto result = file(code);
    result.underlying = std::move(cause);
    return result;
}

PlatformError PlatformError::file(long code) {
    // Any code the switch does not list keeps this general sentence, but the result still carries
    // that code.
    const char* description = "The operation couldn't be completed.";
    switch (code) {
    case file_error::noSuchFile: description = "The file doesn't exist."; break;
    case file_error::readUnknown: description = "The file couldn't be opened."; break;
    case file_error::readNoPermission: description = "You don't have permission to open the file."; break;
    case file_error::readInvalidFileName: description = "The file name is invalid."; break;
    case file_error::readCorruptFile: description = "The file isn't in the correct format."; break;
    case file_error::readNoSuchFile: description = "The file couldn't be opened because there is no such file."; break;
    case file_error::readUnsupportedScheme: description = "The file can't be opened: only files can be read here."; break;
    case file_error::writeNoPermission: description = "You don't have permission to save the file."; break;
    case file_error::writeInvalidFileName: description = "The file name is invalid."; break;
    case file_error::userCancelled: description = "The operation was cancelled."; break;
    case file_error::executableLoad: description = "The application couldn't be launched."; break;
    case file_error::coderReadCorrupt: description = "The data couldn't be read because it isn't in the correct format."; break;
    case file_error::coderInvalidValue: description = "The data couldn't be written because a value is invalid."; break;
    }
    return PlatformError(file_error::domain, code, description);
}

}  // namespace kivo::platform
