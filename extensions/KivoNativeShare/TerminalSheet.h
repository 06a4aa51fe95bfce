#pragma once
// The sheet without a display: each state it would show goes to standard error as lines of text,
// and an interrupt (SIGINT, Ctrl-C) plays the button. With no one to close it, a failure closes it
// by itself once the text is out, as the button would.

#include "extensions/KivoNativeShare/Sheet.h"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace kivo::share {

class TerminalSheet final : public Sheet {
public:
    // Watches SIGINT from creation on; `out` takes the lines.
    explicit TerminalSheet(std::FILE* out = stderr);
    ~TerminalSheet() override;

    void setStatus(const std::string& text) override;
    void setButtonTitle(const std::string& title) override;
    void setAction(std::function<void()> action) override;
    void present() override;
    void hideSpinner() override {}
    void awaitClose() override;

private:
    void watch();
    void press();

    std::FILE* out_;
    std::string status_;
    std::function<void()> action_;
    bool presented_ = false;
    std::shared_ptr<boost::asio::signal_set> interrupts_;
};

}  // namespace kivo::share
