#pragma once
// Caps the size of every file this process writes while it lives (RLIMIT_FSIZE): a copy or
// download whose own bound has regressed then stops at the cap and fails its test, instead of
// writing until the time-out. A write past the cap fails with EFBIG (SIGXFSZ is caught meanwhile,
// not fatal), and the test fails when the cap goes, unless it meant to reach the cap.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <sys/resource.h>

namespace kivo::test {

class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes, bool reachingFails = true) : bytes_(bytes), reachingFails_(reachingFails) {
        reached().store(false);
        struct sigaction action {};
        action.sa_handler = [](int) { reached().store(true); };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGXFSZ, &action, &previousAction_);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit capped = previous_;
        capped.rlim_cur = std::min(bytes, previous_.rlim_max);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::sigaction(SIGXFSZ, &previousAction_, nullptr);
        if (reachingFails_)
            EXPECT_FALSE(reached().load()) << "a file grew past " << bytes_ << " bytes: a size bound did not hold";
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

private:
    // Made before the handler can run: its first use is in the constructor.
    static std::atomic<bool>& reached() {
        static std::atomic<bool> flag{false};
        return flag;
    }

    rlim_t bytes_;
    bool reachingFails_;
    rlimit previous_{};
    struct sigaction previousAction_ {};
};

}  // namespace kivo::test
