#pragma once
// The user's hand in the drag tests, through XTEST: the press on the host's window that the
// library's event monitor must have seen before a drag can begin, and the hover and release over a
// drop target (a real file manager reads the drag only after the pointer has rested on it).

#include "tests/support/Eventually.h"
#include "tests/support/X11Host.h"

#include <chrono>
#include <functional>
#include <thread>

namespace kivo::test {

// Presses at (x, y) until `seen` says the press was handed on, releasing and pressing again while
// it does not; whether it was within `limit`.
inline bool pressUntilSeen(X11Host& host, int x, int y, const std::function<bool()>& seen,
                           std::chrono::seconds limit = patience) {
    host.moveTo(x, y);
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        host.press();
        for (auto tried = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
             std::chrono::steady_clock::now() < tried; std::this_thread::sleep_for(std::chrono::milliseconds(2)))
            if (seen()) return true;
        host.release();
    }
    return false;
}

// Into (x, y), a rest there of `hover`, a last move and the release.
inline void hoverAndRelease(X11Host& host, int x, int y,
                            std::chrono::milliseconds hover = std::chrono::milliseconds(1000)) {
    host.moveTo(x - 10, y - 10);
    host.moveTo(x, y);
    std::this_thread::sleep_for(hover);
    host.moveTo(x + 1, y + 1);
    host.release();
}

}  // namespace kivo::test
