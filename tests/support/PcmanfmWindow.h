#pragma once
// Debian's pcmanfm showing one folder on an X display, as a real drop target for the drag tests:
// a window, not the desktop, with home, settings and runtime folder (where its one-instance socket
// goes) of its own, and no D-Bus session bus (so that it neither finds another instance nor
// starts GVfs). Failures throw std::runtime_error.

#include "tests/support/FileManagerWindow.h"
#include "tests/support/VirtualDisplay.h"

#include <filesystem>
#include <string>

namespace kivo::test {

class PcmanfmWindow {
public:
    // pcmanfm showing `folder`, its window at (x, y) from the screen's top left; returns once the
    // window is there and takes drops.
    PcmanfmWindow(const std::string& display, const std::filesystem::path& folder, int x, int y, int width,
                  int height) {
        try {
            auto noBus = "unix:path=" + (state_.folder() / "no-bus").string();
            pcmanfm_ = display_detail::spawn({"pcmanfm", "--no-desktop", folder.string()},
                                             state_.environment(display, noBus));
            placeFileManagerWindow(display, "pcmanfm", x, y, width, height);
        } catch (...) {
            display_detail::stop(pcmanfm_);
            throw;
        }
    }
    ~PcmanfmWindow() { display_detail::stop(pcmanfm_); }
    PcmanfmWindow(const PcmanfmWindow&) = delete;
    PcmanfmWindow& operator=(const PcmanfmWindow&) = delete;

private:
    FileManagerState state_{"pcmanfm"};
    pid_t pcmanfm_ = -1;
};

}  // namespace kivo::test
