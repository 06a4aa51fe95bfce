#include "Lib/NativeDownload.h"

#include "platform/core/PlatformError.h"
#include "platform/core/Thread.h"
#include "platform/core/Url.h"
#include "platform/core/Uuid.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/network/Http.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::bridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::CancellationError;
using platform::PlatformError;

namespace {

constexpr const char* kIncomplete = "The model server did not return a complete model.";

// The body is written into a folder of our own (0700) so that nobody else sharing the temporary
// folder can see, replace or link the file while it grows. Whatever is left is removed.
struct Staging {
    Staging() {
        std::string pattern = (platform::folders::temporary() / "kivo-download-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw PlatformError::posix(errno, "Cannot prepare the download");
        folder = pattern;
        file = folder / "body";
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            int error = errno;
            ::rmdir(folder.c_str());
            throw PlatformError::posix(error, "Cannot prepare the download");
        }
    }
    ~Staging() {
        if (fd >= 0) ::close(fd);
        ::unlink(file.c_str());
        ::rmdir(folder.c_str());
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    void close() {
        int result = ::close(fd);
        fd = -1;
        if (result != 0) throw PlatformError::posix(errno, "Cannot write the download");
    }

    fs::path folder, file;
    int fd = -1;
};

// A move across file systems copies the whole body: it must not hold up the main actor.
asio::io_context& filePool() {
    static auto* pool = new platform::ThreadPool(1);
    return pool->context();
}

Awaitable<void> moveOffMain(fs::path from, fs::path to) {
    auto done = platform::OneShot<void>::make();
    asio::post(filePool(), [done, from = std::move(from), to = std::move(to)] {
        try {
            platform::files::moveFile(from, to);
            done->resume();
        } catch (...) {
            done->fail(std::current_exception());
        }
    });
    // Not cut short by cancellation: the caller must learn where the file ended up.
    std::function<void()> ignoreCancel = [] {};
    co_await done->wait(std::move(ignoreCancel));
}

}  // namespace

NativeDownload::NativeDownload(Progress progress, std::optional<std::int64_t> expectedBytes)
    : progress_(std::move(progress)), expectedBytes_(expectedBytes) {}

Awaitable<fs::path> NativeDownload::run(platform::Url url) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (platform::isCancelled(state)) throw CancellationError{};

    Staging staging;
    platform::http::Progress report = [progress = progress_](std::int64_t written, std::int64_t expected) {
        if (expected < 1 || !progress) return;
        progress(std::min(static_cast<double>(written) / static_cast<double>(expected), 1.0));
    };
    // A redirect may lead only where a download may start.
    platform::http::RedirectPolicy follow = [](const platform::Url& next) { return permitsNativeURL(next); };
    std::optional<std::size_t> limit;
    if (expectedBytes_) limit = static_cast<std::size_t>(std::max<std::int64_t>(*expectedBytes_, 0));
    platform::http::Response response;
    try {
        response = co_await platform::http::download(std::move(url), staging.fd, std::move(report), std::move(follow),
                                                     {}, limit);
    } catch (const PlatformError& error) {
        // A body cut short, or longer than the file can be, is not the file.
        if (platform::http::isTruncatedBody(error) || platform::http::isOverLimit(error))
            throw NativeFailure("download_failed", kIncomplete);
        throw;
    }
    bool complete = response.status >= 200 && response.status <= 299 && response.received >= 1 &&
                    (response.expectedLength < 0 || response.received >= response.expectedLength);
    if (!complete) throw NativeFailure("download_failed", kIncomplete);
    if (expectedBytes_) {
        // Measured on the file itself: what was written, not what was counted on the way.
        struct stat info {};
        if (::fstat(staging.fd, &info) != 0) throw PlatformError::posix(errno, "Cannot write the download");
        if (info.st_size != *expectedBytes_) throw NativeFailure("download_failed", kIncomplete);
    }
    staging.close();

    if (platform::isCancelled(state)) throw CancellationError{};
    auto target = platform::folders::temporary() / platform::newUuidString();
    co_await moveOffMain(staging.file, target);
    if (platform::isCancelled(state)) {
        // The caller has been answered with the cancellation; the file is no one's.
        std::error_code ignored;
        fs::remove(target, ignored);
        throw CancellationError{};
    }
    co_return target;
}

}  // namespace kivo::bridge
