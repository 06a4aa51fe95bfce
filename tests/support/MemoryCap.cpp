/*
 * Caps the memory a test process may use from the moment of construction on. Under
 * AddressSanitizer a thread reads the resident page count every 5 ms and aborts the process once
 * it passes the cap. Otherwise the soft RLIMIT_AS is lowered, so allocations past it fail. The
 * destructor stops and joins the thread and restores the saved limit only if it was changed.
 */
#include "tests/support/MemoryCap.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_ADDRESS_SANITIZER 1
#endif
#endif

namespace kivo::test {
namespace {

// The process's size in pages: its address space and its resident part.
void pages(std::size_t& size, std::size_t& resident) {
    size = resident = 0;
    // The first two fields of statm are total program size and resident set, both in pages; if the
    // read fails, both stay 0.
    std::ifstream("/proc/self/statm") >> size >> resident;
}

}  // namespace

MemoryCap::MemoryCap(std::size_t headroom) {
    std::size_t size = 0, resident = 0;
    pages(size, resident);
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
#ifdef KIVO_ADDRESS_SANITIZER
    // For example, 10,000 resident pages of 4096 bytes plus 64 MiB of headroom give a cap of
    // 108,068,864 bytes.
    const std::size_t cap = resident * page + headroom;
    watchdog_ = std::thread([this, cap, page] {
        while (!stop_) {
            std::size_t size = 0, resident = 0;
            pages(size, resident);
            if (resident * page > cap) {
                std::fprintf(stderr, "MemoryCap: the process grew past its cap of %zu bytes\n", cap);
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
#else
    if (::getrlimit(RLIMIT_AS, &saved_) == 0) {
        rlimit capped = saved_;
        // Only the soft limit moves, and only when it stays below a finite hard limit, because
        // setrlimit cannot raise the soft limit above the hard one.
        capped.rlim_cur = size * page + headroom;
        if (saved_.rlim_max == RLIM_INFINITY || capped.rlim_cur < saved_.rlim_max)
            limited_ = ::setrlimit(RLIMIT_AS, &capped) == 0;
    }
#endif
}

MemoryCap::~MemoryCap() {
    stop_ = true;
    if (watchdog_.joinable()) watchdog_.join();
    // limited_ is true only after a successful setrlimit, so an unchanged limit is never
    // rewritten.
    if (limited_) ::setrlimit(RLIMIT_AS, &saved_);
}

}  // namespace kivo::test
