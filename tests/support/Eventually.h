#pragma once
// Waiting in the tests for what another thread, process, bus, server or display brings about: a
// condition asked again until it holds. The deadline lies far above what any machine takes, however
// busy; reaching it means the thing never came, not that the machine was slow.

#include <chrono>
#include <thread>

namespace kivo::test {

// How long a test waits for anything it expects to happen.
inline constexpr std::chrono::seconds patience{60};

// Whether `condition` held within `limit`, asked every `every` until it did. Header-only, so that
// a benchmark or a helper program can use it without the test support library.
template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds limit = patience,
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace kivo::test
