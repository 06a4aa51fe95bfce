#pragma once
// The sheet without a display: each state it would show goes to standard error as lines of text.
// The program presses its button on an interrupt (ShareProgram.h). With no one to close it, a
// failure closes it by itself once the text is out, as the button would.

#include "extensions/KivoNativeShare/Sheet.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace kivo::share {

class TerminalSheet final : public Sheet {
public:
    // `out` takes the lines.
    explicit TerminalSheet(std::FILE* out = stderr);
    ~TerminalSheet() override;

    void setStatus(const std::string& text) override;
    void setButtonTitle(const std::string& title) override;
    void setAction(std::function<void()> action) override;
    void present() override;
    void hideSpinner() override {}
    void awaitClose() override;

private:
    void press();

    std::FILE* out_;
    std::string status_;
    std::function<void()> action_;
    bool presented_ = false;
    // Expires with the sheet: a close posted before then does nothing after.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivo::share
