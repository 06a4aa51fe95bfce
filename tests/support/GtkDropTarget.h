#pragma once
// A GTK 3 window that takes drops of links and text, run with the system's Python and PyGObject
// (tests/support/drop-target/gtk-drop-target.py); what it receives comes back as JSON lines.
// Failures throw std::runtime_error.

#include "tests/support/Eventually.h"
#include "tests/support/VirtualDisplay.h"

#include <boost/json/parse.hpp>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kivo::test {

class GtkDropTarget {
public:
    // A window at (x, y) from the screen's top left; returns once it is mapped.
    GtkDropTarget(const std::string& display, int x, int y, int width, int height) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        try {
            pid_ = display_detail::spawn({"/usr/bin/python3", KIVO_SOURCE_DIR "/tests/support/drop-target/gtk-drop-target.py",
                                          std::to_string(x), std::to_string(y), std::to_string(width),
                                          std::to_string(height)},
                                         display_detail::environmentWithDisplay(display), fds[1], 1);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        out_ = fds[0];
        auto first = next();
        if (!first || !first->contains("ready")) throw std::runtime_error("the GTK drop target did not start");
    }
    ~GtkDropTarget() {
        display_detail::stop(pid_);
        ::close(out_);
    }
    GtkDropTarget(const GtkDropTarget&) = delete;
    GtkDropTarget& operator=(const GtkDropTarget&) = delete;

    // The next line it printed; none after `limit`.
    std::optional<boost::json::object> next(std::chrono::milliseconds limit = patience) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return boost::json::parse(line).as_object();
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, std::size_t(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace kivo::test
