#pragma once
// Which addresses the native side may reach on its own: the one URL policy of the bridge and of
// the capture code beside the shared store.

#include <string_view>

namespace kivo::platform {
class Url;
}

namespace kivo::lib {

// https anywhere, whatever the URL holds; http to the literal 127.0.0.1 only in the
// "development" channel, and then without user information (see isLiteralLoopbackHTTP).
bool permitsNativeURL(const platform::Url& url);
bool permitsNativeURL(std::string_view url);

// http to the loopback address written exactly as 127.0.0.1, without user information, so that
// nothing like "http://127.0.0.1@example.com/" can pass for loopback.
bool isLiteralLoopbackHTTP(const platform::Url& url);

// Whether the main bundle's distribution channel is "development".
bool isDevelopmentChannel();

}  // namespace kivo::lib
