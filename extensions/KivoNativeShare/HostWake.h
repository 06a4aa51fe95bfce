#pragma once
// Waking the host application after a share was delivered: a running host is told through the
// distributed notification; one that is not running is launched in the background, after the
// review-launch marker has been written, with "--minimized" and "--native-inbox".
//
// The host is found as follows, for the host bundle identifier (the share program's
// "KivoHostBundleIdentifier", else the built-in one):
//  1. The containing application: the share program installed inside the host's folder,
//         <host>/Info.json                 {"BundleIdentifier": <host id>, "BundleExecutable": <name>}
//         <host>/<name>                    the host's executable
//         <host>/PlugIns/KivoNativeShare/bin/KivoNativeShare
//     that is the folder three levels above the share program's own folder. It counts only when
//     its identifier equals the host bundle identifier exactly and it names an executable file.
//  2. Otherwise the desktop file "<host id>.desktop" in the XDG application folders, whose Exec
//     program (looked up on PATH) is the host's executable.
// The host runs when the application's bus name (platform::services_bus::name, which the library
// takes at boot), or the host identifier as a bus name, has an owner on the session bus, however
// the host was started (through a script, env, a sandbox or a self-unpacking image) and whether
// or not it can be found: the bus is asked first. Only where no session bus answers does it run
// when some process's executable (/proc/PID/exe) is the host's executable: a copy of the host
// elsewhere does not count then.

#include "platform/core/Task.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {
class BundleInfo;
}

namespace kivo::share {

inline constexpr std::string_view minimizedArgument = "--minimized";
inline constexpr std::string_view nativeInboxArgument = "--native-inbox";
inline constexpr std::chrono::milliseconds defaultLaunchLimit{10'000};

struct HostApplication {
    // The host's folder, or its desktop file.
    std::filesystem::path location;
    // Canonical; empty when the program cannot be found.
    std::filesystem::path executable;
    // What starts it, before the launch arguments.
    std::vector<std::string> command;
};

// The host for `bundle` (the share program's own bundle information). Throws the file error
// "no such file" when there is none; a desktop file that cannot be used gives its own error.
HostApplication resolveHost(const platform::BundleInfo& bundle);

// Whether some process runs `executable` (processes whose executable cannot be read are passed over).
bool isRunning(const std::filesystem::path& executable);

// Whether the session bus knows a running host: the application's bus name, or else the host
// identifier `hostId` as a bus name, has an owner. None when no session bus answers.
std::optional<bool> hostOnBus(const std::string& hostId);

// Tells or launches the host; the launch's answer is awaited at most `launchLimit`. Throws the
// resolution's, the marker's or the launch's error, the time-out or the cancellation error.
platform::Awaitable<void> wakeHost(std::chrono::milliseconds launchLimit = defaultLaunchLimit);

}  // namespace kivo::share
