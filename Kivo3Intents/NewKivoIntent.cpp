/*
 * Brings the host forward for a new capture. It logs the call, stores a pending open request in
 * the shared defaults, and posts the openKivoOverlay notification. perform hops onto the main
 * actor's executor, where these steps run in that order.
 */
#include "Kivo3Intents/NewKivoIntent.h"

#include "Lib/KivoSharedDefaults.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/files/Bundle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace kivo::intents {

namespace {

using platform::intents::IntentResult;

constexpr const char* logSubsystem = "app.kivo.desktop.app.kivo3";
constexpr const char* logCategory = "intent";

std::string processName() {
    // The running program's short name, or "?" when it is null or empty.
    const char* name = program_invocation_short_name;
    return name && *name ? name : "?";
}

void log(const std::string& line) {
    // A journal that cannot be reached loses the line, as a full log would.
    sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%i", LOG_NOTICE, "SYSLOG_IDENTIFIER=%s",
                    processName().c_str(), "KIVO_SUBSYSTEM=%s", logSubsystem, "KIVO_CATEGORY=%s", logCategory,
                    nullptr);
}

platform::Awaitable<IntentResult> onMain() {
    std::optional<std::string> bundle;
    // A platform without bundle information logs "?" as the bundle.
    if (auto& info = platform::Platform::current().bundle) bundle = info->identifier();
    // This flag is only logged; the write and the post below run either way.
    bool reachable = lib::KivoSharedDefaults::suite() != nullptr;
    log(NewKivoIntent::logLine(processName(), bundle.value_or("?"), reachable));
    // Stored before the post, so that whoever reacts finds the request, and a host that was not
    // listening finds it later.
    lib::KivoSharedDefaults::writePendingOpen();
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification{std::string(lib::KivoSharedDefaults::openKivoOverlay), std::nullopt, {}});
    co_return IntentResult{};
}

}  // namespace

std::string NewKivoIntent::logLine(std::string_view process, std::string_view bundle, bool appGroupReachable) {
    // For process "kivo", bundle "?" and false, this yields "NewKivoIntent.perform — process=kivo
    // bundle=? appGroupReachable=false".
    std::string line = "NewKivoIntent.perform \u2014 process=";
    line += process;
    line += " bundle=";
    line += bundle;
    line += " appGroupReachable=";
    line += appGroupReachable ? "true" : "false";
    return line;
}

platform::Awaitable<IntentResult> NewKivoIntent::perform() const {
    // co_spawn with use_awaitable gives the caller an awaitable that resumes with onMain's result
    // once it has run on the main actor.
    return boost::asio::co_spawn(platform::MainActor::executor(), onMain(), boost::asio::use_awaitable);
}

}  // namespace kivo::intents
