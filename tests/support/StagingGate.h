#pragma once
// A copy into the staging folder held at its start until the test lets it go: a large file's copy
// that takes as long as the test wants. One gate at a time.

#include "Lib/StagedCopy.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kivo::test {

class StagingGate {
public:
    StagingGate() {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.held = 0;
        s.open = false;
        lib::setStagingCopyGateForTesting(&StagingGate::hold);
    }
    ~StagingGate() {
        release();
        lib::setStagingCopyGateForTesting(nullptr);
    }
    StagingGate(const StagingGate&) = delete;
    StagingGate& operator=(const StagingGate&) = delete;

    // Waits until `copies` copies are held at the gate; false when they did not come within a minute.
    bool waitHeld(int copies = 1) {
        auto& s = state();
        std::unique_lock lock(s.mutex);
        return s.changed.wait_for(lock, patience, [&] { return s.held >= copies; });
    }

    // Lets every copy held, and every later one, go on.
    void release() {
        auto& s = state();
        {
            std::lock_guard lock(s.mutex);
            s.open = true;
        }
        s.changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool open = false;
    };
    static State& state() {
        static State s;
        return s;
    }
    // The copying thread.
    static void hold() {
        auto& s = state();
        std::unique_lock lock(s.mutex);
        ++s.held;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.open; });
    }
};

}  // namespace kivo::test
