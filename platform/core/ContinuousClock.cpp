#include "platform/core/ContinuousClock.h"

#include "platform/core/PlatformError.h"

#include <cerrno>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kivo::platform {

namespace {

// Absolute, so the time between reading the clock and arming is not added. 0, or the errno.
int arm(int fd, ContinuousClock::time_point when) {
    auto since = when.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec value{};
    value.it_value.tv_sec = static_cast<time_t>(seconds.count());
    value.it_value.tv_nsec = static_cast<long>((since - seconds).count());
    // An all-zero value would disarm the timer rather than expire it.
    if (value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0) value.it_value.tv_nsec = 1;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &value, nullptr) == 0 ? 0 : errno;
}

}  // namespace

ContinuousTimer::ContinuousTimer(const boost::asio::any_io_executor& executor, duration after)
    : timer_(executor), expiry_(ContinuousClock::now() + std::max(after, duration::zero())) {
    int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw PlatformError::posix(errno, "Cannot create a timer");
    if (int error = arm(fd, expiry_)) {
        ::close(fd);
        throw PlatformError::posix(error, "Cannot set a timer");
    }
    // Never read: the descriptor stays readable once expired, so every later wait ends at once.
    timer_.assign(fd);
}

void ContinuousTimer::expireAt(time_point when) {
    // Setting the time clears an expiry that has not been read, so a passed one no longer counts.
    if (int error = arm(timer_.native_handle(), when)) throw PlatformError::posix(error, "Cannot set a timer");
    expiry_ = when;
}

}  // namespace kivo::platform
