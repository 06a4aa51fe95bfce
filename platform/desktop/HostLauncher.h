#pragma once
// Starting the host application when something needs it and it is not running, as the desktop
// would: its desktop file found by id in the XDG application folders, its Exec line started
// detached from the caller, and a wait for it to show up on the session bus.

#include <systemd/sd-bus.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kivo::platform {
class BundleInfo;
}  // namespace kivo::platform

namespace kivo::platform::host_launcher {

// The errors thrown here are PlatformErrors of this domain.
inline constexpr const char* errorDomain = "KivoHostLauncher";
enum : long { notFound = 1, unusableEntry = 2, launchFailed = 3 };

// The host's bundle identifier when the bundle names none ("KivoHostBundleIdentifier").
inline constexpr const char* builtInHostBundleIdentifier = "app.kivo.desktop";
// The bundle's "KivoHostBundleIdentifier" when it is a non-empty text, else the built-in one.
std::string hostBundleIdentifier(const BundleInfo& bundle);

// $XDG_DATA_HOME/applications, then <each of $XDG_DATA_DIRS>/applications (by default
// /usr/local/share and /usr/share): the folders of desktop files, the first taking precedence.
// Only absolute entries count.
std::vector<std::filesystem::path> applicationFolders();

struct DesktopFile {
    std::filesystem::path path;
    std::string contents;
};

// The desktop file with the id `desktopId` in the first application folder that has one, read
// whole. A file in a subfolder has its relative path as id with "/" written "-" ("kde-a.desktop"
// may be kde/a.desktop). Every name below the application folder is opened without following a
// link. None when no folder has it, or when `desktopId` cannot be an id (not ending in
// ".desktop", holding "/").
std::optional<DesktopFile> findDesktopFile(std::string_view desktopId);

// The command line of an Exec value as the file holds it (its string escapes still in place):
// arguments split at unquoted blanks, double quotes with their backslash escapes undone, field
// codes (%f %F %u %U %i %c %k and the deprecated ones) dropped, "%%" kept as "%". An argument
// that was only field codes goes with them. None when the value is malformed: an open quote, an
// unknown field code, no program.
std::optional<std::vector<std::string>> parseExec(std::string_view value);

// The command of the [Desktop Entry] group of a desktop file's contents. Throws PlatformError
// (unusableEntry) for an entry that is Hidden, has no Exec, or whose Exec is malformed; `path`
// names the file in that error.
std::vector<std::string> desktopEntryCommand(std::string_view contents, const std::filesystem::path& path);

// Starts `command` detached: a session of its own, standard streams on /dev/null, reaped when it
// ends. Its process id; throws PlatformError (launchFailed) when it cannot be started.
pid_t launchDetached(std::vector<std::string> command);

// Finds `desktopId`, and starts its command with `arguments` appended. Throws PlatformError:
// notFound, unusableEntry, launchFailed.
pid_t launch(std::string_view desktopId, const std::vector<std::string>& arguments);

// Whether the well-known `name` has an owner on `bus` (the caller's own connection, which no
// other thread serves); none when the bus cannot say.
std::optional<bool> nameHasOwner(sd_bus* bus, const std::string& name);
// The same, false when the bus cannot say.
bool hasOwner(sd_bus* bus, const std::string& name);
// Waits until `name` has an owner on `bus`, at most `limit`; whether it has one then. Sleeps on
// the bus for the owner's change, without polling.
bool waitForOwner(sd_bus* bus, const std::string& name, std::chrono::milliseconds limit);

}  // namespace kivo::platform::host_launcher
