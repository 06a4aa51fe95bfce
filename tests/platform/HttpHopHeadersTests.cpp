// Per-hop header lines of http::download, over HTTPS names routed to loopback servers that a
// test authority certified.

#include "platform/core/Url.h"
#include "platform/network/Http.h"
#include "tests/support/CurlCode.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TlsLoopback.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace kivo {
namespace {

namespace http = platform::http;
using platform::Url;

// Fixture with one TLS loopback server certified for both names. Each test routes both names at
// port 443 to that server, so a redirect from one name to the other reaches the same handlers.
class HttpHopHeadersTest : public ::testing::Test {
protected:
    // certificates is declared before server, so it is built first and is ready when
    // server(certificates) uses it.
    HttpHopHeadersTest() : certificates({"one.test", "two.test"}), server(certificates) {
        // "/hop" redirects to the other name, so the second hop has a different host and its
        // header lines can be told apart from the first hop's.
        server.https().Get("/hop", [](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", "https://two.test/end");
        });
        // Only "/end" records X-Hop. The handler runs on the server's thread, so seen is written
        // under the mutex.
        server.https().Get("/end", [this](const httplib::Request& request, httplib::Response& r) {
            std::lock_guard lock(mutex);
            seen.push_back(request.get_header_value("X-Hop"));
            r.set_content("done", "text/plain");
        });
        server.start();
        // Routes both HTTPS names to the loopback server's port, so these names resolve to this
        // server.
        transport.emplace(certificates, std::vector<test::ScopedTestTransport::Route>{
                                            {"one.test", 443, server.port()}, {"two.test", 443, server.port()}});
    }

    // The body's bytes, or the failure.
    std::exception_ptr download(const std::string& url, http::HopHeaders headers, std::string* body = nullptr) {
        // An anonymous temporary file whose descriptor download writes the body into. fclose below
        // releases it.
        FILE* file = std::tmpfile();
        // No progress callback is given, and the policy allows every redirect, so only the hop
        // headers vary between tests.
        auto running = test::RunningTask<http::Response>::start(
            http::download(*Url::parse(url), fileno(file), {}, [](const Url&) { return true; }, std::move(headers)));
        auto failure = running.failure();
        if (body) {
            // pread reads at offset 0 whatever the file position is after the writes. It reads at
            // most 4 bytes, enough for "done".
            body->assign(4, '\0');
            body->resize(static_cast<std::size_t>(::pread(fileno(file), body->data(), body->size(), 0)));
        }
        std::fclose(file);
        return failure;
    }

    test::TestCertificates certificates;
    test::TlsLoopbackServer server;
    // Optional so a test can drop the routes and install others built from different certificates.
    std::optional<test::ScopedTestTransport> transport;
    std::mutex mutex;
    std::vector<std::string> seen;
};

// The callback runs once per hop, in order: one.test/hop, then two.test/end. Because "/hop" does
// not record, seen holds only "two.test".
TEST_F(HttpHopHeadersTest, EachHopCarriesTheLinesDecidedForItsOwnAddress) {
    std::vector<std::string> asked;
    std::string body;
    auto failure = download("https://one.test/hop", [&](const Url& hop) {
        asked.push_back(hop.text());
        return std::vector<std::string>{"X-Hop: " + hop.host()};
    }, &body);
    ASSERT_FALSE(failure);
    EXPECT_EQ(body, "done");
    EXPECT_EQ(asked, (std::vector<std::string>{"https://one.test/hop", "https://two.test/end"}));
    EXPECT_EQ(seen, std::vector<std::string>{"two.test"});
}

TEST_F(HttpHopHeadersTest, ALineThatWouldSplitTheHeaderFailsBeforeAnythingIsSent) {
    // A CRLF pair, a bare LF, and an embedded NUL. The length 10 keeps the NUL and the "b" after
    // it in the string.
    for (const std::string& bad :
         {std::string("X-Hop: a\r\nX-Other: b"), std::string("X-Hop: a\nb"), std::string("X-Hop: a\0b", 10)}) {
        auto failure = download("https://two.test/end", [&](const Url&) { return std::vector<std::string>{bad}; });
        // Each bad line ends the download with CURLE_BAD_FUNCTION_ARGUMENT.
        EXPECT_EQ(test::curlCode(failure), CURLE_BAD_FUNCTION_ARGUMENT);
    }
    // Empty seen shows that no request reached "/end" in any of the three cases.
    EXPECT_TRUE(seen.empty());
}

TEST_F(HttpHopHeadersTest, AnAuthorityTheTestDoesNotTrustIsRefused) {
    // The old routes are destroyed before new ones are emplaced, so only one set is active at a
    // time.
    transport.reset();
    // A second, unrelated authority. The server still presents certificates issued by the
    // fixture's authority, which this one did not sign.
    test::TestCertificates stranger({"one.test"});
    transport.emplace(stranger, std::vector<test::ScopedTestTransport::Route>{{"one.test", 443, server.port()}});
    // Only a failure is expected here. Any exception counts.
    EXPECT_TRUE(download("https://one.test/hop", {}));
}

}  // namespace
}  // namespace kivo
