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

    // The download of one write: the file is in `destination` once it returns, as `name` or,
    // when that is taken, as the first free numberedName(name, 2, 3, ...); nothing is replaced.
    // Throws the transfer's error, the link's, or file_error::readUnknown for an answer that is
    // not 2xx; ENOSPC before the file system that holds `destination` would keep less than its
    // freeSpaceReserve() free, counting every download of the process as it writes; EEXIST when
    // every name up to kMaxNameNumber is taken. Then, when cancelled, and when the process ends
    // meanwhile, nothing of it is left in `destination` (see PartialFiles). The first download of
    // a drop, when it opens the folder, removes the hidden files that killed writers left there.
    platform::Awaitable<void> download(std::shared_ptr<platform::DropFolder> destination) const;

    // The free space that downloads leave on a file system of `fileSystemBytes`: a sixteenth of
    // it, at most 256 MiB, so that a small stick still takes small files; unless set (tests).
    static constexpr std::uint64_t kFreeSpaceReserve = std::uint64_t{256} << 20;
    static constexpr std::uint64_t kReserveShare = 16;
    static std::uint64_t freeSpaceReserve(std::uint64_t fileSystemBytes);
    // A reserve of `bytes` on every file system; none: the scaled one again.
    static void setFreeSpaceReserve(std::optional<std::uint64_t> bytes);

    // Where a body grows until it is complete: an unnamed file of the destination's file system,
    // linked into place by its descriptor, or by its name under /proc/self/fd where the kernel
    // refuses that (before Linux 6.10, without CAP_DAC_READ_SEARCH); where the file system has no
    // unnamed files (FUSE, ntfs-3g), a hidden ".kivo-" file, locked (flock) while it is written
    // and removed at a normal exit of the process or the library's unload; one left by a killed
    // process goes with the next drop into its folder, unless its lock cannot be taken. Where the
    // file system offers neither a rename that never replaces nor hard links (FAT through FUSE),
    // the file takes its name by creating it empty, exclusively, and renaming itself over that
    // placeholder. Tests choose the later ways.
    enum class PartialFiles { unnamed, unnamedLinkedThroughProc, hidden };
    static void setPartialFiles(PartialFiles partialFiles);
    // Tests: called on the download's thread, with the folder and the name, while a file takes a
    // name through a placeholder (the record of hidden files held): before the placeholder is
    // made, and once it is made and closed. None: nothing.
    enum class PlaceholderStep { before, made };
    using PlaceholderStepHook = std::function<void(PlaceholderStep step, int folder, const std::string& name)>;
    static void setPlaceholderSteps(PlaceholderStepHook hook);

    // `name` with " (number)" before its extension (after its last dot, unless that dot begins
    // or ends it): "photo.jpg" gives "photo (2).jpg", "Attachment" "Attachment (2)". Cut on a
    // character to fit kMaxNameBytes.
    static std::string numberedName(std::string_view name, unsigned number);
    static constexpr unsigned kMaxNameNumber = 10000;
    static constexpr std::size_t kMaxNameBytes = 255;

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
