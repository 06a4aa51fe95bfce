#pragma once
// The platform context the library runs on: the desktop's implementation of every service it
// uses. The library puts it in force on its first call; programs and tests that link the
// library's code put it in force themselves, first thing in main.

#include "platform/core/Platform.h"

namespace kivo::bridge {

platform::Platform makeDesktopPlatform();

}  // namespace kivo::bridge
