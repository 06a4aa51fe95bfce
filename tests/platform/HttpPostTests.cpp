// http::post with its answer streamed to a sink, and the time limit of http::fetch, against
// loopback servers.

#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/network/Http.h"
#include "tests/support/CurlCode.h"
#include "tests/support/LoopbackServer.h"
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

Url url(const std::string& text) {
    return *Url::parse(text);
}

using test::curlCode;

// Fixture whose "/echo" records the request's headers and streams the body back, and whose
// "/moved" answers a POST with a redirect.
class HttpPostTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& h = server.http();
        // Echoes the request in three pieces sent apart.
        h.Post("/echo", [this](const httplib::Request& request, httplib::Response& r) {
            {
                // The handler runs on the server thread while the test reads these fields
                // afterwards, so both sides take the mutex.
                std::lock_guard lock(mutex);
                contentType = request.get_header_value("Content-Type");
                expect = request.get_header_value("Expect");
            }
            // Copied because the content provider below runs after the handler has returned and
            // must own the body.
            std::string body = request.body;
            r.status = 201;
            r.set_chunked_content_provider("text/plain", [body](std::size_t, httplib::DataSink& sink) {
                // Sends "<", the body and ">" with 10 ms gaps, so the client tends to see several
                // pieces. For {"a":1} that is 1 + 7 + 1 = 9 bytes.
                for (std::string piece : {std::string("<"), body, std::string(">")}) {
                    sink.write(piece.data(), piece.size());
                    std::this_thread::sleep_for(10ms);
                }
                sink.done();
                return true;
            });
        });
        // A 302 to "/echo". post returns it rather than following it.
        h.Post("/moved", [this](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", server.url("/echo"));
            r.set_content("moved", "text/plain");
        });
        server.start();
    }

    // What the sink saw: each status and the pieces joined.
    struct Seen {
        // Shared between the test and the sink, which may run on another thread, so it is guarded
        // by its own mutex.
        std::mutex mutex;
        std::vector<long> statuses;
        std::string body;
        int pieces = 0;
    };

    // The sink records every piece. With refuse set it returns false, so the transfer ends after
    // the first piece.
    static http::BodySink sinkInto(std::shared_ptr<Seen> seen, bool refuse = false) {
        return [seen, refuse](long status, std::string_view piece) {
            std::lock_guard lock(seen->mutex);
            seen->statuses.push_back(status);
            seen->body.append(piece);
            ++seen->pieces;
            return !refuse;
        };
    }

    std::mutex mutex;
    std::string contentType, expect;
    // Declared last, so it is destroyed first and stops before the mutex and strings its handlers
    // write.
    test::LoopbackServer server;
};

TEST_F(HttpPostTest, StreamsTheAnswerToTheSink) {
    auto seen = std::make_shared<Seen>();
    auto response = Running::start(http::post(url(server.url("/echo")), R"({"a":1})", "application/json", sinkInto(seen)))
                        .value();
    EXPECT_EQ(response.status, 201);
    EXPECT_TRUE(response.body.empty());
    // The answer went to the sink, so body stays empty while received still counts all 9 bytes.
    EXPECT_EQ(response.received, 9);
    EXPECT_EQ(seen->body, R"(<{"a":1}>)");
    EXPECT_GE(seen->pieces, 2);
    for (long status : seen->statuses) EXPECT_EQ(status, 201);
    std::lock_guard lock(mutex);
    EXPECT_EQ(contentType, "application/json");
    // No Expect header means the body was sent without waiting for a 100 Continue.
    EXPECT_EQ(expect, "");
}

TEST_F(HttpPostTest, ARefusedPieceEndsTheTransfer) {
    auto seen = std::make_shared<Seen>();
    auto failure = Running::start(http::post(url(server.url("/echo")), "x", "text/plain", sinkInto(seen, true))).failure();
    // Refusing the first piece gives CURLE_WRITE_ERROR, and no further piece reaches the sink.
    EXPECT_EQ(curlCode(failure), CURLE_WRITE_ERROR);
    EXPECT_EQ(seen->pieces, 1);
}

TEST_F(HttpPostTest, ARedirectIsAnAnswer) {
    auto seen = std::make_shared<Seen>();
    auto response = Running::start(http::post(url(server.url("/moved")), "x", "text/plain", sinkInto(seen))).value();
    // The redirect is returned with its own status, and its body "moved" goes to the sink.
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(seen->body, "moved");
}

TEST_F(HttpPostTest, ABadContentTypeSendsNothing) {
    test::SilentServer silent;
    // A CRLF inside the content type would inject a header line. The call fails before connecting,
    // as accepted() == 0 shows.
    auto failure = Running::start(http::post(url(silent.url()), "x", "text/plain\r\nX-Evil: 1", {})).failure();
    EXPECT_EQ(curlCode(failure), CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(silent.accepted(), 0);
}

TEST(HttpFetchTimeoutTest, AFetchThatTakesTooLongFails) {
    test::SilentServer silent;
    // The silent server never answers, so the 100 ms limit ends the fetch with
    // CURLE_OPERATION_TIMEDOUT.
    auto failure = Running::start(http::fetch(url(silent.url()), 1024, {}, 100ms)).failure();
    EXPECT_EQ(curlCode(failure), CURLE_OPERATION_TIMEDOUT);
}

}  // namespace
}  // namespace kivo
