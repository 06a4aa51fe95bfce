// The continuous clock and its timer, on an io_context of the test's own.

#include "platform/core/ContinuousClock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kivo {
namespace {

namespace asio = boost::asio;
using platform::ContinuousClock;
using platform::ContinuousTimer;
using namespace std::chrono_literals;

// Reads CLOCK_BOOTTIME directly, giving a check on ContinuousClock::now() that does not go through
// it.
ContinuousClock::time_point boottime() {
    timespec now{};
    EXPECT_EQ(::clock_gettime(CLOCK_BOOTTIME, &now), 0);
    return ContinuousClock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

TEST(ContinuousClock, ReadsTheBootClockAndNeverGoesBack) {
    auto before = boottime();
    auto previous = ContinuousClock::now();
    // 100,000 back-to-back reads must never decrease.
    for (int i = 0; i < 100'000; ++i) {
        auto now = ContinuousClock::now();
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_GE(previous, before);
    // Lying between two raw boot-clock reads shows that now() uses the same clock and the same
    // epoch.
    EXPECT_LE(previous, boottime());
}

// How many timer descriptors of this process the kernel counts on the boot clock (their fdinfo
// says "clockid: 7").
std::size_t bootClockTimers() {
    std::size_t count = 0;
    // Each open descriptor has an fdinfo file, and timer descriptors list their clock on a
    // "clockid:" line.
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(entry.path());
        std::string line;
        while (std::getline(info, line))
            if (line.starts_with("clockid:") && std::stoi(line.substr(8)) == CLOCK_BOOTTIME) ++count;
    }
    return count;
}

TEST(ContinuousTimer, ExpiresOnTheBootClock) {
    asio::io_context context;
    auto before = bootClockTimers();
    // Building the timer creates its descriptor, so the count must rise by exactly one.
    ContinuousTimer timer(context.get_executor(), 30ms);
    // The kernel counts it on the clock that goes on through a suspend.
    EXPECT_EQ(bootClockTimers(), before + 1);

    std::optional<boost::system::error_code> result;
    ContinuousClock::time_point ended;
    timer.async_wait([&](boost::system::error_code error) {
        result = error;
        ended = ContinuousClock::now();
    });
    context.run();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << result->message();
    // The handler ran no earlier than the expiry, measured on the same continuous clock.
    EXPECT_GE(ended, timer.expiry());

    // Once expired, every later wait ends at once.
    result.reset();
    timer.async_wait([&](boost::system::error_code error) { result = error; });
    // run() returned because it ran out of work, which leaves the context stopped; restart is
    // needed before it can run again.
    context.restart();
    context.run();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

TEST(ContinuousTimer, PastAndZeroExpiriesEndAtOnce) {
    // Both a zero delay and a delay one hour in the past must end at once with no error.
    for (auto after : {ContinuousTimer::duration::zero(), -ContinuousTimer::duration(1h)}) {
        asio::io_context context;
        ContinuousTimer timer(context.get_executor(), after);
        std::optional<boost::system::error_code> result;
        timer.async_wait([&](boost::system::error_code error) { result = error; });
        // run_for caps the run at 10 s, so a timer that never fires makes the assertion fail
        // instead of blocking forever.
        context.run_for(10s);
        ASSERT_TRUE(result) << after.count();
        EXPECT_FALSE(*result) << after.count();
    }
}

TEST(ContinuousTimer, CancelledWaitsEndAborted) {
    asio::io_context context;
    ContinuousTimer timer(context.get_executor(), 1h);
    asio::cancellation_signal signal;
    std::optional<boost::system::error_code> byCancel, bySignal;
    timer.async_wait([&](boost::system::error_code error) { byCancel = error; });
    // The cancel is posted so that it runs inside run(), after the wait is already pending.
    asio::post(context, [&] { timer.cancel(); });
    context.run_for(10s);
    ASSERT_TRUE(byCancel);
    EXPECT_EQ(*byCancel, asio::error::operation_aborted);

    // The second wait is aborted through a per-operation cancellation slot rather than through
    // cancel().
    timer.async_wait(asio::bind_cancellation_slot(signal.slot(),
                                                  [&](boost::system::error_code error) { bySignal = error; }));
    asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
    // The first run_for stopped the context, so it must be restarted.
    context.restart();
    context.run_for(10s);
    ASSERT_TRUE(bySignal);
    EXPECT_EQ(*bySignal, asio::error::operation_aborted);
}

}  // namespace
}  // namespace kivo
