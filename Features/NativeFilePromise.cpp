#include "Features/NativeFilePromise.h"

#include "Features/NativeDrag.h"
#include "Lib/NativeFailure.h"
#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Thread.h"
#include "platform/files/Folders.h"
#include "platform/files/Landing.h"
#include "platform/network/Http.h"

#include <boost/asio/co_spawn.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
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

PlatformError noSpace() { return PlatformError::posix(ENOSPC, "Not enough free space for the file"); }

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
    static auto* pool = new platform::ThreadPool(2);
    return pool->executor();
}

boost::asio::any_io_executor NativeFilePromise::operationQueue() { return queue(); }

std::string NativeFilePromise::fileName(std::string_view) { return name; }

void NativeFilePromise::writePromise(std::shared_ptr<platform::DropFolder> destination,
                                     platform::PromiseCompletionHandler completion) {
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

platform::Awaitable<void> NativeFilePromise::download(std::shared_ptr<platform::DropFolder> destination) const {
    // A name that stays inside the folder it is created in.
    if (!platform::folders::isFolderName(name)) throw PlatformError::file(file_error::writeInvalidFileName);
    int folder = destination->open(platform::files::removeAbandonedPartialFiles);
    platform::files::LandingFile partial(folder);
    // An endless or huge body stops before the file system runs short for everyone else, counted
    // with every other download of the process.
    platform::files::SpaceShare room(partial.fd());
    auto most = room.begin();
    if (!most) throw noSpace();
    std::size_t limit = std::size_t(std::min<std::uint64_t>(*most, SIZE_MAX));
    platform::http::Admit admit = [&room](std::size_t bytes, std::optional<std::uint64_t> announced) {
        return room.admit(bytes, announced);
    };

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
                                                     std::move(follow), std::move(headers), limit,
                                                     std::move(admit));
    } catch (const PlatformError& error) {
        if (platform::http::isOverLimit(error)) throw noSpace();
        // A redirect that is not followed ends the write as its own answer would: not a file.
        bool refusedHop = error.domain == platform::http::kErrorDomain &&
                          (error.code == CURLE_UNSUPPORTED_PROTOCOL || error.code == CURLE_URL_MALFORMAT);
        if (refusedHop) throw PlatformError::file(file_error::readUnknown);
        throw;
    }
    if (response.status < 200 || response.status > 299) throw PlatformError::file(file_error::readUnknown);
    partial.land(name);
}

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
