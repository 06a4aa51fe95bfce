#pragma once
// A private X display (Xvfb) and xclip owning its clipboard, for the clipboard's tests and
// benchmark. Header-only, so that a benchmark can use it without the test support library.
// Failures throw std::runtime_error.

#include "tests/support/Eventually.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo::test {

namespace display_detail {

inline pid_t spawn(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                   int keepFd = -1, int asFd = -1) {
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, asFd);
    pid_t pid = -1;
    int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(failed));
    return pid;
}

// Ends `pid` with SIGTERM, and with SIGKILL when it is still there after a while: a GTK program
// in a nested main loop (a dialog of its own) quits only that loop on SIGTERM and goes on.
inline void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    bool ended = waitUntil(
        [&] {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno != EINTR);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    if (!ended) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid = -1;
}

// The process's environment with DISPLAY set to `display`.
inline std::vector<std::string> environmentWithDisplay(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    return env;
}

}  // namespace display_detail

// Xvfb on a free display number, without TCP; stopped (and its socket removed) on destruction.
class VirtualDisplay {
public:
    // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
    explicit VirtualDisplay(const std::string& screen = "64x64x24") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Xvfb writes its display number to this descriptor once it accepts clients.
        int childFd = fds[1] == 3 ? 4 : 3;
        try {
            // Without -noreset the server resets, and refuses clients meanwhile, whenever its
            // last client leaves.
            pid_ = display_detail::spawn({"Xvfb", "-displayfd", std::to_string(childFd), "-nolisten", "tcp",
                                          "-noreset", "-screen", "0", screen},
                                         display_detail::environmentWithDisplay(""), fds[1], childFd);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        // ":" and the number Xvfb writes, up to its line's end.
        std::string name = ":";
        bool complete = false;
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!complete) {
            using std::chrono::milliseconds;
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            char c;
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0 || ::read(fds[0], &c, 1) != 1) break;
            if (c == '\n') complete = true;
            else name.push_back(c);
        }
        ::close(fds[0]);
        if (!complete || name.size() < 2) {
            display_detail::stop(pid_);
            throw std::runtime_error("Xvfb did not start");
        }
        name_ = std::move(name);
    }
    ~VirtualDisplay() { stop(); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N".
    const std::string& name() const { return name_; }
    void stop() { display_detail::stop(pid_); }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The window that owns the display's CLIPBOARD selection, XCB_NONE when none does.
inline xcb_window_t clipboardOwner(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_window_t owner = XCB_NONE;
    if (!xcb_connection_has_error(c)) {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
        if (atom) {
            auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            if (reply) owner = reply->owner;
            std::free(reply);
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return owner;
}

// Waits until `accept(owner)` holds for the clipboard's owner; throws after a minute.
template <class Accept>
void waitForClipboardOwner(const std::string& display, Accept accept) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!accept(clipboardOwner(display))) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the clipboard's owner did not change");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// xclip serving `file` as the clipboard's `target` until destroyed; the constructor returns once
// it owns the clipboard.
class XclipOwner {
public:
    XclipOwner(const std::string& display, const std::string& target, const std::filesystem::path& file)
        : display_(display) {
        auto before = clipboardOwner(display);
        pid_ = display_detail::spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()},
                                     display_detail::environmentWithDisplay(display));
        try {
            waitForClipboardOwner(display, [&](xcb_window_t owner) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    throw std::runtime_error("xclip ended before it owned the clipboard");
                }
                return owner != XCB_NONE && owner != before;
            });
        } catch (...) {
            display_detail::stop(pid_);
            throw;
        }
    }
    // Stops xclip and waits until the clipboard has no owner.
    ~XclipOwner() {
        display_detail::stop(pid_);
        try {
            waitForClipboardOwner(display_, [](xcb_window_t owner) { return owner == XCB_NONE; });
        } catch (...) {
        }
    }
    XclipOwner(const XclipOwner&) = delete;
    XclipOwner& operator=(const XclipOwner&) = delete;

private:
    std::string display_;
    pid_t pid_ = -1;
};

}  // namespace kivo::test
