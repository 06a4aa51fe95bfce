#pragma once
// The application object's launch signal. Linux has no application object that announces the end
// of launching, so nothing posts it by itself: a host (or a test) announces it here.

#include <boost/json/object.hpp>

#include <string_view>

namespace kivo::platform::application {

inline constexpr std::string_view didFinishLaunching = "NSApplicationDidFinishLaunchingNotification";
// In the launch's user information: whether the launch was an ordinary one (a number, 0 or 1).
inline constexpr std::string_view launchIsDefaultLaunchKey = "NSApplicationLaunchIsDefaultLaunchKey";

// Posts `didFinishLaunching` on the default in-process centre, on the calling thread, with this
// user information (empty: none).
void postDidFinishLaunching(boost::json::object userInfo = {});

}  // namespace kivo::platform::application
