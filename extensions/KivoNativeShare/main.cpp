// KivoNativeShare: shares what its command line names with Kivo, as one kivo in the inbox that
// asks the host for review, and wakes the host. A desktop file makes it a target of "Open With".

#include "extensions/KivoNativeShare/ShareProgram.h"
#include "platform/core/Platform.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Bundle.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Only the services the share program uses: its own bundle, the app group's defaults and the
// notifications that tell the host.
kivo::platform::Platform sharePlatform() {
    using namespace kivo::platform;
    return Platform{
        .bundle = BundleInfo::loadMain(),
        .defaults = makeSqliteUserDefaultsStore(),
        .notifications = std::make_shared<NotificationCenter>(),
        .distributed = makeDbusDistributedNotificationCenter(),
    };
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(sharePlatform);
    auto status = kivo::share::runProgram(std::vector<std::string>(argv + 1, argv + argc));
    // The main actor's thread and the GLib pump run on: the process ends here, not through the
    // static destructors they may still need.
    std::fflush(nullptr);
    ::_exit(status);
}
