/*
 * Writes the sheet's states as lines to a stream: status text is kept from creation and printed
 * only after present(), and awaitClose posts a later button press to the main actor.
 */
#include "extensions/KivoNativeShare/TerminalSheet.h"

#include "platform/core/MainActor.h"

namespace kivo::share {

using platform::MainActor;

TerminalSheet::TerminalSheet(std::FILE* out) : out_(out) {}

TerminalSheet::~TerminalSheet() = default;

void TerminalSheet::press() {
    if (action_) action_();
}

void TerminalSheet::setStatus(const std::string& text) {
    // Repeated text prints nothing, so each change gives one line.
    if (text == status_) return;
    status_ = text;
    // Before present() the text is only stored; present() prints the latest.
    if (presented_) {
        std::fprintf(out_, "%s\n", status_.c_str());
        std::fflush(out_);
    }
}

void TerminalSheet::setButtonTitle(const std::string&) {}

void TerminalSheet::setAction(std::function<void()> action) { action_ = std::move(action); }

void TerminalSheet::present() {
    if (presented_) return;
    presented_ = true;
    std::fprintf(out_, "%s\n", status_.c_str());
    std::fflush(out_);
}

void TerminalSheet::awaitClose() {
    // Later, as a press would come: the failure path that called this has finished by then.
    std::weak_ptr<bool> alive = alive_;
    // Capturing this is guarded by the weak pointer: a destroyed sheet's alive_ has expired, so
    // the press is skipped.
    MainActor::post([this, alive] {
        if (!alive.expired()) press();
    });
}

}  // namespace kivo::share
