/*
 * Finds the host application and wakes it. resolveHost first tries an application folder three
 * levels above this bundle whose Info.json carries the host identifier, then a desktop file named
 * after that identifier, whose Exec program is located as a launch would find it. wakeHost asks
 * the session bus whether the host is up, and only when the bus gives no answer resolves the host
 * and scans /proc for its executable. A running host is sent a distributed notification; otherwise
 * the review launch is marked and the host's command is started detached, then awaited within the
 * given limit.
 */
#include "extensions/KivoNativeShare/HostWake.h"

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/ShareProviderRequest.h"
#include "platform/core/Background.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/dbus/Services.h"
#include "platform/dbus/SessionBus.h"
#include "platform/desktop/HostLauncher.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::share {

namespace fs = std::filesystem;
namespace launcher = platform::host_launcher;
using platform::PlatformError;
namespace file_error = platform::file_error;

namespace {

std::optional<fs::path> canonicalExecutable(const fs::path& path) {
    // realpath resolves links and relative parts, so the result can be compared with the canonical
    // targets of /proc/<pid>/exe links in isRunning.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    struct stat info {};
    // stat follows to the final file: a directory, a missing file or a file this process may not
    // execute gives nullopt.
    if (::stat(resolved.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(resolved.get(), X_OK) != 0)
        return std::nullopt;
    return fs::path(resolved.get());
}

// The program an Exec line names, found as the launch finds it: a path as it is, a bare name on
// PATH.
std::optional<fs::path> programLocation(const std::string& program) {
    // A program with a slash is taken as a path, relative to the working directory, and PATH is
    // not searched.
    if (program.find('/') != std::string::npos) return canonicalExecutable(program);
    const char* variable = std::getenv("PATH");
    // An unset or empty PATH falls back to this list.
    std::string_view list = variable && *variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = list.find(':');
        auto entry = list.substr(0, colon);
        // Empty entries, as in "a::b", are skipped rather than read as the working directory.
        if (!entry.empty())
            if (auto found = canonicalExecutable(fs::path(entry) / program)) return found;
        // For PATH "/x:/y", "/x" is tried, the list becomes "/y", "/y" is tried, and with no colon
        // left the search ends.
        if (colon == std::string_view::npos) return std::nullopt;
        list.remove_prefix(colon + 1);
    }
}

std::optional<HostApplication> containingApplication(const platform::BundleInfo& own, const std::string& hostId) {
    if (own.path().empty()) return std::nullopt;
    // A bundle at A/B/C/Ext gives the candidate A.
    auto candidate = own.path().parent_path().parent_path().parent_path();
    auto info = platform::BundleInfo::load(candidate / "Info.json", candidate);
    if (info->identifier() != hostId) return std::nullopt;
    auto name = info->string("BundleExecutable");
    // The executable name is joined to the candidate only if isFolderName accepts it.
    if (!name || !platform::folders::isFolderName(*name)) return std::nullopt;
    auto executable = canonicalExecutable(candidate / *name);
    if (!executable) return std::nullopt;
    // The command here is the executable alone, with no arguments.
    return HostApplication{candidate, *executable, {executable->string()}};
}

}  // namespace

HostApplication resolveHost(const platform::BundleInfo& bundle) {
    auto hostId = launcher::hostBundleIdentifier(bundle);
    if (auto containing = containingApplication(bundle, hostId)) return std::move(*containing);
    auto file = launcher::findDesktopFile(hostId + ".desktop");
    // Neither a containing application nor a desktop file: the host cannot be found.
    if (!file) throw PlatformError::file(file_error::noSuchFile);
    auto command = launcher::desktopEntryCommand(file->contents, file->path);
    auto executable = programLocation(command.front());
    // An Exec program not found leaves the executable empty, which isRunning counts as not
    // running; the command is still launched as written.
    return HostApplication{file->path, executable.value_or(fs::path()), std::move(command)};
}

bool isRunning(const fs::path& executable) {
    if (executable.empty()) return false;
    struct CloseDir {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc) return false;
    while (auto* entry = ::readdir(proc.get())) {
        std::string_view name = entry->d_name;
        // Only all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        char target[PATH_MAX];
        auto link = "/proc/" + std::string(name) + "/exe";
        // readlink writes no terminator, so its length bounds the comparison; links it cannot read
        // return -1 and are skipped.
        auto length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0 && std::string_view(target, std::size_t(length)) == executable.native()) return true;
    }
    return false;
}

std::optional<bool> hostOnBus(const std::string& hostId) {
    sd_bus* bus = platform::session_bus::open();
    if (!bus) return std::nullopt;
    auto owned = launcher::nameHasOwner(bus, platform::services_bus::name);
    // A host whose library has not taken its name yet still owns its own identifier, as desktop
    // applications do; an identifier that is no bus name tells nothing.
    if (owned && !*owned && launcher::nameHasOwner(bus, hostId).value_or(false)) owned = true;
    sd_bus_flush_close_unref(bus);
    return owned;
}

platform::Awaitable<void> wakeHost(std::chrono::milliseconds launchLimit) {
    auto bundle = platform::Platform::current().bundle;
    const auto own = bundle ? *bundle : platform::BundleInfo();

    // The bus is asked before the host is looked for: a running host is told however it was
    // installed, and the desktop file is needed only to start one.
    std::optional<HostApplication> host;
    // nullopt means the bus could not be opened or gave no answer; only then is /proc scanned.
    auto running = hostOnBus(launcher::hostBundleIdentifier(own));
    if (!running) {
        host = resolveHost(own);
        running = isRunning(host->executable);
    }
    if (*running) {
        platform::DistributedNotificationCenter::defaultCenter().post(lib::Kivo3NativeInbox::reviewRequested,
                                                                      lib::KivoSharedDefaults::suiteName());
        co_return;
    }
    // When the bus answered that the host is not running, the host has not been resolved yet.
    if (!host) host = resolveHost(own);

    // Marked before the launch starts.
    lib::Kivo3NativeInbox::markReviewLaunch();

    auto command = std::move(host->command);
    command.emplace_back(minimizedArgument);
    command.emplace_back(nativeInboxArgument);
    auto request = lib::ShareProviderRequest<bool>::make();
    // A detached start reports only that the program started: that is the running application.
    std::function<void()> start = [request, command] {
        // The launch runs on the background pool; a positive process id finishes the request with
        // true, anything else with an error.
        boost::asio::post(platform::backgroundPool(), [request, command]() mutable {
            try {
                if (launcher::launchDetached(std::move(command)) > 0) request->finish(true);
                else request->finish(std::make_exception_ptr(PlatformError::file(file_error::executableLoad)));
            } catch (...) {
                request->finish(std::current_exception());
            }
        });
    };
    // A named local, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto launched = request->value(launchLimit, std::move(start));
    co_await std::move(launched);
}

}  // namespace kivo::share
