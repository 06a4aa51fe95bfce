#include "Features/NativeDrag.h"

#include "platform/MainActor.h"
#include "platform/Platform.h"

#include <vector>

namespace kivo::features {

using platform::EventType;
using platform::MainActor;

namespace {

NativeDrag*& sharedSlot() {
    static NativeDrag* drag = nullptr;
    return drag;
}

}  // namespace

NativeDrag& NativeDrag::shared() {
    MainActor::assertOnMain();
    auto& drag = sharedSlot();
    if (!drag) drag = new NativeDrag;
    return *drag;
}

void NativeDrag::replaceShared(std::unique_ptr<NativeDrag> drag) {
    MainActor::assertOnMain();
    // Kept: a monitor installed by the old handler still refers to it.
    static auto* retired = new std::vector<std::unique_ptr<NativeDrag>>;
    if (sharedSlot()) retired->emplace_back(sharedSlot());
    sharedSlot() = drag.release();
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
