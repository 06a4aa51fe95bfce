// The library's code linked into a program of its own, as the tests and benchmarks link it.

#include "kivo_native.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

TEST(LinkedLibrary, ItsFirstCallKeepsThePlatformTheProgramPutInForce) {
    // Each test runs in a process of its own: this is the library's first call.
    TemporaryHome home;
    auto bundle = home->bundle;
    auto defaults = home->defaults;
    auto pasteboard = home->pasteboard;
    EXPECT_EQ(kivo_native_abi_version(), 1);
    drainMain();
    auto& platform = platform::Platform::current();
    EXPECT_EQ(platform.bundle, bundle);
    EXPECT_EQ(platform.defaults, defaults);
    EXPECT_EQ(platform.pasteboard, pasteboard);
}

}  // namespace
}  // namespace kivo::test
