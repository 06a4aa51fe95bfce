#pragma once
// Copying a file someone handed over into the shared staging folder: the one routine behind the
// Services entry, the share program and the capture intent's attachments. Blocking; callers on
// the main actor run it in the background.

#include "platform/files/FileMove.h"

#include <filesystem>
#include <string>

namespace kivo::lib {

// `source`, which must be an absolute path, opened for reading as the regular file it names. A
// link stands for the file it names; the file itself is opened without following links and
// checked on the opened descriptor, so a FIFO, a device or a folder is refused without being
// read. Throws PlatformError: a relative path or one holding NUL is an invalid file name, anything
// but a regular file the unsupported-scheme error, else the file system's error.
platform::files::Fd openStagingSource(const std::filesystem::path& source);

// How many bytes a copy of the regular file open on `source` takes: the size the file reports as
// its copy begins. What it gains later is not copied, so a file that keeps growing cannot keep a
// copy going; 0 stands for a file that reports no size. Throws PlatformError.
off_t stagingCopySize(int source, const std::filesystem::path& shown);

// Copies the regular file open on `source` into the new file `name` of the staging folder held
// open as `folder`, never replacing anything there: as many bytes as the file reports
// (stagingCopySize), holes kept, and a file that reports no size only up to
// platform::files::unsizedFileLimit. `shown` names the source in errors. Throws PlatformError; on
// failure `name` does not remain.
void copyToStaging(int source, int folder, const std::string& name, const std::filesystem::path& shown);

// Tests: `gate` runs on the copying thread as every copy into the staging folder begins, once the
// size to copy is known (stagingCopySize), so that a test can hold one there; null removes it.
void setStagingCopyGateForTesting(void (*gate)());

}  // namespace kivo::lib
