// The C functions of include/kivo_native.h.

#include "kivo_native.h"

#include "Features/NativeNotifications.h"
#include "Lib/Kivo3NativeInbox.h"
#include "TauriNativeBridge/DesktopPlatform.h"
#include "TauriNativeBridge/HostCallback.h"
#include "TauriNativeBridge/NativeCapture.h"
#include "TauriNativeBridge/NativeHost.h"
#include "platform/core/Thread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <unistd.h>

using kivo::bridge::NativeCapture;
using kivo::bridge::NativeHost;
using kivo::platform::MainActor;
using kivo::platform::ThreadError;

namespace {

constexpr std::string_view kForkedCode = "forked_process";
constexpr std::string_view kForkedMessage =
    "The native library cannot be used in a process forked from the one that started it.";

// The process the library's threads run in: the one of its first call.
std::atomic<pid_t> serving{0};

// Whether this process was forked from the one the library serves: the library's threads did not
// come along, so nothing handed to them would ever be done.
bool forked() {
    const pid_t self = ::getpid();
    pid_t first = 0;
    return !serving.compare_exchange_strong(first, self) && first != self;
}

// The library's first call puts its platform in force, unless a program that links its code did
// so already. From then on the user's clicks on its notifications are heard, also before boot:
// the handler keeps them for notifications.takeOpen. While the library's main thread cannot be
// made (a sandbox that refuses threads, a process out of them) nothing can be done: the error,
// and the next call tries again.
std::optional<ThreadError> start() {
    try {
        MainActor::context();
    } catch (const ThreadError& e) {
        return e;
    }
    static std::once_flag once;
    std::call_once(once, [] {
        kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
        MainActor::post([] { kivo::features::NativeNotifications::shared(); });
    });
    return std::nullopt;
}

// Answers the request at once, on the calling thread, with `code` and `message`.
void refuse(const char* request, kivo_native_callback reply, std::string_view code, std::string_view message) {
    if (!request || !reply) return;
    if (auto refused = NativeHost::refusal(request, code, message)) reply(refused->c_str());
}

}  // namespace

extern "C" {

int32_t kivo_native_abi_version(void) {
    if (!forked()) (void)start();
    return 1;
}

void kivo_native_request(const char* request, kivo_native_callback reply) {
    // Answered here and now: a request that waited for threads that are not there would never
    // end.
    if (forked()) return refuse(request, reply, kForkedCode, kForkedMessage);
    if (auto failed = start()) return refuse(request, reply, "native_error", failed->what());
    if (!request || !reply) return;
    std::string_view text(request);
    // A large text is read here, and the document is the library's own copy of it: copying it
    // first would cost more than reading it. Small texts are copied and read on the main actor.
    constexpr std::size_t kReadHere = 1 << 20;
    if (text.size() >= kReadHere) {
        auto document = NativeHost::read(text);
        MainActor::post([document = std::move(document), reply]() mutable {
            NativeHost::shared().acceptDocument(std::move(document), reply);
        });
        return;
    }
    MainActor::post([bytes = std::string(text), reply]() mutable { NativeHost::shared().accept(std::move(bytes), reply); });
}

void kivo_native_cancel(const char* id) {
    if (forked() || start()) return;
    if (!id) return;
    MainActor::post([id = std::string(id)]() mutable {
        boost::asio::co_spawn(MainActor::executor(), NativeHost::shared().cancel(std::move(id)),
                              boost::asio::detached);
    });
}

void kivo_native_boot(kivo_native_callback event) {
    if (forked() || start()) return;
    // The boot sends events itself: inside a host callback it waits until that has returned.
    if (MainActor::isOnMain() && !kivo::bridge::host_callback::running()) {
        NativeCapture::shared().install(event);
        return;
    }
    MainActor::post([event] { NativeCapture::shared().install(event); });
}

int32_t kivo_native_take_review_launch(void) {
    if (forked() || start()) return 0;
    try {
        return kivo::lib::Kivo3NativeInbox::takeReviewLaunch() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
