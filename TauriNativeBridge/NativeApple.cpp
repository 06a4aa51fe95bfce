/*
 * Routes a bridge method name to the service that answers it, on the main actor. perform finds the
 * first entry in kRoutes that matches the name, then either hands the call to a feature, to the
 * capture or apple handlers, or answers it here for the clipboard, drag and login-item methods.
 * methods() lists that same table, in order. A clipboard whose contents are not at hand is read on
 * a thread of its own, so the main actor goes on meanwhile.
 */
#include "TauriNativeBridge/NativeApple.h"

#include "Features/NativeDrag.h"
#include "Features/NativeNotifications.h"

#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Background.h"
#include "platform/core/Base64.h"
#include "platform/core/Platform.h"
#include "platform/desktop/LoginItem.h"


namespace kivo::bridge {

using platform::Platform;

namespace {

[[noreturn]] void unsupported() { throw NativeFailure("unsupported", "Unsupported native operation."); }

enum class Service { notifications, qa, signIn, drag, capture, apple, clipboardRead, loginStatus, loginSet };

struct Route {
    std::string_view name;
    Service service;
};

// The first entry that matches wins.
constexpr Route kRoutes[]{
    {"notifications.*", Service::notifications},
    {"qa.*", Service::qa},
    {"auth.signInWithApple", Service::signIn},
    {"drag.start", Service::drag},
    {"capture.openRequests", Service::capture},
    {"capture.pending", Service::capture},
    {"capture.ack", Service::capture},
    {"capture.fileInfo", Service::capture},
    {"capture.upload", Service::capture},
    {"capture.asset", Service::capture},
    {"capture.roster", Service::capture},
    {"capture.snapshot", Service::capture},
    {"capture.file", Service::capture},
    {"capture.identity", Service::capture},
    {"apple.permission", Service::apple},
    {"apple.capabilities", Service::apple},
    {"apple.completeSync", Service::apple},
    {"apple.watch", Service::apple},
    {"apple.execute", Service::apple},
    {"apple.delete", Service::apple},
    {"clipboard.read", Service::clipboardRead},
    {"login.status", Service::loginStatus},
    {"login.set", Service::loginSet},
};

const Route* routeOf(std::string_view method) {
    for (const auto& route : kRoutes) {
        std::string_view name = route.name;
        bool family = name.ends_with(".*");
        // A family entry drops only the "*", keeping the dot: "notifications.*" matches
        // "notifications.list" but neither "notifications" nor "notificationsX". An exact entry
        // needs the whole name to be equal.
        if (family ? method.starts_with(name.substr(0, name.size() - 1)) : method == name) return &route;
    }
    // An unmatched name makes perform throw "unsupported" before any service is touched.
    return nullptr;
}

}  // namespace

std::vector<std::string_view> NativeApple::methods() {
    std::vector<std::string_view> names;
    for (const auto& route : kRoutes) names.push_back(route.name);
    return names;
}

Awaitable<json::value> NativeApple::perform(std::string method, json::object args, std::string id,
                                            NativeHost& host) {
    // Every branch below runs on the main actor, including the auth member, which is made and
    // destroyed there.
    platform::MainActor::assertOnMain();
    const Route* route = routeOf(method);
    if (!route) unsupported();
    switch (route->service) {
    case Service::notifications:
        co_return co_await features::NativeNotifications::shared().perform(std::move(method), std::move(args));
    case Service::qa: co_return co_await qa.perform(std::move(method), std::move(args));
    case Service::signIn: {
        auto credential = co_await auth.signIn();
        co_return credential.toJSON();
    }
    case Service::drag:
        // Starting a drag does not wait for it to end, so the request answers null at once.
        features::NativeDrag::shared().start(args);
        co_return nullptr;
    case Service::capture: co_return co_await capture(std::move(method), std::move(args), std::move(id), host);
    case Service::apple: co_return co_await apple(std::move(method), std::move(args), std::move(id), host);
    case Service::clipboardRead: co_return co_await clipboardRead();
    case Service::loginStatus: co_return loginStatus();
    case Service::loginSet: co_return loginSet(args);
    }
    // Every enumerator returns in the switch above, so this is reached only if the service value
    // lies outside the enum.
    unsupported();
}

namespace {

// The answer from one reading of the pasteboard.
json::object clipboardAnswer(const std::vector<platform::PasteboardItem>& items) {
    using platform::Pasteboard;
    namespace type = platform::pasteboard_type;
    json::object result;
    // Each kind is added only when the pasteboard holds it, so an empty pasteboard answers {}.
    if (auto text = Pasteboard::string(items, type::string)) result["text"] = *text;
    if (auto html = Pasteboard::string(items, type::html)) result["html"] = *html;
    if (auto url = Pasteboard::string(items, type::url)) result["url"] = *url;
    if (auto png = Pasteboard::imagePng(items))
        result["image"] = json::object{{"mimeType", "image/png"}, {"base64", platform::base64Encode(*png)}};
    return result;
}

}  // namespace

Awaitable<json::value> NativeApple::clipboardRead() {
    auto pasteboard = Platform::current().pasteboard;
    // A pasteboard that can be read at once is read and answered right here, on the calling
    // thread, with no thread of its own.
    if (pasteboard->readsWithoutWaiting()) co_return clipboardAnswer(pasteboard->items());
    // The desktop's clipboard answers when its owner does: read and decode on a thread of the
    // read's own, so that neither the main actor nor the pool waits. A cancelled request ends at
    // once, and its read stops and lets the owner go.
    auto read = [pasteboard](std::stop_token stop) {
        auto items = pasteboard->itemsUntil(stop);
        // Nobody waits for the answer any more: no image is decoded for it.
        if (stop.stop_requested()) return json::object{};
        return clipboardAnswer(items);
    };
    co_return co_await platform::onOwnThreadStoppable(std::move(read), platform::WhenCancelled::stopWaiting);
}

json::object NativeApple::loginStatus() {
    auto& item = *Platform::current().loginItem;
    // Both flags are false when the item is neither enabled nor waiting for approval.
    return {{"enabled", item.status() == platform::LoginItemStatus::enabled},
            {"requiresApproval", item.status() == platform::LoginItemStatus::requiresApproval}};
}

json::object NativeApple::loginSet(const json::object& args) {
    auto& item = *Platform::current().loginItem;
    // Only an explicit true registers the item; false or a missing key unregisters it.
    if (json::optionalBool(args, "enabled") == true)
        item.registerItem();
    else
        item.unregisterItem();
    // The answer is the status read after the change, so the host sees the state that actually
    // resulted, which may be requiresApproval instead of enabled.
    return loginStatus();
}

}  // namespace kivo::bridge
