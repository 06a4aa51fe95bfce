#pragma once
// Drag-out of captures from the page: remembers the application's latest left-mouse event so
// that a drag can start from the pointer drag in progress.

#include "platform/EventMonitor.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kivo::features {

class NativeDrag {
public:
    // The one handler of the process, made on first use. Main actor.
    static NativeDrag& shared();
    // Replaces the process-wide handler (tests); the one replaced is kept alive. Main actor.
    static void replaceShared(std::unique_ptr<NativeDrag> drag);

    // The local event monitor's token; none until installed.
    std::optional<std::uint64_t> monitor;
    // The latest left-mouse-down or left-mouse-dragged event of the application.
    std::optional<platform::MouseEvent> lastEvent;

    // Adds the event monitor unless one is in place. Main actor; never fails.
    void install();
};

}  // namespace kivo::features
