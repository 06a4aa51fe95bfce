#pragma once
// The clock that keeps counting while the machine is suspended, and the one timer type on it.
// Time limits that must hold across a suspend (a wait started before the lid closed must not
// outlive its limit once the lid opens) are measured and waited for on this clock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <ctime>
#include <utility>

namespace kivo::platform {

struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec now{};
        // Cannot fail for this clock id on any kernel this library runs on.
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }
};

static_assert(std::chrono::is_clock_v<ContinuousClock>);

// A one-shot timer on the continuous clock, waited for like an Asio timer. It is a timerfd on
// CLOCK_BOOTTIME rather than an Asio waitable timer on this clock: Asio sleeps on a monotonic
// timer, which stands still during a suspend, so a limit that ran out while the machine slept
// would end only once the time left at the suspend had passed again after the resume. The kernel
// makes this one readable as soon as the machine is awake past its expiry.
class ContinuousTimer {
public:
    using clock_type = ContinuousClock;
    using duration = ContinuousClock::duration;
    using time_point = ContinuousClock::time_point;

    // Expires `after` from now. Throws PlatformError when the kernel refuses a timer.
    ContinuousTimer(const boost::asio::any_io_executor& executor, duration after);
    ContinuousTimer(const ContinuousTimer&) = delete;
    ContinuousTimer& operator=(const ContinuousTimer&) = delete;

    time_point expiry() const { return expiry_; }

    // Sets a new expiry, earlier or later; a wait already started now ends at that one. Throws
    // PlatformError when the kernel refuses it.
    void expireAt(time_point when);

    // Completes with success at the expiry (at once when it has passed, however often it is
    // waited for), or with operation_aborted after cancel() or a cancellation of the wait.
    template <class Token>
    auto async_wait(Token&& token) {
        return timer_.async_wait(boost::asio::posix::descriptor_base::wait_read, std::forward<Token>(token));
    }

    void cancel() { timer_.cancel(); }

private:
    boost::asio::posix::stream_descriptor timer_;
    time_point expiry_;
};

}  // namespace kivo::platform
