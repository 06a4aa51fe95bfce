#pragma once
// Another X client that makes windows claiming this process (_NET_WM_PID) and can fill the
// window manager's stacking list (tests/support/window-flood). Failures throw std::runtime_error.

#include "tests/support/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace kivo::test {

class WindowFlood {
public:
    struct Options {
        std::size_t windows = 0;
        // Entries of _NET_CLIENT_LIST_STACKING; 0 leaves it alone.
        std::size_t stacking = 0;
        // At the bottom of that list.
        std::optional<xcb_window_t> among = std::nullopt;
    };

    // Returns once the server has every window.
    WindowFlood(const std::string& display, const Options& options) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> arguments{KIVO_WINDOW_FLOOD, display, std::to_string(::getpid()),
                                           std::to_string(options.windows), std::to_string(options.stacking)};
        if (options.among) arguments.push_back(std::to_string(*options.among));
        try {
            pid_ = display_detail::spawn(arguments, display_detail::environmentWithDisplay(display), fds[1], 1);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        std::string said;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) > 0 && ::read(fds[0], &c, 1) == 1)
            said.push_back(c);
        ::close(fds[0]);
        if (said != "ready\n") {
            display_detail::stop(pid_);
            throw std::runtime_error("the window flood did not start");
        }
    }
    ~WindowFlood() { display_detail::stop(pid_); }
    WindowFlood(const WindowFlood&) = delete;
    WindowFlood& operator=(const WindowFlood&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace kivo::test
