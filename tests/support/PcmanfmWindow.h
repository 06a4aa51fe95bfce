#pragma once
// Debian's pcmanfm showing one folder on an X display, as a real drop target for the drag tests:
// a window, not the desktop, with settings, runtime folder (where its one-instance socket goes)
// and home of its own in a temporary folder, and no D-Bus session bus (so that it neither finds
// another instance nor starts GVfs). Failures throw std::runtime_error.

#include "tests/support/FileManagerWindow.h"
#include "tests/support/VirtualDisplay.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kivo::test {

class PcmanfmWindow {
public:
    // pcmanfm showing `folder`, its window at (x, y) from the screen's top left; returns once the
    // window is there and takes drops.
    PcmanfmWindow(const std::string& display, const std::filesystem::path& folder, int x, int y, int width,
                  int height) {
        auto temporary = std::filesystem::temp_directory_path() / "kivo-pcmanfm.XXXXXX";
        std::string name = temporary.string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make pcmanfm's folder");
        state_ = name;
        try {
            std::filesystem::create_directories(state_ / "home");
            std::filesystem::create_directories(state_ / "config");
            std::filesystem::create_directories(state_ / "run");
            std::filesystem::permissions(state_ / "run", std::filesystem::perms::owner_all);
            auto environment = display_detail::environmentWithDisplay(display);
            std::erase_if(environment, [](const std::string& e) {
                for (const char* name : {"DBUS_SESSION_BUS_ADDRESS=", "GIO_USE_VFS=", "GIO_USE_VOLUME_MONITOR=",
                                         "HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR="})
                    if (e.starts_with(name)) return true;
                return false;
            });
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (state_ / "no-bus").string());
            environment.push_back("GIO_USE_VFS=local");
            environment.push_back("GIO_USE_VOLUME_MONITOR=unix");
            environment.push_back("HOME=" + (state_ / "home").string());
            environment.push_back("XDG_CONFIG_HOME=" + (state_ / "config").string());
            environment.push_back("XDG_RUNTIME_DIR=" + (state_ / "run").string());
            pcmanfm_ = display_detail::spawn({"pcmanfm", "--no-desktop", folder.string()}, environment);
            placeFileManagerWindow(display, "pcmanfm", x, y, width, height);
        } catch (...) {
            display_detail::stop(pcmanfm_);
            std::filesystem::remove_all(state_);
            throw;
        }
    }
    ~PcmanfmWindow() {
        display_detail::stop(pcmanfm_);
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
    }
    PcmanfmWindow(const PcmanfmWindow&) = delete;
    PcmanfmWindow& operator=(const PcmanfmWindow&) = delete;

private:
    std::filesystem::path state_;
    pid_t pcmanfm_ = -1;
};

}  // namespace kivo::test
