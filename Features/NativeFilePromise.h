#pragma once
// One promised file of a drag-out: named at the drag's start, downloaded when a drop target asks
// for it, with the user's token only where the backend's own paths are asked for.

#include "platform/core/Task.h"
#include "platform/core/Url.h"
#include "platform/desktop/Dragging.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::features {

class NativeFilePromise : public platform::FilePromiseDelegate,
                          public std::enable_shared_from_this<NativeFilePromise> {
public:
    NativeFilePromise(std::string id, platform::Url url, std::string name, std::string mime, std::string backend,
                      std::optional<std::string> token);

    // A UUID's text.
    const std::string id;
    const platform::Url url;
    const std::string name;
    const std::string mime;
    // The backend base of the drag; may be empty.
    const std::string backend;
    const std::optional<std::string> token;

    // The operation queue of every promise: at most two writes at a time.
    static boost::asio::any_io_executor queue();

    boost::asio::any_io_executor operationQueue() override;
    std::string fileName(std::string_view fileType) override;
    // Starts the download as a task of its own and returns; the task tells `completion` exactly
    // once and then takes the promise out of the drag's table on the main actor.
    void writePromise(std::shared_ptr<platform::DropFolder> destination,
                      platform::PromiseCompletionHandler completion) override;

    // The download of one write: the file is in `destination` once it returns, landed as
    // platform::files::LandingFile lands it (under `name` or the first free numbered name; nothing
    // is replaced). Throws the transfer's error, the landing's, or file_error::readUnknown for an
    // answer that is not 2xx; ENOSPC before the file system that holds `destination` would keep
    // less than its platform::files::freeSpaceReserve() free, counted with every download of the
    // process as it writes (platform::files::SpaceShare). Then, when cancelled, and when the
    // process ends meanwhile, nothing of it is left in `destination`. The first download of a
    // drop, when it opens the folder, removes the hidden files that killed writers left there.
    platform::Awaitable<void> download(std::shared_ptr<platform::DropFolder> destination) const;

    // Whether a request for `url` carries the token: `backend` parses, has the origin of `url`,
    // `url`'s path begins with "/api/kivo3/" and there is a token.
    static bool sendsToken(const platform::Url& url, std::string_view backend, const std::optional<std::string>& token);
};

// The completion handler of one write, called at most once whoever calls first.
class PromiseCompletion {
public:
    explicit PromiseCompletion(platform::PromiseCompletionHandler callback) : callback_(std::move(callback)) {}
    // Any thread.
    void finish(std::optional<platform::PlatformError> error);

private:
    std::mutex lock_;
    platform::PromiseCompletionHandler callback_;
};

// Redirect decisions of promised-file downloads.
namespace NativeAssetRedirects {
// Whether a redirect to `next` is followed.
bool follows(const platform::Url& next);
// Whether a hop to `hop` keeps the "Authorization" of a request that began at `original`: only
// on the original's origin, every hop being judged against the original.
bool keepsAuthorization(const platform::Url& original, const platform::Url& hop);
}  // namespace NativeAssetRedirects

}  // namespace kivo::features
