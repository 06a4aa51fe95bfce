#include "extensions/KivoNativeShare/TerminalSheet.h"

#include "platform/core/MainActor.h"

#include <csignal>

namespace kivo::share {

using platform::MainActor;

TerminalSheet::TerminalSheet(std::FILE* out)
    : out_(out), interrupts_(std::make_shared<boost::asio::signal_set>(MainActor::context(), SIGINT)) {
    // Watched from the start: an interrupt during the first moments cancels cleanly, deleting
    // what was staged, instead of ending the process with the files left behind.
    watch();
}

TerminalSheet::~TerminalSheet() {
    boost::system::error_code ignored;
    interrupts_->cancel(ignored);
}

void TerminalSheet::watch() {
    std::weak_ptr<boost::asio::signal_set> alive = interrupts_;
    interrupts_->async_wait([this, alive](const boost::system::error_code& error, int) {
        if (error || alive.expired()) return;
        press();
        watch();
    });
}

void TerminalSheet::press() {
    if (action_) action_();
}

void TerminalSheet::setStatus(const std::string& text) {
    if (text == status_) return;
    status_ = text;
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
    std::weak_ptr<boost::asio::signal_set> alive = interrupts_;
    MainActor::post([this, alive] {
        if (!alive.expired()) press();
    });
}

}  // namespace kivo::share
