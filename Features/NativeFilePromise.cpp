#include "Features/NativeFilePromise.h"

#include "Features/NativeDrag.h"
#include "Lib/NativeFailure.h"
#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/network/Http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kivo::features {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::PlatformError;
using platform::Url;
namespace file_error = platform::file_error;

namespace {

constexpr std::string_view kTokenPrefix = "/api/kivo3/";

std::atomic<std::uint64_t> reserve{NativeFilePromise::kFreeSpaceReserve};

PlatformError noSpace() { return PlatformError::posix(ENOSPC, "Not enough free space for the file"); }

// The body grows in a hidden file of its own beside its final place, so that the move is a
// rename within one file system; it is removed unless it was moved into place.
class PartialFile {
public:
    explicit PartialFile(int folder) : folder_(folder) {
        static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::array<unsigned char, 12> random{};
            if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
                throw PlatformError::posix(errno, "Cannot prepare the file");
            std::string candidate = ".kivo-";
            for (unsigned char byte : random) candidate += letters[byte % letters.size()];
            // The mode any program's save gives a new file: what the umask (or the folder's
            // default ACL) leaves of 0666, so that a file dropped into a shared folder is shared.
            int fd = ::openat(folder_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = platform::files::Fd(fd);
                name_ = std::move(candidate);
                return;
            }
            if (errno != EEXIST) throw PlatformError::posix(errno, "Cannot prepare the file");
        }
        throw PlatformError::posix(EEXIST, "Cannot prepare the file");
    }
    ~PartialFile() {
        if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    int fd() const { return fd_.fd; }

    // Closes the file and gives it `name`, which must be free.
    void moveTo(const std::string& name) {
        int closed = ::close(std::exchange(fd_.fd, -1));
        if (closed != 0) throw PlatformError::posix(errno, "Cannot write the file");
        if (int error = platform::files::renameNoReplace(folder_, name_.c_str(), folder_, name.c_str()); error != 0)
            throw PlatformError::posix(error, "Cannot move the file into place");
        name_.clear();
    }

private:
    int folder_;
    platform::files::Fd fd_;
    std::string name_;
};

// What a write reports for the way its download ended.
std::optional<PlatformError> outcome(std::exception_ptr failure) {
    if (!failure) return std::nullopt;
    if (platform::isCancellation(failure)) return PlatformError::file(file_error::userCancelled);
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& error) {
        return error;
    } catch (...) {
        return PlatformError::file(file_error::readUnknown);
    }
}

}  // namespace

NativeFilePromise::NativeFilePromise(std::string id, platform::Url url, std::string name, std::string mime,
                                     std::string backend, std::optional<std::string> token)
    : id(std::move(id)),
      url(std::move(url)),
      name(std::move(name)),
      mime(std::move(mime)),
      backend(std::move(backend)),
      token(std::move(token)) {}

boost::asio::any_io_executor NativeFilePromise::queue() {
    // Never destroyed: a write may still be queued while static destructors run.
    static auto* pool = new asio::thread_pool(2);
    return pool->get_executor();
}

boost::asio::any_io_executor NativeFilePromise::operationQueue() { return queue(); }

std::string NativeFilePromise::fileName(std::string_view) { return name; }

void NativeFilePromise::writePromise(fs::path destination, platform::PromiseCompletionHandler completion) {
    auto finish = std::make_shared<PromiseCompletion>(std::move(completion));
    // The task keeps its promise alive after the drag's table has let it go.
    asio::co_spawn(platform::backgroundSequence(), download(std::move(destination)),
                   [self = shared_from_this(), finish](std::exception_ptr failure) {
                       // Removed before the write is reported, so whoever hears of the write
                       // on the main actor finds the promise already gone.
                       platform::MainActor::post([id = self->id] { NativeDrag::shared().removePromise(id); });
                       finish->finish(outcome(failure));
                   });
}

platform::Awaitable<void> NativeFilePromise::download(fs::path destination) const {
    // A name that stays inside the folder it is created in.
    if (!platform::folders::isFolderName(name)) throw PlatformError::file(file_error::writeInvalidFileName);
    // O_PATH would not do: files are created relative to this descriptor.
    platform::files::Fd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) throw PlatformError::posix(errno, "Cannot open the destination folder");
    PartialFile partial(folder.fd);
    // An endless or huge body stops before the file system runs short for everyone else.
    struct statvfs space{};
    if (::fstatvfs(partial.fd(), &space) != 0) throw PlatformError::posix(errno, "Cannot write the file");
    std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
    std::uint64_t keep = freeSpaceReserve();
    if (available <= keep) throw noSpace();
    std::size_t limit = std::size_t(std::min<std::uint64_t>(available - keep, SIZE_MAX));

    platform::http::HopHeaders headers;
    if (sendsToken(url, backend, token)) {
        // Once a hop has left the original's origin, no later hop wins the token back.
        headers = [original = url, line = "Authorization: Bearer " + *token,
                   kept = true](const Url& hop) mutable -> std::vector<std::string> {
            kept = kept && NativeAssetRedirects::keepsAuthorization(original, hop);
            if (!kept) return {};
            return {line};
        };
    }
    platform::http::RedirectPolicy follow = [](const Url& next) { return NativeAssetRedirects::follows(next); };
    Url first = url;
    platform::http::Response response;
    try {
        response = co_await platform::http::download(std::move(first), partial.fd(), platform::http::Progress{},
                                                     std::move(follow), std::move(headers), limit);
    } catch (const PlatformError& error) {
        if (platform::http::isOverLimit(error)) throw noSpace();
        // A redirect that is not followed ends the write as its own answer would: not a file.
        bool refusedHop = error.domain == platform::http::kErrorDomain &&
                          (error.code == CURLE_UNSUPPORTED_PROTOCOL || error.code == CURLE_URL_MALFORMAT);
        if (refusedHop) throw PlatformError::file(file_error::readUnknown);
        throw;
    }
    if (response.status < 200 || response.status > 299) throw PlatformError::file(file_error::readUnknown);
    partial.moveTo(name);
}

std::uint64_t NativeFilePromise::freeSpaceReserve() { return reserve.load(); }

void NativeFilePromise::setFreeSpaceReserve(std::uint64_t bytes) { reserve.store(bytes); }

bool NativeFilePromise::sendsToken(const platform::Url& url, std::string_view backend,
                                   const std::optional<std::string>& token) {
    if (!token) return false;
    auto base = Url::parse(backend);
    return base && platform::sameOrigin(*base, url) && url.path().starts_with(kTokenPrefix);
}

void PromiseCompletion::finish(std::optional<platform::PlatformError> error) {
    platform::PromiseCompletionHandler callback;
    {
        std::lock_guard lock(lock_);
        callback = std::exchange(callback_, nullptr);
    }
    // Outside the lock: the handler may take its time or call back in.
    if (callback) callback(std::move(error));
}

namespace NativeAssetRedirects {

bool follows(const platform::Url& next) { return bridge::permitsNativeURL(next); }

bool keepsAuthorization(const platform::Url& original, const platform::Url& hop) {
    return platform::sameOrigin(original, hop);
}

}  // namespace NativeAssetRedirects

}  // namespace kivo::features
