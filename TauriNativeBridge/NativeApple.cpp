#include "TauriNativeBridge/NativeApple.h"

#include "Features/NativeDrag.h"
#include "Features/NativeNotifications.h"

#include "platform/Base64.h"
#include "platform/LoginItem.h"
#include "platform/Pasteboard.h"
#include "platform/Platform.h"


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
        if (family ? method.starts_with(name.substr(0, name.size() - 1)) : method == name) return &route;
    }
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
        features::NativeDrag::shared().start(args);
        co_return nullptr;
    case Service::capture: co_return co_await capture(std::move(method), std::move(args), std::move(id), host);
    case Service::apple: co_return co_await apple(std::move(method), std::move(args), std::move(id), host);
    case Service::clipboardRead: co_return clipboardRead();
    case Service::loginStatus: co_return loginStatus();
    case Service::loginSet: co_return loginSet(args);
    }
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
