#pragma once
// A real HTTP server on 127.0.0.1 at a free port, for transfers with real bytes on the wire.
// Register handlers on `http()`, then `start()`.

#include <httplib.h>

#include <string>
#include <thread>

namespace kivo::test {

// Binds `server` to 127.0.0.1 at a free port and serves it on `thread`; returns the port.
int startServer(httplib::Server& server, std::thread& thread);
// Stops `server` and joins `thread`.
void stopServer(httplib::Server& server, std::thread& thread);

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& http() { return server_; }
    void start();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = {}) const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace kivo::test
