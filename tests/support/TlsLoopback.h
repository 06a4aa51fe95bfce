#pragma once
// HTTPS on loopback under real host names: a certificate authority made for the test, a server
// whose certificate it signed for several names, and a scope in which every transfer trusts that
// authority and reaches those names on the loopback server.

#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

// A fresh authority and one server certificate for `hostNames` (and 127.0.0.1), as PEM files in a
// folder of their own that goes with the object.
class TestCertificates {
public:
    explicit TestCertificates(const std::vector<std::string>& hostNames);
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::filesystem::path caFile() const { return folder_ / "ca.pem"; }
    std::filesystem::path certificateFile() const { return folder_ / "server.pem"; }
    std::filesystem::path keyFile() const { return folder_ / "server.key"; }

private:
    std::filesystem::path folder_;
};

// An HTTPS server on 127.0.0.1 at a free port. Register handlers on `https()`, then `start()`.
class TlsLoopbackServer {
public:
    explicit TlsLoopbackServer(const TestCertificates& certificates);
    ~TlsLoopbackServer();
    TlsLoopbackServer(const TlsLoopbackServer&) = delete;
    TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

    httplib::SSLServer& https() { return server_; }
    void start();
    int port() const { return port_; }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = -1;
};

// While alive, every new transfer trusts only `certificates`' authority and connects to
// "host:port" at 127.0.0.1:loopbackPort for each route.
class ScopedTestTransport {
public:
    struct Route {
        std::string host;
        int port;
        int loopbackPort;
    };
    ScopedTestTransport(const TestCertificates& certificates, const std::vector<Route>& routes);
    ~ScopedTestTransport();
    ScopedTestTransport(const ScopedTestTransport&) = delete;
    ScopedTestTransport& operator=(const ScopedTestTransport&) = delete;
};

}  // namespace kivo::test
