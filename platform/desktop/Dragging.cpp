#include "platform/desktop/Dragging.h"

#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/Thread.h"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivo::platform {

void DragPasteboardItem::setString(std::string text, std::string type) {
    // A type holds one string: setting it again replaces the first.
    for (auto& [existing, value] : strings)
        if (existing == type) {
            value = std::move(text);
            return;
        }
    strings.emplace_back(std::move(type), std::move(text));
}

const std::string* DragPasteboardItem::string(std::string_view type) const {
    for (const auto& [existing, value] : strings)
        if (existing == type) return &value;
    return nullptr;
}

namespace {

// Whether the process `target` sees, under `path`, another folder than `folder`: false where that
// cannot be told (the process is out of sight, gone, or another user's; no openat2).
bool seenElsewhere(pid_t target, const std::filesystem::path& path, int folder) {
    auto root = "/proc/" + std::to_string(target) + "/root";
    int top = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return false;
    // Within the target's root: its absolute links lead where they lead for it.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    int theirs = int(::syscall(SYS_openat2, top, path.c_str(), &how, sizeof how));
    ::close(top);
    if (theirs < 0) return false;
    struct stat there {}, here {};
    bool differs = ::fstat(theirs, &there) == 0 && ::fstat(folder, &here) == 0 &&
                   (there.st_dev != here.st_dev || there.st_ino != here.st_ino);
    ::close(theirs);
    return differs;
}

}  // namespace

DropFolder::~DropFolder() {
    if (fd_ >= 0) ::close(fd_);
}

int DropFolder::open(const std::function<void(int)>& prepare) {
    std::lock_guard lock(mutex_);
    if (!opened_) {
        opened_ = true;
        // The path as the target means it, links included; from here on only the descriptor.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno;
        } else if (target_ && *target_ != ::getpid() && seenElsewhere(*target_, path_, fd_)) {
            ::close(std::exchange(fd_, -1));
            error_ = EXDEV;
        } else if (prepare) {
            prepare(fd_);
        }
    }
    if (error_ == EXDEV) throw PlatformError::posix(EXDEV, "The drop target's folder is not the one the host sees");
    if (fd_ < 0) throw PlatformError::posix(error_, "Cannot open the destination folder");
    return fd_;
}

void ModelDragSessions::beginDraggingSession(std::int64_t window, std::vector<DraggingItem> items,
                                             const MouseEvent& event, DraggingSource& source) {
    MainActor::assertOnMain();
    sessions_.push_back(Session{window, event, std::move(items), &source, false});
}

namespace {

// Where a session ends: the pointer as the window server has it, else where the drag began.
Point endPoint(const ModelDragSessions::Session& session) {
    if (auto& windows = Platform::current().windowServer) return windows->mouseLocation();
    return {session.event.x, session.event.y};
}

}  // namespace

void ModelDragSessions::drop(std::size_t index, DragOperation operation, const std::filesystem::path& destination,
                             WriteReport report) {
    MainActor::assertOnMain();
    // A session ends once: a second end would tell the source twice.
    if (index >= sessions_.size() || sessions_[index].ended) return;
    sessions_[index].ended = true;
    // Copied: a delegate or the source may begin another session, which moves the list.
    auto items = sessions_[index].items;
    auto* source = sessions_[index].source;
    auto point = endPoint(sessions_[index]);

    auto tell = [report](std::size_t item, std::optional<PlatformError> error) {
        if (report) MainActor::post([report, item, error = std::move(error)] { report(item, error); });
    };
    if (operation != DragOperation::none) {
        auto folder = std::make_shared<DropFolder>(destination);
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto* provider = std::get_if<FilePromiseProvider>(&items[i].writer);
            if (!provider) continue;
            auto delegate = provider->delegate.lock();
            if (!delegate) {
                tell(i, PlatformError::file(file_error::noSuchFile));
                continue;
            }
            // Asked as a drop target asks, before the write; the write appends it itself.
            (void)delegate->fileName(provider->fileType);
            // The posted write keeps its delegate alive, whoever else lets it go.
            try {
                boost::asio::post(delegate->operationQueue(), [delegate, folder, tell, i] {
                    delegate->writePromise(
                        folder, [tell, i](std::optional<PlatformError> error) { tell(i, std::move(error)); });
                });
            } catch (const ThreadError& error) {
                tell(i, error);
            }
        }
    }
    source->sessionEnded(point, operation);
}

void ModelDragSessions::cancel(std::size_t index) { drop(index, DragOperation::none, {}, nullptr); }

std::shared_ptr<DragSessions> makeModelDragSessions() { return std::make_shared<ModelDragSessions>(); }

}  // namespace kivo::platform
