#pragma once
// A TCP server on 127.0.0.1 at a free port that accepts connections, reads what they send and
// never answers: a transfer to it runs until cancelled.

#include <atomic>
#include <string>
#include <thread>

namespace kivo::test {

class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/") const;
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Waits (up to a minute) until `n` connections have been accepted; fails the test otherwise.
    void waitAccepted(int n) const;

private:
    void serve();

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = -1;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace kivo::test
