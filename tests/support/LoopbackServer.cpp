#include "tests/support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kivo::test {

LoopbackServer::LoopbackServer() {
    // One request per connection: stopping never waits for an idle kept-alive connection.
    server_.set_keep_alive_max_count(1);
}

LoopbackServer::~LoopbackServer() { stopServer(server_, thread_); }

void LoopbackServer::start() { port_ = startServer(server_, thread_); }

int startServer(httplib::Server& server, std::thread& thread) {
    // A client that hangs up mid-body must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        ADD_FAILURE() << "cannot bind 127.0.0.1";
        return port;
    }
    thread = std::thread([&server] { server.listen_after_bind(); });
    // A stop that comes before the accept loop runs would be missed, and the loop would never end.
    while (!server.is_running()) std::this_thread::yield();
    return port;
}

void stopServer(httplib::Server& server, std::thread& thread) {
    server.stop();
    if (thread.joinable()) thread.join();
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kivo::test
