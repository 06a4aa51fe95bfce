/*
 * The constructor binds a listener to port 0 on loopback, so the kernel picks a free port that
 * getsockname reads back, and starts one thread that polls the stop pipe, the listener and every
 * accepted connection. Each accepted connection raises an atomic count that waitAccepted polls.
 * The destructor writes a byte to the stop pipe, which ends the poll loop, then joins the thread
 * and closes the descriptors.
 */
#include "tests/support/SilentServer.h"

#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace kivo::test {

SilentServer::SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        // No thread starts and port_ stays -1; the destructor then closes only the descriptors
        // that were opened.
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
    if (thread_.joinable()) {
        char c = 0;
        (void)!::write(stop_[1], &c, 1);
        thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
}

std::string SilentServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void SilentServer::waitAccepted(int n) const {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (accepted_ < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(accepted_.load(), n) << "the server was not reached";
}

void SilentServer::serve() {
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    char buffer[16 * 1024];
    for (;;) {
        // No timeout; a failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // The stop pipe is checked first, so shutdown wins over pending connections and data.
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                fds.push_back({connection, POLLIN, 0});
                ++accepted_;
            }
        }
        // Reads and drops what arrives, so a sender never blocks; closes what the peer closed.
        for (std::size_t i = 2; i < fds.size();) {
            // A read of zero (the peer closed) or an error closes the connection; erase shifts
            // later entries down, so i is not advanced.
            if (fds[i].revents && ::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace kivo::test
