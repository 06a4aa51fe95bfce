#pragma once
// Debian's caja drawing the desktop (`caja --force-desktop`) on an X display, as a real drop
// target for the drag tests: its desktop folder the test's, with home, settings and runtime
// folder of its own, on a D-Bus session bus of its own that starts no services (so that it
// neither finds another instance nor starts GVfs or dconf). Failures throw std::runtime_error.

#include "tests/support/FileManagerWindow.h"
#include "tests/support/VirtualDisplay.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::test {

class CajaDesktop {
public:
    // caja's desktop showing `folder` on a screen of `width` by `height`; returns once it takes
    // drops. The desktop lies below every other window.
    CajaDesktop(const std::string& display, const std::filesystem::path& folder, int width, int height) {
        std::ofstream(state_.folder() / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << folder.string()
                                                                      << "\"\n";
        std::ofstream(state_.folder() / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:dir=" << state_.folder().string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        bus_ = startFileManagerBus(address_, (state_.folder() / "bus.conf").string());
        try {
            caja_ = display_detail::spawn({"caja", "--force-desktop", "--no-default-window"},
                                          state_.environment(display, address_));
            placeFileManagerWindow(display, "desktop_window", 0, 0, width, height);
        } catch (...) {
            display_detail::stop(caja_);
            display_detail::stop(bus_);
            throw;
        }
    }
    ~CajaDesktop() {
        display_detail::stop(caja_);
        display_detail::stop(bus_);
    }
    CajaDesktop(const CajaDesktop&) = delete;
    CajaDesktop& operator=(const CajaDesktop&) = delete;

private:
    FileManagerState state_{"caja"};
    std::string address_;
    pid_t bus_ = -1;
    pid_t caja_ = -1;
};

}  // namespace kivo::test
