#pragma once
// What /proc tells of another process. A process may end while its files are read, and the read
// then fails (ESRCH): one that vanishes while it is read has ended, never an error of the test.

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace kivo::test {

struct ProcessStat {
    // The state letter: 'Z' for a zombie waiting for its parent.
    char state = 0;
    pid_t parent = 0;
};

// The state and parent of process `pid`, or nothing once it has ended (gone, or vanishing as read).
inline std::optional<ProcessStat> processStat(pid_t pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The whole line in one read: the kernel writes it at once, and it is far shorter than this.
    char line[4096];
    ssize_t length;
    do {
        length = ::read(fd, line, sizeof line);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    std::string text(line, static_cast<std::size_t>(length));
    // The name, between parentheses, may hold anything but ends at the last ')'.
    auto end = text.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    ProcessStat stat;
    char* rest = nullptr;
    if (end + 2 >= text.size()) return std::nullopt;
    stat.state = text[end + 2];
    long parent = std::strtol(text.c_str() + end + 3, &rest, 10);
    if (rest == text.c_str() + end + 3) return std::nullopt;
    stat.parent = static_cast<pid_t>(parent);
    return stat;
}

// Whether process `pid` has ended: gone, or a zombie waiting for its parent.
inline bool processEnded(pid_t pid) {
    auto stat = processStat(pid);
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

}  // namespace kivo::test
