// http::postFollowing against loopback servers: how each redirect status carries the method, the
// body and the header lines on, and the limit on time without data.

#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/network/Http.h"
#include "tests/support/CurlCode.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Redirects.h"
#include "tests/support/RunningTask.h"
#include "tests/support/SilentServer.h"
#include "tests/support/TestEnvironment.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace kivo {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using platform::PlatformError;
using platform::Url;
using Running = test::RunningTask<http::Response>;

constexpr const char* kBody = R"({"id":"kivo-1"})";

using test::curlCode;

// One request as the server saw it.
struct Seen {
    std::string path, method, body, contentType, hop;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.method << " " << s.path << " [" << s.body << "] type=" << s.contentType << " hop=" << s.hop;
}

class HttpPostFollowingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& h = server.http();
        // "/c/<s1>/<s2>/...": a redirect of status s1, with a body, to "/c/<s2>/...", and from
        // the last one to "/final"; "?to=<target>" leads there instead.
        auto redirect = [this](const httplib::Request& request, httplib::Response& r) {
            record(request);
            std::string statuses = request.matches[1];
            auto next = statuses.find('/', 1);
            r.status = std::stoi(statuses.substr(1, next));
            std::string target = next == std::string::npos ? "/final" : "/c" + statuses.substr(next);
            r.set_header("Location", request.has_param("to") ? request.get_param_value("to") : target);
            r.set_content("moved", "text/plain");
        };
        auto final = [this](const httplib::Request& request, httplib::Response& r) {
            record(request);
            r.status = 201;
            r.set_content("created", "text/plain");
        };
        h.Get(R"(/c((?:/\d+)+))", redirect);
        h.Post(R"(/c((?:/\d+)+))", redirect);
        h.Get("/final", final);
        h.Post("/final", final);
        server.start();
    }

    void record(const httplib::Request& request) {
        std::lock_guard lock(mutex);
        seen.push_back({request.path, request.method, request.body, request.get_header_value("Content-Type"),
                        request.get_header_value("X-Hop")});
    }
    std::vector<Seen> seenSoFar() {
        std::lock_guard lock(mutex);
        return seen;
    }

    // The path of redirects of `statuses`, in order, ending at "/final".
    static std::string chain(const std::vector<int>& statuses) {
        if (statuses.empty()) return "/final";
        std::string path = "/c";
        for (int status : statuses) {
            path += '/';
            path += std::to_string(status);
        }
        return path;
    }

    // Allows the loopback server only; every hop gets "X-Hop: <path>".
    Running start(const std::string& path, std::chrono::milliseconds idle = 0ms) {
        http::RedirectPolicy follow = [](const Url& next) { return next.host() == "127.0.0.1"; };
        http::HopHeaders headers = [](const Url& hop) { return std::vector<std::string>{"X-Hop: " + hop.path()}; };
        return Running::start(http::postFollowing(*Url::parse(server.url(path)), kBody, "application/json",
                                                  std::move(follow), std::move(headers), idle));
    }

    std::mutex mutex;
    std::vector<Seen> seen;
    test::LoopbackServer server;  // last: stops before what its handlers touch goes away
};

TEST_F(HttpPostFollowingTest, EachRedirectStatusCarriesTheMethodAndTheBodyOnAsASessionDoes) {
    const Seen post{"", "POST", kBody, "application/json", ""};
    const Seen get{"", "GET", "", "", ""};
    struct Case {
        std::vector<int> statuses;
        // How each hop after the first, the final one included, is sent.
        std::vector<Seen> hops;
    };
    const std::vector<Case> cases{
        {{}, {}},
        {{301}, {get}},
        {{302}, {get}},
        {{303}, {get}},
        {{307}, {post}},
        {{308}, {post}},
        // Once a GET, always a GET.
        {{307, 302, 308}, {post, get, get}},
        {{308, 307}, {post, post}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(chain(c.statuses));
        {
            std::lock_guard lock(mutex);
            seen.clear();
        }
        auto response = start(chain(c.statuses)).value();
        EXPECT_EQ(response.status, 201);
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(response.received, 7);

        std::vector<Seen> expected{post};
        expected.insert(expected.end(), c.hops.begin(), c.hops.end());
        // Each hop's path, and the line the caller gave for it.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expected[i].path = chain({c.statuses.begin() + static_cast<std::ptrdiff_t>(i), c.statuses.end()});
            expected[i].hop = expected[i].path;
        }
        EXPECT_EQ(seenSoFar(), expected);
    }
}

TEST_F(HttpPostFollowingTest, ARedirectThePolicyRefusesOrOneTooManyEndsTheRequest) {
    auto refused = start("/c/307?to=" + test::queryEncoded("http://localhost:" + std::to_string(server.port()) +
                                                           "/final"))
                       .failure();
    EXPECT_EQ(curlCode(refused), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(seenSoFar().size(), 1u);

    auto tooMany = start(chain(std::vector<int>(http::kMaxRedirects + 1, 308))).failure();
    EXPECT_EQ(curlCode(tooMany), CURLE_TOO_MANY_REDIRECTS);
    for (auto& s : seenSoFar()) EXPECT_NE(s.path, "/final");
}

TEST(HttpPostFollowingIdleTest, TimeWithoutDataEndsTheRequestButSlowSteadyDataDoesNot) {
    test::SilentServer silent;
    auto quiet = Running::start(http::postFollowing(*Url::parse(silent.url()), kBody, "application/json", {}, {},
                                                    200ms))
                     .failure();
    EXPECT_EQ(curlCode(quiet), CURLE_OPERATION_TIMEDOUT);

    // Longer in all than the limit, but never that long without a byte.
    test::LoopbackServer slow;
    slow.http().Post("/slow", [](const httplib::Request&, httplib::Response& r) {
        r.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 12; ++i) {
                sink.write(".", 1);
                std::this_thread::sleep_for(100ms);
            }
            sink.done();
            return true;
        });
    });
    slow.start();
    auto response = Running::start(http::postFollowing(*Url::parse(slow.url("/slow")), kBody, "application/json", {},
                                                       {}, 600ms))
                        .value();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.received, 12);
}

}  // namespace
}  // namespace kivo
