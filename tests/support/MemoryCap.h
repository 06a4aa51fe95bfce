#pragma once
// A cap on the memory of the test's process while it lives, for tests whose input would exhaust
// the machine were a bound to regress: the test then fails at once instead.

#include <atomic>
#include <cstddef>
#include <sys/resource.h>
#include <thread>

namespace kivo::test {

class MemoryCap {
public:
    // At most `headroom` bytes more than the process holds now.
    explicit MemoryCap(std::size_t headroom);
    ~MemoryCap();
    MemoryCap(const MemoryCap&) = delete;
    MemoryCap& operator=(const MemoryCap&) = delete;

private:
    // Under AddressSanitizer, whose shadow takes terabytes of address space, a watchdog of the
    // resident memory; otherwise the address space itself (RLIMIT_AS).
    rlimit saved_{};
    bool limited_ = false;
    std::atomic<bool> stop_{false};
    std::thread watchdog_;
};

}  // namespace kivo::test
