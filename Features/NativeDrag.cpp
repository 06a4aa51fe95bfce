#include "Features/NativeDrag.h"

#include "platform/MainActor.h"
#include "platform/Platform.h"

namespace kivo::features {

using platform::EventType;
using platform::MainActor;

NativeDrag& NativeDrag::shared() {
    return platform::MainActorShared<NativeDrag>::get([] { return new NativeDrag; });
}

void NativeDrag::replaceShared(std::unique_ptr<NativeDrag> drag) {
    platform::MainActorShared<NativeDrag>::replace(std::move(drag));
}

void NativeDrag::install() {
    MainActor::assertOnMain();
    if (monitor) return;
    auto& events = platform::Platform::current().eventMonitor;
    if (!events) return;
    auto mask = platform::eventMask(EventType::leftMouseDown) | platform::eventMask(EventType::leftMouseDragged);
    monitor = events->addLocalMonitor(mask, [this](const platform::MouseEvent& event) {
        lastEvent = event;
        return std::optional(event);
    });
}

}  // namespace kivo::features
