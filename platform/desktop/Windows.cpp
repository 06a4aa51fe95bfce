/*
 * Converts points between screen, window and content-view coordinates by subtracting origins, and
 * builds a model window server with one host window that is both key and main.
 */
#include "platform/desktop/Windows.h"

namespace kivo::platform {

Point convertFromScreen(const WindowInfo& window, Point point) {
    return {point.x - window.frame.origin.x, point.y - window.frame.origin.y};
}

Point convertToContentView(const WindowInfo& window, Point point) {
    if (!window.contentView) return point;
    return {point.x - window.contentView->origin.x, point.y - window.contentView->origin.y};
}

std::optional<WindowInfo> ModelWindowServer::window(std::int64_t number) const {
    for (const auto& info : list)
        if (info.number == number) return info;
    return std::nullopt;
}

std::shared_ptr<WindowServer> makeHostWindowServer() {
    auto server = std::make_shared<ModelWindowServer>();
    WindowInfo host;
    host.number = 1;
    // A present but empty content view: converting into it subtracts a zero origin and leaves the
    // point as it was.
    host.contentView = Rect{};
    server->list.push_back(host);
    server->key = host.number;
    server->main = host.number;
    return server;
}

}  // namespace kivo::platform
