/*
 * Decides whether the native side may reach a URL. Any https URL passes, and plain http passes
 * only to literal loopback and only when the main bundle's KivoDistributionChannel string is
 * "development". The text overload parses first, so text that fails to parse is refused.
 */
#include "Lib/NativeURLPolicy.h"

#include "platform/core/Platform.h"
#include "platform/core/Url.h"
#include "platform/files/Bundle.h"

namespace kivo::lib {

bool isDevelopmentChannel() {
    auto& bundle = platform::Platform::current().bundle;
    return bundle && bundle->string("KivoDistributionChannel") == "development";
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

}  // namespace kivo::lib
