// Parses calendar files as the store parses them, in a process of its own: a crafted file may
// crash the iCalendar library or make it exit, which must cost this process alone.
//
//   kivo-calendar-check FD...
//
// Each FD, inherited from the caller, is a memory file holding the bytes of one calendar file,
// sealed against every change: what is proven is exactly what the caller parses. On the standard
// output: "S" once the program runs, then for each file, in order, one byte once its document is
// parsed and freed again: '1' when it parsed, '0' when it did not. A file the program stops on
// without answering does not parse; a program that ends before "S" never ran. A descriptor that
// could still change ends the program with exit status 64, without its answer.

#include "platform/calendar/Calendar.h"
#include "platform/calendar/ICalendar.h"
#include "platform/core/Sanitized.h"

#include <libical/ical.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace calendar = kivo::platform::calendar;

// Far more than a parse of the largest file the store reads takes.
constexpr rlim_t kAddressSpace = rlim_t(2) << 30;

constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// The file whole from its start, when it has at most the store's limit of bytes.
bool readWhole(int fd, std::string& text) {
    char buffer[65536];
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
        if (text.size() > calendar::kMaxItemBytes) return false;
    }
}

bool parses(int fd) {
    std::string text;
    if (!readWhole(fd, text)) return false;
#ifdef KIVO_CALENDAR_CHECK_TEST_HOOKS
    // Stand-ins for a file that crashes the library, makes it exit or never lets it finish.
    if (text.find("X-KIVO-CHECK:crash") != std::string::npos) __builtin_trap();
    if (text.find("X-KIVO-CHECK:exit") != std::string::npos) ::_exit(3);
    if (text.find("X-KIVO-CHECK:hang") != std::string::npos)
        for (;;) ::pause();
#endif
    return calendar::ical::Document::parse(text).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    if (!kivo::platform::kSanitized) {
        struct rlimit limit {kAddressSpace, kAddressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    // As the store sets it: a malformed file must not end the program either.
    icalerror_set_errors_are_fatal(0);
    const char began = 'S';
    while (::write(1, &began, 1) < 0) {
        if (errno != EINTR) return 1;
    }
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        long fd = std::strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || fd < 3 || fd > INT_MAX) return 64;
        int seals = ::fcntl(static_cast<int>(fd), F_GET_SEALS);
        if (seals < 0 || (seals & kSealed) != kSealed) return 64;
        char answer = parses(static_cast<int>(fd)) ? '1' : '0';
        while (::write(1, &answer, 1) < 0) {
            if (errno != EINTR) return 1;
        }
    }
    // Without the exit handlers: nothing of the library's own clean-up may change the answers.
    ::_exit(0);
}
