#include "platform/dbus/SessionBus.h"

#include "platform/core/Thread.h"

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

namespace {

void wake(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

}  // namespace

bool EventLoop::Poster::post(std::function<void()> work) const {
    std::unique_lock lock(queue_->mutex);
    if (!queue_->open) {
        lock.unlock();
        return false;
    }
    queue_->work.push_back(std::move(work));
    if (queue_->wakeFd >= 0) wake(queue_->wakeFd);
    return true;
}

EventLoop::Poster EventLoop::poster() const {
    Poster poster;
    poster.queue_ = queue_;
    return poster;
}

bool EventLoop::start(sd_bus* bus) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto fail = [&] {
        if (stopFd_ >= 0) ::close(stopFd_);
        if (wakeFd >= 0) ::close(wakeFd);
        stopFd_ = -1;
        sd_bus_flush_close_unref(bus);
        bus_ = nullptr;
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(queue_->mutex);
        queue_->open = false;
        queue_->wakeFd = -1;
        dropped.swap(queue_->work);
        return false;
    };
    if (stopFd_ < 0 || wakeFd < 0) return fail();
    {
        std::lock_guard lock(queue_->mutex);
        queue_->wakeFd = wakeFd;
        // Work posted before the start is waiting.
        if (!queue_->work.empty()) wake(wakeFd);
    }
    bus_ = bus;
    owner_ = ::getpid();
    try {
        thread_ = startThread([this] { run(); });
    } catch (const ThreadError&) {
        // As a bus that cannot be reached: what needs it answers so.
        return fail();
    }
    return true;
}

bool EventLoop::serving() const {
    std::lock_guard lock(queue_->mutex);
    // A forked child has neither the thread nor the connection.
    return thread_.joinable() && ::getpid() == owner_ && queue_->open;
}

void EventLoop::closeQueue() {
    // Work that never ran is destroyed outside the lock: it may hold what posts again.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(queue_->mutex);
    queue_->open = false;
    dropped.swap(queue_->work);
}

void EventLoop::stop() {
    if (thread_.joinable() && ::getpid() != owner_) {
        // The parent's thread does not exist here; its connection belongs to the parent.
        thread_.detach();
        return;
    }
    if (thread_.joinable()) {
        wake(stopFd_);
        thread_.join();
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        ::close(stopFd_);
        stopFd_ = -1;
    }
    closeQueue();
    std::lock_guard lock(queue_->mutex);
    if (queue_->wakeFd >= 0) ::close(queue_->wakeFd);
    queue_->wakeFd = -1;
}

void EventLoop::runPosted() {
    std::uint64_t count;
    [[maybe_unused]] auto read = ::read(queue_->wakeFd, &count, sizeof count);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(queue_->mutex);
        work.swap(queue_->work);
    }
    for (auto& item : work) item();
}

void EventLoop::run() {
    // Ended by the bus, not by stop(): work posted from now on would never run, so it is refused,
    // and its owner learns that the connection is gone.
    struct Closing {
        EventLoop* loop;
        bool stopped = false;
        ~Closing() {
            if (!stopped) loop->closeQueue();
        }
    } closing{this};
    for (;;) {
        int processed;
        while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (processed < 0) return;  // the bus went away
        int events = sd_bus_get_events(bus_);
        if (events < 0) return;
        pollfd fds[3] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0},
                         {stopFd_, POLLIN, 0},
                         {queue_->wakeFd, POLLIN, 0}};
        // sd-bus answers an absolute monotonic time (a pending call's time-out, for one).
        int timeout = -1;
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            auto nowUsec = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1'000;
            timeout = until <= nowUsec ? 0 : int(std::min<std::uint64_t>((until - nowUsec + 999) / 1'000, INT_MAX));
        }
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            closing.stopped = true;
            return;
        }
        if (fds[2].revents & POLLIN) runPosted();
    }
}

}  // namespace kivo::platform::session_bus
