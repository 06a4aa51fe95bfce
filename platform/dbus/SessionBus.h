#pragma once
// The user's D-Bus session bus and what travels on it: opening a connection and serving it on a
// thread of its own, the distributed notification centre beside the in-process one
// (NotificationCenter.h), and the application's Services entry and intents (Services.h).

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo::platform::session_bus {

// A new connection to the session bus, or null when there is none (no address, no daemon).
sd_bus* open();

// Serves one connection (its matches, objects and replies) on a thread of its own. An sd-bus
// connection is not thread-safe: once started, the connection belongs to that thread.
class EventLoop {
    struct Queue;

public:
    // Hands work to the loop's thread, the only one that may touch the connection. Copies stay
    // valid after the loop has gone; what is posted then is dropped without running.
    class Poster {
    public:
        // Any thread. Runs `work` on the loop's thread after what was posted before it; false, with
        // `work` destroyed here unrun, once the loop has stopped.
        bool post(std::function<void()> work) const;

    private:
        friend class EventLoop;
        std::shared_ptr<Queue> queue_;
    };

    EventLoop() = default;
    ~EventLoop() { stop(); }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Takes `bus` over and starts serving it; false (the bus closed) when no thread can be set up.
    // Call at most once.
    bool start(sd_bus* bus);
    // Ends the thread and closes the connection; waits for a handler that is running. Idempotent.
    // In a forked child, where neither the thread nor the connection is usable, does nothing.
    void stop();
    // Whether the thread serves the connection: false before `start`, once the bus went away (what
    // was posted and not run then is dropped, as after `stop`), after `stop`, and in a forked child.
    bool serving() const;

    // Valid before `start`: work posted then waits for the thread.
    Poster poster() const;

private:
    struct Queue {
        std::mutex mutex;
        std::deque<std::function<void()>> work;
        int wakeFd = -1;
        bool open = true;
    };

    void run();
    void runPosted();
    // Closes the queue: later posts fail, and what waits is destroyed unrun.
    void closeQueue();

    sd_bus* bus_ = nullptr;
    int stopFd_ = -1;
    pid_t owner_ = 0;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::thread thread_;
};

}  // namespace kivo::platform::session_bus
