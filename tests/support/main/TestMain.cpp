// The test programs' main: each runs on the platform the library runs on, as the library would
// put it in force on its first call; a test changes it with ScopedPlatform or TemporaryHome.

#include "TauriNativeBridge/DesktopPlatform.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
