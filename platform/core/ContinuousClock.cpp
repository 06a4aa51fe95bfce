#include "platform/core/ContinuousClock.h"

#include "platform/core/PlatformError.h"

#include <cerrno>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kivo::platform {

ContinuousTimer::ContinuousTimer(const boost::asio::any_io_executor& executor, duration after)
    : timer_(executor), expiry_(ContinuousClock::now() + std::max(after, duration::zero())) {
    int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw PlatformError::posix(errno, "Cannot create a timer");
    auto since = expiry_.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>((since - seconds).count());
    // An all-zero value would disarm the timer rather than expire it.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    // Absolute, so the time between reading the clock and arming is not added.
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
        int error = errno;
        ::close(fd);
        throw PlatformError::posix(error, "Cannot set a timer");
    }
    // Never read: the descriptor stays readable once expired, so every later wait ends at once.
    timer_.assign(fd);
}

}  // namespace kivo::platform
