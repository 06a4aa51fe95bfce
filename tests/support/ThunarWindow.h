#pragma once
// Debian's Thunar showing one folder on an X display, as a real drop target for the drag tests:
// on a D-Bus session bus of its own (so that it neither finds another instance nor leaves one
// behind), without GVfs, its window moved to where the test wants it. Failures throw
// std::runtime_error.

#include "tests/support/FileManagerWindow.h"
#include "tests/support/VirtualDisplay.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kivo::test {

class ThunarWindow {
public:
    // Thunar showing `folder`, its window at (x, y) from the screen's top left; returns once the
    // window is there and takes drops.
    ThunarWindow(const std::string& display, const std::filesystem::path& folder, int x, int y, int width,
                 int height) {
        bus_ = startFileManagerBus(address_);
        try {
            auto environment = display_detail::environmentWithDisplay(display);
            std::erase_if(environment, [](const std::string& e) {
                return e.starts_with("DBUS_SESSION_BUS_ADDRESS=") || e.starts_with("GIO_USE_VFS=");
            });
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
            environment.push_back("GIO_USE_VFS=local");
            thunar_ = display_detail::spawn({"thunar", folder.string()}, environment);
            placeFileManagerWindow(display, "thunar", x, y, width, height);
        } catch (...) {
            display_detail::stop(thunar_);
            stopFileManagerBus(bus_);
            throw;
        }
    }
    ~ThunarWindow() {
        display_detail::stop(thunar_);
        // Services the bus started for Thunar (its settings daemon) end with the bus.
        stopFileManagerBus(bus_);
    }
    ThunarWindow(const ThunarWindow&) = delete;
    ThunarWindow& operator=(const ThunarWindow&) = delete;

private:
    std::string address_;
    pid_t bus_ = -1;
    pid_t thunar_ = -1;
};

}  // namespace kivo::test
