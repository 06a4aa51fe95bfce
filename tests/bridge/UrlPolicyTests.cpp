#include "Lib/NativeFailure.h"
#include "platform/core/Url.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <gtest/gtest.h>

#include <unordered_set>

namespace kivo {
namespace {

using bridge::permitsNativeURL;

TEST(PermitsNativeURL, HttpsAnywhereAndPlainHttpOnlyToTheLiteralLoopbackInDevelopment) {
    struct Case {
        const char* url;
        bool development;  // permitted in the "development" channel
        bool release;      // permitted in every other channel
    };
    const Case cases[] = {
        {"https://example.com/upload?x=1", true, true},
        {"https://127.0.0.1:8443/", true, true},
        {"http://127.0.0.1/", true, false},
        {"http://127.0.0.1:49152/put?a=b", true, false},
        {"http://localhost:8080/", false, false},
        {"http://127.1/", false, false},
        {"http://2130706433/", false, false},
        {"http://0x7f.0.0.1/", false, false},
        {"http://[::1]/", false, false},
        {"http://127.0.0.2/", false, false},
        {"http://127.0.0.1.example.com/", false, false},
        // User information: https passes whatever it holds; loopback http never has any.
        {"https://user@example.com/", true, true},
        {"https://user:pass@127.0.0.1:8443/x", true, true},
        {"https://127.0.0.1@example.com/", true, true},
        {"http://127.0.0.1@example.com/", false, false},
        {"http://127.0.0.1:80@example.com/", false, false},
        {"http://user:pass@127.0.0.1/", false, false},
        {"http://user@127.0.0.1:8080/", false, false},
        {"http://example.com/", false, false},
        {"ftp://127.0.0.1/", false, false},
        {"file:///etc/passwd", false, false},
        {"HTTPS://example.com/", false, false},
        {"example.com/path", false, false},
        {"", false, false},
        {"https://", false, false},
        // No host as written: curl would take one from the path.
        {"https:///api/static/model", false, false},
        {"https:/example.com/", false, false},
        {"http:///127.0.0.1/", false, false},
    };
    test::TemporaryHome home;
    const std::pair<boost::json::object, bool> channels[] = {
        {{{"KivoDistributionChannel", "development"}}, true},
        {{{"KivoDistributionChannel", "appstore"}}, false},
        {{{"KivoDistributionChannel", "Development"}}, false},
        {{{"KivoDistributionChannel", 1}}, false},
        {{}, false},
    };
    for (auto& [bundle, development] : channels) {
        home.setBundle(bundle);
        for (auto& c : cases)
            EXPECT_EQ(permitsNativeURL(c.url), development ? c.development : c.release)
                << c.url << " in " << boost::json::serialize(bundle);
    }
}

TEST(ContractIDs, CompareAndHashAsTheirTextAndAreBareStringsInJson) {
    bridge::CreateActionID a{"kivo3-create-task"}, b{"kivo3-create-task"}, c{"kivo3-create-note"};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::unordered_set<bridge::CreateActionID>({a, b, c}).size(), 2u);
    auto value = boost::json::value_from(a);
    EXPECT_EQ(value, "kivo3-create-task");
    EXPECT_EQ(boost::json::value_to<bridge::CreateActionID>(value), a);
    EXPECT_EQ((bridge::EntityTypeID{""}), (bridge::EntityTypeID{""}));
}

}  // namespace
}  // namespace kivo
