/*
 * Calls host callbacks on the main thread and counts, per thread, how many are running, so that
 * running() can tell it was reached from inside one.
 */
#include "TauriNativeBridge/HostCallback.h"

#include "platform/core/MainActor.h"

namespace kivo::bridge::host_callback {
namespace {

thread_local int depth = 0;

struct Inside {
    // The count drops again even when the callback throws.
    Inside() { ++depth; }
    ~Inside() { --depth; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

}  // namespace

void invoke(Callback callback, const char* text) {
    platform::MainActor::assertOnMain();
    Inside inside;
    callback(text);
}

bool running() { return depth > 0; }

}  // namespace kivo::bridge::host_callback
