#pragma once
// The user's D-Bus session bus, shared by the distributed notification centre and the Services
// entry: opening a connection and serving it on a thread of its own.

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <thread>

namespace kivo::platform::session_bus {

// A new connection to the session bus, or null when there is none (no address, no daemon).
sd_bus* open();

// Serves one connection (its matches, objects and replies) on a thread of its own. An sd-bus
// connection is not thread-safe: once started, the connection belongs to that thread.
class EventLoop {
public:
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

private:
    void run();

    sd_bus* bus_ = nullptr;
    int stopFd_ = -1;
    pid_t owner_ = 0;
    std::thread thread_;
};

}  // namespace kivo::platform::session_bus
