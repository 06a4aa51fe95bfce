// The one URL parser: what it accepts, and the resolution of a reference against a URL.

#include "platform/core/Url.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using platform::Url;

TEST(UrlTest, AnHttpUrlWithoutAHostDoesNotParse) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://example.com/api", "https://example.com/api"},
        {"HTTP://127.0.0.1:8/x", "http://127.0.0.1:8/x"},
        // curl would read the host from the path of these.
        {"https://", std::nullopt},
        {"https:///api/static/model", std::nullopt},
        {"HTTPS:///api", std::nullopt},
        {"http:/127.0.0.1/x", std::nullopt},
        {"https:example.com", std::nullopt},
        // Schemes without a host keep their meaning.
        {"file:///tmp/a%20b", "file:///tmp/a%20b"},
    };
    for (auto& [text, expected] : cases) {
        auto url = Url::parse(text);
        EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, expected) << text;
    }
}

TEST(UrlTest, AReferenceToAnEmptyHostDoesNotResolve) {
    auto base = *Url::parse("https://example.com/dir/file");
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/other", "https://example.com/other"},
        {"next", "https://example.com/dir/next"},
        {"//elsewhere.example/x", "https://elsewhere.example/x"},
        {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
        {"///elsewhere.example/x", std::nullopt},
        {"https:///elsewhere.example/x", std::nullopt},
        {"http:/elsewhere.example/x", std::nullopt},
    };
    for (auto& [reference, expected] : cases) {
        auto url = base.resolving(reference);
        EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, expected) << reference;
    }
}

}  // namespace
}  // namespace kivo
