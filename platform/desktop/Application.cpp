/*
 * Moves the caller's user information into a didFinishLaunching notification, its optional middle
 * field empty, and posts it on the default in-process centre.
 */
#include "platform/desktop/Application.h"

#include "platform/dbus/NotificationCenter.h"

#include <string>

namespace kivo::platform::application {

void postDidFinishLaunching(boost::json::object userInfo) {
    NotificationCenter::defaultCenter().post(
        Notification{std::string(didFinishLaunching), std::nullopt, std::move(userInfo)});
}

}  // namespace kivo::platform::application
