// Redirects of http::fetch and http::download against a loopback server: followed by our code,
// each hop put to the caller's policy before it is requested.

#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/network/Http.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Redirects.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using platform::PlatformError;
using platform::Url;
using test::redirectPath;

constexpr const char* kFinal = "the final body";

class HttpRedirectTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& h = server.http();
        test::addRedirects(h);
        h.Get("/final", [this](const httplib::Request&, httplib::Response& r) {
            // Atomic because the handler runs on the server thread while tests read and reset it.
            ++finalRequests;
            r.set_content(kFinal, "text/plain");
        });
        // A redirect whose body is announced far larger than any limit and never ends.
        h.Get("/endless", [](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", "/final");
            // Announces 2^40 bytes and keeps writing 64 KiB chunks. The chunk is static, so it is
            // built once and shared by every call.
            r.set_content_provider(std::size_t(1) << 40, "application/octet-stream",
                                   [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                       static const std::string chunk(64 * 1024, 'x');
                                       return sink.write(chunk.data(), chunk.size());
                                   });
        });
        // 300 carries a Location but is not followed. 301 here has no Location at all. Both must
        // be returned unchanged.
        for (int status : {300, 301}) {
            // 300 is no redirect to follow, and neither is a redirect without a Location.
            h.Get("/answer/" + std::to_string(status), [status](const httplib::Request&, httplib::Response& r) {
                r.status = status;
                if (status == 300) r.set_header("Location", "/final");
                r.set_content("choose", "text/plain");
            });
        }
        server.start();
    }

    Url url(const std::string& path) { return *Url::parse(server.url(path)); }

    // A policy that records what it was asked and allows the loopback server only.
    http::RedirectPolicy recording() {
        return [this](const Url& next) {
            std::lock_guard lock(mutex);
            asked.push_back(next.text());
            return next.scheme() == "http" && next.host() == "127.0.0.1";
        };
    }
    std::vector<std::string> askedSoFar() {
        std::lock_guard lock(mutex);
        return asked;
    }

    // The default limit of 1 MiB is far above every body here.
    http::Response fetch(const std::string& path, std::size_t limit = 1 << 20) {
        return test::RunningTask<http::Response>::start(http::fetch(url(path), limit, recording())).value();
    }
    std::exception_ptr fetchFailure(const std::string& path) {
        return test::RunningTask<http::Response>::start(http::fetch(url(path), 1 << 20, recording())).failure();
    }
    // Checks that the failure is a PlatformError in the http domain with the given code. Any other
    // exception fails the test under name.
    static void expectCurlError(std::exception_ptr failure, long code, const std::string& name) {
        ASSERT_TRUE(failure) << name;
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain, http::kErrorDomain) << name;
            EXPECT_EQ(e.code, code) << name << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": " << e.what();
        }
    }

    // Provides the root directory under which the download test creates its file.
    test::TemporaryHome home;
    std::mutex mutex;
    std::vector<std::string> asked;
    std::atomic<int> finalRequests{0};
    // Declared last, so it is destroyed first and stops before the counter, mutex and list its
    // handlers touch.
    test::LoopbackServer server;  // last: stops before what its handlers touch goes away
};

// Targets vary in form: absolute, path-only, dot-segments, and scheme-relative. Each must resolve
// to the same "/final".
TEST_F(HttpRedirectTest, FollowsEachRedirectStatusAsAGetAskingThePolicyAtEachHop) {
    struct Case {
        int status;
        int hops;
        std::string target;
    };
    const std::vector<Case> cases{
        {301, 1, server.url("/final")}, {302, 1, "/final"}, {303, 2, "../../final"},
        {307, 3, "//127.0.0.1:" + std::to_string(server.port()) + "/final"}, {308, 10, server.url("/final")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.hops) + " to " + c.target);
        {
            std::lock_guard lock(mutex);
            asked.clear();
        }
        finalRequests = 0;
        auto response = fetch(redirectPath(c.status, c.hops, c.target));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, kFinal);
        EXPECT_EQ(finalRequests, 1);
        auto hops = askedSoFar();
        // The policy is asked once per hop. For example, 303 x2 means two questions: the remaining
        // redirect, then "/final".
        ASSERT_EQ(hops.size(), std::size_t(c.hops));
        // Whatever form the target took, the last hop is put to the policy as the absolute
        // "/final" URL.
        EXPECT_EQ(hops.back(), server.url("/final"));
        if (c.hops > 1) {
            // The first hop asked is the next redirect in the chain, which has one hop fewer.
            EXPECT_EQ(hops[0], server.url(redirectPath(c.status, c.hops - 1, c.target)));
        }
    }
}

TEST_F(HttpRedirectTest, ADownloadKeepsAndReportsOnlyTheLastBody) {
    auto path = home.root() / "tmp" / "body";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<std::pair<std::int64_t, std::int64_t>> reported;
    http::Progress progress = [&](std::int64_t written, std::int64_t expected) {
        std::lock_guard lock(mutex);
        reported.emplace_back(written, expected);
    };
    // Three 307 hops precede "/final". Their bodies must neither reach fd nor be counted.
    auto response = test::RunningTask<http::Response>::start(
                        http::download(url(redirectPath(307, 3, "/final")), fd, progress, recording()))
                        .value();
    ::close(fd);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.received, std::int64_t(std::string(kFinal).size()));
    // Reads at most 64 bytes, which is more than enough for kFinal.
    std::string written(64, '\0');
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    written.resize(static_cast<std::size_t>(::read(in, written.data(), written.size())));
    ::close(in);
    fs::remove(path);
    EXPECT_EQ(written, kFinal);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reported.empty());
    // Every progress report gives the final body's length, 14 bytes, as expected. No redirect's
    // body is ever reported.
    for (auto& [done, expected] : reported) EXPECT_EQ(expected, std::int64_t(std::string(kFinal).size()));
}

TEST_F(HttpRedirectTest, ARedirectsBodyIsNeverRead) {
    // Announced beyond the limit and endless: neither holds up or fails the next hop.
    auto response = fetch("/endless", 1024);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kFinal);
}

TEST_F(HttpRedirectTest, RedirectsThatEndTheRequestBeforeTheNextHopIsSent) {
    struct Case {
        const char* name;
        std::string path;
        long code;
        std::size_t asked;  // hops put to the policy
    };
    auto loopback = "127.0.0.1:" + std::to_string(server.port());
    // In the cases below, asked counts policy calls. A URL that does not parse is rejected before
    // the policy sees it (0). "refused after allowed hops" asks three times, the https target
    // being refused on the third. Eleven redirects stop after ten questions.
    const std::vector<Case> cases{
        {"refused by the policy", redirectPath(301, 1, "http://example.invalid/final"), CURLE_UNSUPPORTED_PROTOCOL, 1},
        {"refused after allowed hops", redirectPath(302, 3, "https://" + loopback + "/final"),
         CURLE_UNSUPPORTED_PROTOCOL, 3},
        {"another scheme", redirectPath(308, 1, "ftp://" + loopback + "/final"), CURLE_UNSUPPORTED_PROTOCOL, 1},
        {"a file", redirectPath(307, 1, "file:///etc/passwd"), CURLE_UNSUPPORTED_PROTOCOL, 1},
        {"not a URL", redirectPath(301, 1, "http://[::1/final"), CURLE_URL_MALFORMAT, 0},
        // curl would read the host from the path of these: the loopback server.
        {"no host", redirectPath(302, 1, "http:///" + loopback + "/final"), CURLE_URL_MALFORMAT, 0},
        {"an empty host of the same scheme", redirectPath(302, 1, "///" + loopback + "/final"), CURLE_URL_MALFORMAT, 0},
        {"eleven redirects", redirectPath(301, 11, "/final"), CURLE_TOO_MANY_REDIRECTS, 10},
    };
    for (auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            asked.clear();
        }
        expectCurlError(fetchFailure(c.path), c.code, c.name);
        EXPECT_EQ(askedSoFar().size(), c.asked) << c.name;
    }
    // No case reached "/final", so no request got past the redirect that ended it.
    EXPECT_EQ(finalRequests, 0);

    // Without a policy no redirect is followed.
    auto failure = test::RunningTask<http::Response>::start(http::fetch(url(redirectPath(301, 1, "/final")), 1024, {}))
                       .failure();
    // With an empty policy the redirect is not followed and ends with CURLE_UNSUPPORTED_PROTOCOL.
    expectCurlError(failure, CURLE_UNSUPPORTED_PROTOCOL, "no policy");
    EXPECT_EQ(finalRequests, 0);
}

TEST_F(HttpRedirectTest, OtherAnswersAreReturnedAsTheyCame) {
    for (int status : {300, 301}) {
        auto response = fetch("/answer/" + std::to_string(status));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "choose");
    }
    // Neither answer counts as a redirect, so the policy is never asked and "/final" is never
    // requested.
    EXPECT_TRUE(askedSoFar().empty());
    EXPECT_EQ(finalRequests, 0);
}

}  // namespace
}  // namespace kivo
