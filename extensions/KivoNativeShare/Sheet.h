#pragma once
// The progress sheet the share program shows while it works: a spinner, a status label and one
// button. Its views exist from creation and take texts at any time; they are laid out and shown
// only by present(). Every call is made on the main actor.

#include <functional>
#include <string>

namespace kivo::share {

class Sheet {
public:
    virtual ~Sheet() = default;

    virtual void setStatus(const std::string& text) = 0;
    virtual void setButtonTitle(const std::string& title) = 0;
    // What pressing the button (or its Escape key) does.
    virtual void setAction(std::function<void()> action) = 0;
    // Lays out and shows the sheet, its spinner spinning. Called at most once.
    virtual void present() = 0;
    // Stops the spinner and hides it.
    virtual void hideSpinner() = 0;
    // A failure is on screen and the request stays open until the button is pressed. A sheet that
    // has no one to press it closes by itself.
    virtual void awaitClose() {}
};

}  // namespace kivo::share
