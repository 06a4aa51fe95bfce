// The drag sessions of an X display: one XDND session of the library's own per drag, each on a
// thread of its own, which goes on after the drag's end while its drop's files are written.

#include "platform/desktop/Dragging.h"

#include "platform/core/MainActor.h"
#include "platform/core/Thread.h"
#include "platform/core/Platform.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"
#include "platform/desktop/X11DraggingSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

using x11drag::Offer;
using x11drag::SelectionRequest;
using x11drag::Session;

class X11DragSessions final : public DragSessions {
public:
    explicit X11DragSessions(X11DragOptions options) : options_(std::move(options)) {}
    ~X11DragSessions() override {
        // Joined without the lock: a session may be handing a request on meanwhile.
        std::list<Running> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(running_);
        }
        for (auto& each : running) each.session->stop();
        for (auto& each : running) each.thread.join();
    }

    void beginDraggingSession(std::int64_t, std::vector<DraggingItem> items, const MouseEvent&,
                              DraggingSource& source) override {
        MainActor::assertOnMain();
        auto session = Session::make(options_, Offer::gather(items), source);
        session->forwardTo([this](const Session* from, const SelectionRequest& request, std::uint32_t clientBits) {
            std::lock_guard lock(mutex_);
            for (auto& running : running_)
                if (running.session.get() != from && running.session->takeForwarded(request, clientBits)) return true;
            return false;
        });
        std::lock_guard lock(mutex_);
        // Threads of sessions that have ended are joined here. One session follows the pointer at
        // a time; those dropped before it may still be answering their targets and writing.
        for (auto it = running_.begin(); it != running_.end();) {
            if (*it->done) {
                it->thread.join();
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        running_.push_back({session, startThread([session, done] {
                                session->run();
                                *done = true;
                            }),
                            done});
    }

private:
    struct Running {
        std::shared_ptr<Session> session;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    const X11DragOptions options_;
    std::mutex mutex_;
    std::list<Running> running_;
};

}  // namespace

std::shared_ptr<DragSessions> makeX11DragSessions(X11DragOptions options) {
    return std::make_shared<X11DragSessions>(std::move(options));
}

fs::path dropsFolder() {
    auto& bundle = Platform::current().bundle;
    auto identifier = bundle ? bundle->identifier() : std::nullopt;
    if (!identifier || !folders::isFolderName(*identifier)) identifier = "KivoNativeBridge";
    return folders::cacheHome() / *identifier / "drops";
}

namespace {

// The name of a folder a drop made: twelve lower-case letters and digits.
bool isDropFolderName(std::string_view name) {
    return name.size() == 12 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

}  // namespace

void removeOldDropFolders(const fs::path& drops, std::chrono::seconds age) {
    // The folders on the way are the library's own: a link there is refused, never followed.
    files::Fd bundle, folder;
    if (folders::openFolder(drops.parent_path(), false, bundle) != 0) return;
    if (folders::openIn(bundle.fd, drops.filename().c_str(), O_RDONLY | O_DIRECTORY, folder) != 0) return;
    struct stat info{};
    if (::fstat(folder.fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
    auto now = std::int64_t(::time(nullptr));
    for (const auto& name : folders::namesIn(folder.fd)) {
        if (!isDropFolderName(name)) continue;
        files::Fd drop;
        if (folders::openIn(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY, drop) != 0) continue;
        if (::fstat(drop.fd, &info) != 0 || info.st_uid != ::geteuid() || now - info.st_mtim.tv_sec <= age.count())
            continue;
        // Only the files a drop wrote there; a folder inside is no drop's, and keeps its own.
        for (const auto& file : folders::namesIn(drop.fd))
            if (::fstatat(drop.fd, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
                ::unlinkat(drop.fd, file.c_str(), 0);
        ::unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR);
    }
    // Drops no longer leave folders here: once the last is gone, so is the folder that held them.
    ::unlinkat(bundle.fd, drops.filename().c_str(), AT_REMOVEDIR);
}

}  // namespace kivo::platform
