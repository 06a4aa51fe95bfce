// The qa.* methods through the C functions, against a descriptor served on the loopback address.

#include "TauriNativeBridge/NativeApple.h"
#include "TauriNativeBridge/NativeHost.h"
#include "TauriNativeBridge/NativeQA.h"
#include "kivo_native.h"
#include "platform/defaults/UserDefaults.h"
#include "speech/NativeModels.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Redirects.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace kivo {
namespace {

using boost::json::object;
using boost::json::value;
using bridge::NativeQA;
using test::errorValue;
using test::MessageLog;

// Twelve lower-case hexadecimal characters; the descriptor checks below reject 11, 13 and upper
// case.
constexpr const char* kEnvironmentId = "abcdef123456";
// Both are the same 40 hexadecimal digits, differing only in case.
constexpr const char* kSHA = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kUpperSHA = "0123456789ABCDEF0123456789ABCDEF01234567";

// The expected error values, compared whole against each final message's value.
const object kRequired = errorValue("invalid_environment", "A QA environment URL and source SHA are required.");
const object kIncomplete =
    errorValue("invalid_environment", "The QA environment descriptor is incomplete or belongs to another build.");
const object kExpired = errorValue("expired_environment", "The QA environment has expired.");
const object kNoMatch = errorValue("invalid_environment", "The selected environment did not match the requested build.");
const object kCancelled = errorValue("cancelled", "Operation cancelled.");

// A descriptor that passes every check. Its endpoints point elsewhere, and a load replaces them
// with addresses on the configured base. The numeric callback is dropped, and media and label are
// kept as they are.
object validDescriptor() {
    return {{"schemaVersion", 1},
            {"environmentId", kEnvironmentId},
            {"source", {{"sha", kSHA}, {"branch", "main"}}},
            {"expiresAt", "2999-01-01T00:00:00Z"},
            {"endpoints", {{"sync", "https://elsewhere/sync"}, {"api", "https://elsewhere/api"},
                           {"websocket", "wss://elsewhere/ws"}, {"storage", "https://elsewhere/storage"},
                           {"media", "https://media.example/"}, {"callback", 7}}},
            {"label", "QA 12"}};
}

class QATest : public ::testing::Test {
protected:
    void SetUp() override {
        MessageLog::instance().clear();
        test::installProductionRouter();
        // A responder is in place before the server starts, so no request can find it empty.
        serve(validDescriptor());
        // The redirect routes are registered before the catch-all, so cpp-httplib matches their
        // paths first, and the catch-all records only the requests it serves.
        test::addRedirects(server.http());
        server.http().Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::function<void(const httplib::Request&, httplib::Response&)> respond;
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(request.path);
                // The responder is copied under the lock and called outside it, so a responder
                // that blocks, as in the cancellation test, holds neither respondTo nor paths().
                respond = respond_;
            }
            respond(request, response);
        });
        server.start();
    }
    void TearDown() override { MessageLog::instance().clear(); }

    void respondWith(std::function<void(httplib::Response&)> respond) {
        respondTo([respond = std::move(respond)](const httplib::Request&, httplib::Response& r) { respond(r); });
    }
    void respondTo(std::function<void(const httplib::Request&, httplib::Response&)> respond) {
        std::lock_guard lock(mutex_);
        respond_ = std::move(respond);
    }
    void serve(const value& body, int status = 200) {
        serveText(boost::json::serialize(body), status);
    }
    void serveText(std::string body, int status = 200) {
        respondWith([body = std::move(body), status](httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/json");
        });
    }
    // The descriptor's address answers `status` on the way, through `hops` - 1 more redirects of
    // it, to `target`; "/moved/descriptor" serves the valid descriptor.
    void redirectDescriptor(int status, int hops, const std::string& target) {
        // For example, status 302 with 2 hops makes Location a redirect path that redirects once
        // more to target. With 1 hop, Location is target itself.
        auto first = hops > 1 ? server.url(test::redirectPath(status, hops - 1, target)) : target;
        respondTo([status, first](const httplib::Request& request, httplib::Response& response) {
            // The final target in every chain; it answers the valid descriptor with the default
            // status 200.
            if (request.path == "/moved/descriptor") {
                response.set_content(boost::json::serialize(validDescriptor()), "application/json");
                return;
            }
            response.status = status;
            response.set_header("Location", first);
        });
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

    std::shared_ptr<platform::UserDefaults> defaults() { return home->defaults->standard(); }
    std::string environmentURL(const std::string& id = kEnvironmentId) { return server.url("/envs/" + id); }
    void configure(const std::string& url, const std::string& sha = kSHA) {
        defaults()->set("Kivo3QABackendURL", url);
        defaults()->set("Kivo3QASourceSHA", sha);
    }
    // Both selection keys get a placeholder, so a test can see whether a call removed them.
    void setConfirmedKeys() {
        defaults()->set("TarvexSelectedEnvironmentID", std::string("old"));
        defaults()->set("TarvexSelectedSourceSHA", std::string("old"));
    }
    bool hasConfirmedKeys() {
        // Either key being present counts as confirmed.
        return defaults()->get("TarvexSelectedEnvironmentID") || defaults()->get("TarvexSelectedSourceSHA");
    }

    std::string start(const std::string& method, const value& args = object{}) {
        std::string id = "qa";
        // Ids run qa1, qa2, and so on within one fixture, so no two requests share an id.
        id += std::to_string(++counter_);
        test::sendRequest(id, method, args);
        return id;
    }
    // The final message of one request, without its id.
    object call(const std::string& method, const value& args = object{}) {
        auto id = start(method, args);
        auto messages = MessageLog::instance().waitFinal(id);
        // Each request must produce exactly one final message; dropping its id lets tests compare
        // the rest whole.
        EXPECT_EQ(messages.size(), 1u) << method;
        auto message = messages.back();
        message.erase("id");
        return message;
    }
    object load() { return call("qa.environment"); }
    object select(const value& args) { return call("qa.selected", args); }
    static object result(const value& v) { return {{"event", "result"}, {"value", v}}; }
    static object error(const object& e) { return {{"event", "error"}, {"value", e}}; }

private:
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::function<void(const httplib::Request&, httplib::Response&)> respond_;
    int counter_ = 0;

public:
    test::TemporaryHome home;
    // Last, so that it stops before anything its handlers use is destroyed.
    test::LoopbackServer server;
};

TEST_F(QATest, ReleaseChannelsRefuseEveryMethodAndTouchNothing) {
    configure(environmentURL());
    // Absent, a different channel, a near-spelling that differs in case or by a trailing space,
    // and a number: none of them enables the QA methods.
    const std::vector<std::optional<value>> channels{std::nullopt, value("appstore"), value("Development"),
                                                     value("development "), value(1)};
    for (auto& channel : channels) {
        object bundle{{"BundleIdentifier", "app.kivo.test"}};
        // A nullopt entry leaves the channel key out of the bundle.
        if (channel) bundle["KivoDistributionChannel"] = *channel;
        home.setBundle(bundle);
        setConfirmedKeys();
        for (const char* method : {"qa.selected", "qa.environment", "qa.anything"}) {
            EXPECT_EQ(call(method, object{{"environmentId", kEnvironmentId}, {"sourceSha", kSHA}}),
                      error(errorValue("unsupported", "QA overrides are disabled in release channels.")))
                << method << " " << (channel ? boost::json::serialize(*channel) : "absent");
        }
        // The refusal leaves the confirmed keys as they were.
        EXPECT_TRUE(hasConfirmedKeys());
    }
    // No channel led to a request to the server.
    EXPECT_TRUE(paths().empty());
}

TEST_F(QATest, LoadsTheCheckedDescriptorAndRewritesItsEndpoints) {
    // An upper-case configured SHA matches the descriptor's lower-case one.
    configure(environmentURL() + "/", kUpperSHA);
    auto expected = validDescriptor();
    auto base = environmentURL();
    auto wsBase = "ws://" + base.substr(std::string("http://").size());
    // Sync and storage get their names appended to the base, api is the base itself, and media is
    // kept. Callback was a number in the descriptor and is dropped.
    expected["endpoints"] = object{{"sync", base + "/sync"},
                                   {"api", base},
                                   {"websocket", wsBase},
                                   {"storage", base + "/storage"},
                                   {"media", "https://media.example/"}};
    EXPECT_EQ(load(), result(expected));
    // The descriptor is fetched once, from the environment path plus /descriptor, with a single
    // slash even though the configured URL ended in one.
    EXPECT_EQ(paths(), std::vector<std::string>{"/envs/abcdef123456/descriptor"});
    // A successful load leaves no confirmation; a selection is needed to store one.
    EXPECT_FALSE(hasConfirmedKeys());

    // The selection holds the SHA in lower case.
    EXPECT_EQ(select(object{{"environmentId", kEnvironmentId}, {"sourceSha", kUpperSHA}}), error(kNoMatch));
    EXPECT_EQ(select(object{{"environmentId", kEnvironmentId}, {"sourceSha", kSHA}}), result(nullptr));
    // The stored SHA is the lower-case one passed, not the upper-case configured value.
    EXPECT_EQ(defaults()->string("TarvexSelectedEnvironmentID"), kEnvironmentId);
    EXPECT_EQ(defaults()->string("TarvexSelectedSourceSHA"), kSHA);
}

TEST_F(QATest, FirstConfigurationKeysTakePrecedence) {
    struct Case {
        const char* name;
        // Each case sets some of the two URL keys and the two SHA keys; nullopt leaves a key out.
        std::optional<std::string> backendURL, environmentURL, qaSHA, tarvexSHA;
        bool loads;
    };
    auto good = environmentURL();
    auto other = environmentURL("bbbbbbbbbbbb");
    std::string otherSHA(40, 'e');
    const std::vector<Case> cases{
        {"first URL wins", good, other, kSHA, std::nullopt, true},
        {"first URL wins, second good", other, good, kSHA, std::nullopt, false},
        {"second URL alone", std::nullopt, good, kSHA, std::nullopt, true},
        {"first SHA wins", good, std::nullopt, kSHA, otherSHA, true},
        {"first SHA wins, second good", good, std::nullopt, otherSHA, kSHA, false},
        {"second SHA alone", good, std::nullopt, std::nullopt, kSHA, true},
    };
    for (auto& c : cases) {
        // All four keys are removed first, so no case inherits another's settings.
        for (auto key : {"Kivo3QABackendURL", "TarvexEnvironmentURL", "Kivo3QASourceSHA", "TarvexSourceSHA"})
            defaults()->remove(key);
        if (c.backendURL) defaults()->set("Kivo3QABackendURL", *c.backendURL);
        if (c.environmentURL) defaults()->set("TarvexEnvironmentURL", *c.environmentURL);
        if (c.qaSHA) defaults()->set("Kivo3QASourceSHA", *c.qaSHA);
        if (c.tarvexSHA) defaults()->set("TarvexSourceSHA", *c.tarvexSHA);
        auto answer = load();
        if (c.loads)
            EXPECT_EQ(answer.at("event"), "result") << c.name;
        else
            EXPECT_EQ(answer, error(kIncomplete)) << c.name;
    }
}

TEST_F(QATest, RefusesMissingConfigurationAndURLsOtherThanHttpsOrLoopback) {
    auto port = std::to_string(server.port());
    auto path = std::string("/envs/") + kEnvironmentId;
    // Each entry is loopback under another spelling, has user information, uses another scheme,
    // lacks a scheme, or is not a URL; every one fails like a missing configuration, without a
    // request.
    const std::vector<std::string> urls{
        "http://localhost:" + port + path,
        "http://127.0.0.2:" + port + path,
        "http://127.1:" + port + path,
        "http://2130706433:" + port + path,
        "http://0x7f000001:" + port + path,
        "http://[::1]:" + port + path,
        "http://user@127.0.0.1:" + port + path,
        "http://127.0.0.1:" + port + "@localhost:" + port + path,
        "ftp://127.0.0.1:" + port + path,
        "127.0.0.1:" + port + path,
        "not a url",
        "",
    };
    for (auto& url : urls) {
        configure(url);
        setConfirmedKeys();
        EXPECT_EQ(load(), error(kRequired)) << url;
        // A refused configuration also removes the confirmed keys.
        EXPECT_FALSE(hasConfirmedKeys()) << url;
    }

    defaults()->remove("Kivo3QABackendURL");
    EXPECT_EQ(load(), error(kRequired)) << "no URL";
    configure(environmentURL());
    defaults()->remove("Kivo3QASourceSHA");
    EXPECT_EQ(load(), error(kRequired)) << "no SHA";
    // A value of another type counts as absent.
    defaults()->set("Kivo3QASourceSHA", std::int64_t{1});
    // A SHA stored as a number counts as absent.
    EXPECT_EQ(load(), error(kRequired)) << "numeric SHA";

    // None of these configurations led to a request.
    EXPECT_TRUE(paths().empty());
}

TEST_F(QATest, HttpsToAnyHostPassesTheURLCheck) {
    // Nothing listens on port 1: the request is made and fails in transport.
    configure(std::string("https://127.0.0.1:1/envs/") + kEnvironmentId);
    auto answer = load();
    // The https URL passes the check and is requested, so the failure is a transport native_error
    // rather than the required-configuration error.
    EXPECT_EQ(answer.at("event"), "error");
    EXPECT_EQ(answer.at("value").at("code"), "native_error");
}

TEST_F(QATest, FollowsRedirectsThatStayWhereAnEnvironmentMayBe) {
    configure(environmentURL());
    struct Case {
        int status;
        int hops;
        std::string target;
    };
    // All four redirect statuses are followed, with absolute and relative targets, up to 10 hops
    // in the 308 case.
    const std::vector<Case> cases{
        {301, 1, server.url("/moved/descriptor")},
        {302, 2, "/moved/descriptor"},
        {307, 3, server.url("/moved/descriptor")},
        {308, 10, "/moved/descriptor"},
    };
    for (auto& c : cases) {
        redirectDescriptor(c.status, c.hops, c.target);
        auto answer = load();
        EXPECT_EQ(answer.at("event"), "result") << c.status << " x" << c.hops << ": " << boost::json::serialize(answer);
    }
}

TEST_F(QATest, RedirectsElsewhereEndTheLoadAsTransportErrorsWithoutRequestingThem) {
    configure(environmentURL());
    const object refused = errorValue("native_error", "The server redirected to an address that is not allowed.");
    struct Case {
        const char* name;
        int status;
        int hops;
        std::string target;
        object error;
    };
    auto port = std::to_string(server.port());
    // Four targets are refused for their host, user information or scheme, and a file URL after
    // three hops is refused too. Eleven hops exceed the limit of ten.
    const std::vector<Case> cases{
        {"http to another host", 301, 1, "http://example.invalid/moved/descriptor", refused},
        {"http to loopback by name", 302, 2, "http://localhost:" + port + "/moved/descriptor", refused},
        {"http with user information", 307, 1, "http://user@127.0.0.1:" + port + "/moved/descriptor", refused},
        {"ftp", 308, 1, "ftp://127.0.0.1:" + port + "/moved/descriptor", refused},
        {"a file", 301, 3, "file:///etc/passwd", refused},
        {"eleven redirects", 302, 11, "/moved/descriptor",
         errorValue("native_error", "The server redirected more than 10 times.")},
    };
    for (auto& c : cases) {
        redirectDescriptor(c.status, c.hops, c.target);
        setConfirmedKeys();
        // Each refusal ends the load and removes the confirmed keys.
        EXPECT_EQ(load(), error(c.error)) << c.name;
        EXPECT_FALSE(hasConfirmedKeys()) << c.name;
    }
    // Only the descriptor's own address was asked, never a refused hop.
    auto asked = paths();
    // One recorded path per case means each load asked the descriptor address once; none of them
    // asked the final target.
    EXPECT_EQ(asked.size(), cases.size());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/moved/descriptor"), 0);
    // Nothing was loaded.
    EXPECT_EQ(select(object{{"environmentId", kEnvironmentId}, {"sourceSha", kSHA}}), error(kNoMatch));
}

TEST_F(QATest, DescriptorChecks) {
    struct Case {
        const char* name;
        std::function<void(object&)> change;
        int status = 200;
    };
    // Helpers that build one change to the valid descriptor: set a key, erase a key, or change a
    // key inside source or inside endpoints.
    auto set = [](const char* key, value v) { return [key, v](object& d) { d[key] = v; }; };
    auto erase = [](const char* key) { return [key](object& d) { d.erase(key); }; };
    auto source = [](std::function<void(object&)> f) { return [f](object& d) { f(d["source"].as_object()); }; };
    auto endpoints = [](std::function<void(object&)> f) {
        return [f](object& d) { f(d["endpoints"].as_object()); };
    };
    const std::vector<Case> cases{
        {"404", [](object&) {}, 404},
        {"201", [](object&) {}, 201},
        {"302", [](object&) {}, 302},
        {"empty object", [](object& d) { d.clear(); }},
        {"schemaVersion 2", set("schemaVersion", 2)},
        {"schemaVersion text", set("schemaVersion", "1")},
        {"schemaVersion true", set("schemaVersion", true)},
        {"schemaVersion absent", erase("schemaVersion")},
        {"environmentId upper case", set("environmentId", "ABCDEF123456")},
        {"environmentId 11 characters", set("environmentId", "abcdef12345")},
        {"environmentId 13 characters", set("environmentId", "abcdef1234567")},
        {"environmentId of another environment", set("environmentId", "bbbbbbbbbbbb")},
        {"environmentId number", set("environmentId", 5)},
        {"source text", set("source", kSHA)},
        {"source with a number", source([](object& s) { s["run"] = 3; })},
        {"sha absent", source([](object& s) { s.erase("sha"); })},
        {"sha 39 digits", source([](object& s) { s["sha"] = std::string(kSHA).substr(1); })},
        {"sha not hex", source([](object& s) { s["sha"] = std::string(39, 'a') + "g"; })},
        {"sha of another build", source([](object& s) { s["sha"] = std::string(40, 'e'); })},
        {"expiresAt absent", erase("expiresAt")},
        {"expiresAt number", set("expiresAt", 4102444800)},
        {"endpoints absent", erase("endpoints")},
        {"endpoints array", set("endpoints", boost::json::array{"a"})},
        {"websocket absent", endpoints([](object& e) { e.erase("websocket"); })},
        {"api number", endpoints([](object& e) { e["api"] = 1; })},
        {"sync null", endpoints([](object& e) { e["sync"] = nullptr; })},
    };
    configure(environmentURL());
    for (auto& c : cases) {
        auto descriptor = validDescriptor();
        c.change(descriptor);
        serve(descriptor, c.status);
        EXPECT_EQ(load(), error(kIncomplete)) << c.name;
    }
    // A JSON array body is rejected as incomplete, not as unreadable.
    serveText("[1, 2]");
    EXPECT_EQ(load(), error(kIncomplete)) << "array";
    // No failed load stored a selection.
    EXPECT_FALSE(home->defaults->standard()->get("TarvexSelectedEnvironmentID"));
}

TEST_F(QATest, UnreadableAndOversizedDescriptorsFail) {
    configure(environmentURL());
    auto padded = validDescriptor();
    // The padding alone is as long as the limit, so the serialized body exceeds it.
    padded["padding"] = std::string(NativeQA::kDescriptorLimit, 'x');
    auto big = boost::json::serialize(padded);

    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> respond;
    };
    const std::vector<Case> cases{
        {"not JSON", [](httplib::Response& r) { r.set_content("{\"schemaVersion\":", "application/json"); }},
        {"empty body", [](httplib::Response& r) { r.set_content("", "application/json"); }},
        {"bare number", [](httplib::Response& r) { r.set_content("5", "application/json"); }},
        {"announced too long", [big](httplib::Response& r) { r.set_content(big, "application/json"); }},
        {"streamed too long",
         [big](httplib::Response& r) {
             // A chunked body carries no length up front, so the limit must be enforced while the
             // body is read. The provider writes 64 KiB at a time and ends once the offset reaches
             // the end.
             r.set_chunked_content_provider("application/json", [big](std::size_t offset, httplib::DataSink& sink) {
                 if (offset >= big.size()) {
                     sink.done();
                     return true;
                 }
                 auto n = std::min<std::size_t>(64 * 1024, big.size() - offset);
                 return sink.write(big.data() + offset, n);
             });
         }},
    };
    for (auto& c : cases) {
        respondWith(c.respond);
        auto answer = load();
        // Unparsable, empty, scalar and oversized bodies all fail as native_error, not as
        // incomplete.
        EXPECT_EQ(answer.at("event"), "error") << c.name;
        EXPECT_EQ(answer.at("value").at("code"), "native_error") << c.name;
    }
    // Just below the bound is read whole.
    padded["padding"] = std::string(NativeQA::kDescriptorLimit - 1024, 'x');
    serve(padded);
    EXPECT_EQ(load().at("event"), "result");
}

TEST_F(QATest, Expiry) {
    struct Case {
        const char* expiresAt;
        bool accepted;
    };
    // Fractional seconds and numeric offsets are accepted. A time in the past, or text that does
    // not parse as a full timestamp with a zone, is reported as expired. A numeric expiresAt is
    // incomplete instead, as DescriptorChecks shows.
    const std::vector<Case> cases{
        {"2999-01-01T00:00:00Z", true},
        {"2999-01-01T00:00:00.123Z", true},
        {"2999-01-01T00:00:00+05:30", true},
        {"2001-01-01T00:00:00Z", false},
        {"2001-01-01T00:00:00.5Z", false},
        {"2999-01-01", false},
        {"2999-01-01T00:00:00", false},
        {"tomorrow", false},
        {"", false},
    };
    configure(environmentURL());
    for (auto& c : cases) {
        auto descriptor = validDescriptor();
        descriptor["expiresAt"] = c.expiresAt;
        serve(descriptor);
        auto answer = load();
        if (c.accepted)
            EXPECT_EQ(answer.at("event"), "result") << c.expiresAt;
        else
            EXPECT_EQ(answer, error(kExpired)) << c.expiresAt;
    }
}

TEST(QAInternetDateTime, ParsesWithAndWithoutFractionalSeconds) {
    using namespace std::chrono;
    const auto noon = sys_days{year{2030} / 1 / 2} + 12h + 4min + 5s;
    struct Case {
        const char* text;
        std::optional<NativeQA::Instant> expected;
    };
    // Offsets are applied: 14:04:05+02:00 and 08:34:05.5-03:30 both land on 12:04:05 UTC, the
    // second plus 500 ms. The fraction .0000019 is 1.9 microseconds and is expected as 1, so
    // digits below a microsecond are dropped, not rounded.
    const std::vector<Case> cases{
        {"2030-01-02T12:04:05Z", noon},
        {"2030-01-02T12:04:05.250Z", noon + 250ms},
        {"2030-01-02T12:04:05.0000019Z", noon + 1us},
        {"9999-12-31T23:59:59Z", sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s},
        {"2030-01-02T14:04:05+02:00", noon},
        {"2030-01-02T08:34:05.5-03:30", noon + 500ms},
        {"2028-02-29T00:00:00Z", sys_days{year{2028} / 2 / 29}},
        {"2030-01-02", std::nullopt},
        {"2030-01-02 12:04:05Z", std::nullopt},
        {"2030-01-02T12:04:05", std::nullopt},
        {"2030-01-02T12:04:05.Z", std::nullopt},
        {"2030-01-02T12:04:05+0200", std::nullopt},
        {"2030-01-02T12:04Z", std::nullopt},
        {"2030-1-02T12:04:05Z", std::nullopt},
        {"2029-02-29T00:00:00Z", std::nullopt},
        {"2030-13-01T00:00:00Z", std::nullopt},
        {"2030-01-02T24:00:00Z", std::nullopt},
        {"2030-01-02T12:60:00Z", std::nullopt},
        {"2030-01-02T12:04:05Zjunk", std::nullopt},
        {"+2030-01-02T12:04:05Z", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(NativeQA::parseInternetDateTime(c.text), c.expected) << c.text;
}

TEST(QAEndpoints, RewrittenToTheConfiguredBase) {
    struct Case {
        const char* base;
        object endpoints;
        object expected;
    };
    // One trailing slash is removed, then "/name" is appended for sync, storage and callback. So a
    // base ending in "//" gives api ending in "/" and sync ending in "//sync". The websocket takes
    // the ws or wss scheme, and the second case shows the http inside the query changing too.
    // Unknown keys are kept as they are, and a non-string storage or callback is dropped.
    const std::vector<Case> cases{
        {"https://qa.example.com/envs/abcdef123456/",
         {{"sync", "a"}, {"api", "b"}, {"websocket", "c"}},
         {{"sync", "https://qa.example.com/envs/abcdef123456/sync"},
          {"api", "https://qa.example.com/envs/abcdef123456"},
          {"websocket", "wss://qa.example.com/envs/abcdef123456"}}},
        {"https://qa.example.com/e?back=http://x",
         {{"sync", "a"}, {"api", "b"}, {"websocket", "c"}, {"storage", "d"}, {"callback", "e"}, {"other", "f"}},
         {{"sync", "https://qa.example.com/e?back=http://x/sync"},
          {"api", "https://qa.example.com/e?back=http://x"},
          {"websocket", "wss://qa.example.com/e?back=ws://x"},
          {"storage", "https://qa.example.com/e?back=http://x/storage"},
          {"callback", "https://qa.example.com/e?back=http://x/callback"},
          {"other", "f"}}},
        {"http://127.0.0.1:8080/envs/abcdef123456//",
         {{"sync", "a"}, {"api", "b"}, {"websocket", "c"}, {"storage", 1}, {"callback", nullptr}},
         {{"sync", "http://127.0.0.1:8080/envs/abcdef123456//sync"},
          {"api", "http://127.0.0.1:8080/envs/abcdef123456/"},
          {"websocket", "ws://127.0.0.1:8080/envs/abcdef123456/"}}},
    };
    for (auto& c : cases) EXPECT_EQ(NativeQA::rewriteEndpoints(c.base, c.endpoints), c.expected) << c.base;
}

TEST_F(QATest, SelectionBeforeAndAfterLoads) {
    const object wanted{{"environmentId", kEnvironmentId}, {"sourceSha", kSHA}};
    // Nothing has been loaded yet, so even the matching pair is refused.
    EXPECT_EQ(select(wanted), error(kNoMatch)) << "before any load";

    configure(environmentURL());
    ASSERT_EQ(load().at("event"), "result");
    // A missing field, an upper-case id or a numeric SHA each fail to match.
    const std::vector<value> mismatched{
        object{},
        object{{"environmentId", kEnvironmentId}},
        object{{"sourceSha", kSHA}},
        object{{"environmentId", "ABCDEF123456"}, {"sourceSha", kSHA}},
        object{{"environmentId", kEnvironmentId}, {"sourceSha", 5}},
    };
    for (auto& args : mismatched) EXPECT_EQ(select(args), error(kNoMatch)) << boost::json::serialize(args);
    EXPECT_FALSE(hasConfirmedKeys());
    // Only the exact lower-case pair of the loaded environment is accepted, and it stores both
    // keys.
    EXPECT_EQ(select(wanted), result(nullptr));
    EXPECT_TRUE(hasConfirmedKeys());

    // A failed load removes the confirmation but keeps the environment loaded before.
    serve(validDescriptor(), 500);
    EXPECT_EQ(load(), error(kIncomplete));
    EXPECT_FALSE(hasConfirmedKeys());
    // The environment from the earlier successful load can still be selected, and selecting it
    // stores its id again.
    EXPECT_EQ(select(wanted), result(nullptr));
    EXPECT_EQ(defaults()->string("TarvexSelectedEnvironmentID"), kEnvironmentId);
}

TEST_F(QATest, CancelledWhileWaitingForTheDescriptor) {
    std::promise<void> arrived;
    // The promise is shared, so the responder holds a future that stays valid even if the server
    // thread outlives this scope's waits.
    auto released = std::make_shared<std::promise<void>>();
    auto release = released->get_future().share();
    respondWith([&arrived, release](httplib::Response& response) {
        arrived.set_value();
        // The response is held at most for the fixture's patience, so a cancellation that is never
        // answered cannot hang the server forever.
        release.wait_for(test::patience);
        response.set_content(boost::json::serialize(validDescriptor()), "application/json");
    });
    configure(environmentURL());
    auto id = start("qa.environment");
    ASSERT_EQ(arrived.get_future().wait_for(test::patience), std::future_status::ready);
    // The cancellation comes while the server is still holding the descriptor.
    kivo_native_cancel(id.c_str());
    auto messages = MessageLog::instance().waitFinal(id);
    // The response is released only after the cancelled answer arrived, so that answer could not
    // have come from the response; releasing it lets the handler return before the server stops.
    released->set_value();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("event"), "error");
    EXPECT_EQ(messages[0].at("value"), kCancelled);
    // The cancelled load selected nothing.
    EXPECT_EQ(select(object{{"environmentId", kEnvironmentId}, {"sourceSha", kSHA}}), error(kNoMatch));
}

}  // namespace
}  // namespace kivo
