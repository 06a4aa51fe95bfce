/*
 * Opens session-bus connections and serves one on a thread of its own until stopped. start hands
 * the connection to run. run alternates between processing queued messages and polling the bus
 * descriptor together with an eventfd. stop writes to that eventfd, joins the thread, and only
 * then closes the connection.
 */
#include "platform/SessionBus.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kivo::platform::session_bus {

sd_bus* open() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    return bus;
}

bool EventLoop::start(sd_bus* bus) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        sd_bus_flush_close_unref(bus);
        return false;
    }
    bus_ = bus;
    // Kept so that stop can recognise a forked child, where this thread does not exist.
    owner_ = ::getpid();
    thread_ = std::thread([this] { run(); });
    return true;
}

void EventLoop::stop() {
    if (!thread_.joinable()) return;
    if (::getpid() != owner_) {
        // The parent's thread does not exist here; its connection belongs to the parent.
        thread_.detach();
        return;
    }
    std::uint64_t one = 1;
    // Any non-zero counter wakes the poll, and the loop then returns.
    [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    ::close(stopFd_);
    stopFd_ = -1;
}

void EventLoop::run() {
    for (;;) {
        int processed;
        // Drains every message that is ready before sleeping; a negative result ends the thread.
        while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (processed < 0) return;  // the bus went away
        int events = sd_bus_get_events(bus_);
        if (events < 0) return;
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {stopFd_, POLLIN, 0}};
        // sd-bus answers an absolute monotonic time (a pending call's time-out, for one).
        int timeout = -1;
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            auto nowUsec = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1'000;
            // Rounds up to whole milliseconds so poll never wakes early: 1500 µs left gives 2 ms.
            // A deadline already passed polls without waiting.
            timeout = until <= nowUsec ? 0 : int(std::min<std::uint64_t>((until - nowUsec + 999) / 1'000, INT_MAX));
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        // Checked after every poll, including one interrupted by EINTR.
        if (fds[1].revents & POLLIN) return;
    }
}

}  // namespace kivo::platform::session_bus
