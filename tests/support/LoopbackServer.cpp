#include "tests/support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kivo::test {

LoopbackServer::LoopbackServer() {
    // A client that hangs up mid-body must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // One request per connection: stopping never waits for an idle kept-alive connection.
    server_.set_keep_alive_max_count(1);
}

LoopbackServer::~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        ADD_FAILURE() << "cannot bind 127.0.0.1";
        return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the accept loop runs would be missed, and the loop would never end.
    while (!server_.is_running()) std::this_thread::yield();
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kivo::test
