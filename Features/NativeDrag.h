#pragma once
// Drag-out of captures from the page: remembers the application's latest left-mouse event so
// that a drag can start from the pointer drag in progress, begins the session with one text item
// per capture and one promised file per attachment, and keeps the promises still wanted.

#include "platform/core/Json.h"
#include "platform/desktop/Dragging.h"
#include "platform/desktop/EventMonitor.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::features {

class NativeFilePromise;

class NativeDrag : public platform::DraggingSource {
public:
    // The one handler of the process, made on first use. Main actor.
    static NativeDrag& shared();
    // Replaces the process-wide handler (tests); the one replaced is kept alive. Main actor.
    static void replaceShared(std::unique_ptr<NativeDrag> drag);

    // The local event monitor's token; none until installed.
    std::optional<std::uint64_t> monitor;
    // The latest left-mouse-down or left-mouse-dragged event of the application.
    std::optional<platform::MouseEvent> lastEvent;
    // A session begun here has not ended yet.
    bool active = false;
    // Every promised file that a drop target may still ask for, by id; the table owns them.
    std::map<std::string, std::shared_ptr<NativeFilePromise>> promises;
    // The ids of the running session's promises, in creation order.
    std::vector<std::string> currentPromises;

    // Adds the event monitor unless one is in place. Main actor; never fails.
    void install();

    // Begins a drag of the captures in `args` from the pointer drag in progress. Main actor.
    // Throws NativeFailure "drag_unavailable" when no drag can start and "invalid_request" for
    // other than 1 to 50 captures, before changing anything.
    void start(const platform::json::object& args);

    // Main actor: a promise's write has finished.
    void removePromise(const std::string& id);

    // Main actor.
    platform::DragOperation sourceOperationMask(platform::DraggingContext context) override;
    void sessionEnded(platform::Point screenPoint, platform::DragOperation operation) override;

    // The image dragged for a capture of this title.
    static platform::DragImage dragImage(std::string_view title);
};

}  // namespace kivo::features
