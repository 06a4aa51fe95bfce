#include "TauriNativeBridge/NativeApple.h"

#include "platform/Base64.h"
#include "platform/LoginItem.h"
#include "platform/Pasteboard.h"
#include "platform/Platform.h"

#include <array>

namespace kivo::bridge {

using platform::Platform;

namespace {

[[noreturn]] void unsupported() { throw NativeFailure("unsupported", "Unsupported native operation."); }

// Methods whose services come with their own subsystems; until then they are refused like
// unknown ones.
bool isPendingService(const std::string& method) {
    static constexpr std::array<std::string_view, 8> names{
        "auth.signInWithApple", "drag.start",    "apple.permission", "apple.capabilities",
        "apple.completeSync",   "apple.watch",   "apple.execute",    "apple.delete"};
    for (auto name : names)
        if (method == name) return true;
    return false;
}

}  // namespace

Awaitable<json::value> NativeApple::perform(std::string method, json::object args, std::string id,
                                            NativeHost& host) {
    platform::MainActor::assertOnMain();
    if (method.starts_with("notifications.")) unsupported();
    if (method.starts_with("qa.")) co_return co_await qa.perform(std::move(method), std::move(args));
    if (method.starts_with("capture."))
        co_return co_await capture(std::move(method), std::move(args), std::move(id), host);
    if (isPendingService(method)) unsupported();
    if (method == "clipboard.read") co_return clipboardRead();
    if (method == "login.status") co_return loginStatus();
    if (method == "login.set") co_return loginSet(args);
    unsupported();
}

json::object NativeApple::clipboardRead() {
    auto& pasteboard = *Platform::current().pasteboard;
    json::object result;
    if (auto text = pasteboard.string(platform::pasteboard_type::string)) result["text"] = *text;
    if (auto html = pasteboard.string(platform::pasteboard_type::html)) result["html"] = *html;
    if (auto url = pasteboard.string(platform::pasteboard_type::url)) result["url"] = *url;
    if (auto png = pasteboard.imagePng())
        result["image"] = json::object{{"mimeType", "image/png"}, {"base64", platform::base64Encode(*png)}};
    return result;
}

json::object NativeApple::loginStatus() {
    auto& item = *Platform::current().loginItem;
    return {{"enabled", item.status() == platform::LoginItemStatus::enabled},
            {"requiresApproval", item.status() == platform::LoginItemStatus::requiresApproval}};
}

json::object NativeApple::loginSet(const json::object& args) {
    auto& item = *Platform::current().loginItem;
    if (json::optionalBool(args, "enabled") == true)
        item.registerItem();
    else
        item.unregisterItem();
    return loginStatus();
}

}  // namespace kivo::bridge
