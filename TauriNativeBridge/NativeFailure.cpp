/*
 * Checks request arguments and the URLs the native side may open. A required argument must be
 * present, a string and non-empty, or the call throws an "invalid_request" failure. https is
 * always allowed; plain http only to the literal loopback address, and only while the bundle names
 * the development channel.
 */
#include "TauriNativeBridge/NativeFailure.h"

#include "platform/Bundle.h"
#include "platform/Platform.h"
#include "platform/Url.h"

namespace kivo::bridge {

std::string requiredString(const json::object& args, std::string_view key) {
    if (auto* v = json::find(args, key); v && v->is_string() && !v->get_string().empty())
        return std::string(v->get_string());
    throw NativeFailure("invalid_request", "Missing " + std::string(key) + ".");
}

bool isDevelopmentChannel() {
    return platform::Platform::current().bundle->string("KivoDistributionChannel") == "development";
}

bool isLiteralLoopbackHTTP(const platform::Url& url) {
    if (url.scheme() != "http" || url.hasUserInfo()) return false;
    // Only the address as written passes, never another spelling that parses to it.
    auto& authority = url.authority();
    bool literal = authority == "127.0.0.1" || authority.starts_with("127.0.0.1:");
    return literal && url.host() == "127.0.0.1";
}

bool permitsNativeURL(const platform::Url& url) {
    if (url.scheme() == "https") return true;
    return isDevelopmentChannel() && isLiteralLoopbackHTTP(url);
}

bool permitsNativeURL(std::string_view text) {
    auto url = platform::Url::parse(text);
    return url && permitsNativeURL(*url);
}

}  // namespace kivo::bridge
