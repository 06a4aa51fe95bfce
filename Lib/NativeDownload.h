#pragma once
// Downloads the body of one URL into a new file of the temporary folder, with progress and
// cancellation through the calling task.

#include "Lib/NativeFailure.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace kivo::bridge {

class NativeDownload {
public:
    // Receives the fraction received, at most 1.0, off the main actor, once per chunk; never
    // called when the server announces no length.
    using Progress = std::function<void(double)>;

    // With `expectedBytes`, the body must be exactly that long: one byte more ends the transfer at
    // once (nothing beyond the size is written), and a body of another size fails as incomplete.
    explicit NativeDownload(Progress progress, std::optional<std::int64_t> expectedBytes = std::nullopt);

    // One download per object. Yields a file named by a fresh UUID in the temporary folder,
    // readable by the user only, which the caller must move or delete. Fails with
    // "download_failed" unless the server answers 2xx with a non-empty, complete body (of the
    // expected size, when one is given); passes
    // transport and file errors on; ends with cancellation when the calling task is cancelled,
    // and then leaves no file behind. Follows up to 10 redirects (301, 302, 303, 307, 308), each
    // to a URL that permitsNativeURL allows; a redirect elsewhere, or an 11th, fails as a
    // transport error (PlatformError of domain "curl": CURLE_UNSUPPORTED_PROTOCOL for a refused
    // or CURLE_URL_MALFORMAT for an unreadable address, CURLE_TOO_MANY_REDIRECTS) and is never
    // requested. Only the last answer's body is kept and reported as progress.
    Awaitable<std::filesystem::path> run(platform::Url url);

private:
    Progress progress_;
    std::optional<std::int64_t> expectedBytes_;
};

}  // namespace kivo::bridge
