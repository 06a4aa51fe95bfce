// The C functions of include/kivo_native.h.

#include "kivo_native.h"

#include "TauriNativeBridge/NativeHost.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

using kivo::bridge::NativeHost;
using kivo::platform::MainActor;

extern "C" {

int32_t kivo_native_abi_version(void) { return 1; }

void kivo_native_request(const char* request, kivo_native_callback reply) {
    if (!request || !reply) return;
    auto bytes = kivo::platform::json::repairUtf8(std::string(request));
    MainActor::post([bytes = std::move(bytes), reply]() mutable { NativeHost::shared().accept(std::move(bytes), reply); });
}

void kivo_native_cancel(const char* id) {
    if (!id) return;
    MainActor::post([id = std::string(id)]() mutable {
        boost::asio::co_spawn(MainActor::executor(), NativeHost::shared().cancel(std::move(id)),
                              boost::asio::detached);
    });
}

}  // extern "C"
