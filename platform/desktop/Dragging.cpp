#include "platform/desktop/Dragging.h"

#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"

#include <boost/asio/post.hpp>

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
            boost::asio::post(delegate->operationQueue(), [delegate, destination, tell, i] {
                delegate->writePromise(destination,
                                       [tell, i](std::optional<PlatformError> error) { tell(i, std::move(error)); });
            });
        }
    }
    source->sessionEnded(point, operation);
}

void ModelDragSessions::cancel(std::size_t index) { drop(index, DragOperation::none, {}, nullptr); }

std::shared_ptr<DragSessions> makeModelDragSessions() { return std::make_shared<ModelDragSessions>(); }

}  // namespace kivo::platform
