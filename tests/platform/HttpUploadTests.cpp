// http::upload against a loopback server, run as a task on the main actor.

#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/files/FileMove.h"
#include "platform/network/Http.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <unistd.h>

namespace kivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = platform::http;
using platform::Awaitable;
using platform::PlatformError;

// What the server saw of one PUT.
struct Received {
    // Each text field is the empty string when the request lacked that header, which is how the
    // test shows that Transfer-Encoding and Expect were never sent.
    std::string method, contentType, contentLength, transferEncoding, expect;
    // Counts every Content-Type header of the request, so a second copy would show even when the
    // first carries the expected value.
    std::size_t contentTypeCount = 0;
    std::string body;
    int chunks = 0;
};

// Answers that are not followed, redirects included.
constexpr int kStatuses[] = {300, 301, 302, 303, 307, 308, 500};

// One upload running as a task on the main actor.
using Running = test::RunningTask<http::Response>;

// Each test gets its own loopback server, temporary home and counters. SetUp registers every route
// and only then starts the server.
class HttpUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& h = server.http();
        // Streams the body chunk by chunk, as a server that stores it would.
        h.Put("/put", [this](const httplib::Request& request, httplib::Response& r, const httplib::ContentReader& reader) {
            // The handler runs on a server thread. It fills a local record and takes the mutex
            // only to publish it, because the test thread reads the list through receivedSoFar.
            Received got;
            got.method = request.method;
            got.contentTypeCount = request.headers.count("Content-Type");
            got.contentType = request.get_header_value("Content-Type");
            got.contentLength = request.get_header_value("Content-Length");
            got.transferEncoding = request.get_header_value("Transfer-Encoding");
            got.expect = request.get_header_value("Expect");
            // Returning true keeps the reader going, so the whole body is collected however many
            // pieces it arrives in.
            reader([&](const char* data, std::size_t length) {
                got.body.append(data, length);
                ++got.chunks;
                return true;
            });
            std::lock_guard lock(mutex);
            received.push_back(std::move(got));
            // A 201 with a small body lets the tests see that the status is passed on while the
            // body is not returned.
            r.status = 201;
            r.set_content("stored", "text/plain");
        });
        for (int status : kStatuses) {
            // Registers one route per entry of kStatuses, so a PUT to /status/302 is answered with
            // 302.
            h.Put("/status/" + std::to_string(status), [this, status](const httplib::Request& request, httplib::Response& r) {
                ++requests;
                // Only the 3xx statuses get a Location, and it always points at /moved. The 500
                // answers without one.
                if (status < 400) r.set_header("Location", server.url("/moved"));
                r.status = status;
                // A body of 100,000 bytes that the client has to get past before it can return.
                r.set_content(std::string(100'000, 'x'), "text/plain");
            });
        }
        // /moved takes both PUT and GET because a client following a 303 would come back with GET.
        // Either way movedRequests would count it.
        h.Put("/moved", [this](const httplib::Request&, httplib::Response& r) {
            ++movedRequests;
            r.status = 200;
        });
        h.Get("/moved", [this](const httplib::Request&, httplib::Response& r) {
            ++movedRequests;
            r.status = 200;
        });
        // Takes the body slowly; tells when its first bytes have arrived and when the client
        // has gone.
        h.Put("/slow", [this](const httplib::Request&, httplib::Response& r, const httplib::ContentReader& reader) {
            ++requests;
            std::size_t total = 0;
            bool first = true;
            // Called once per piece of the body. A promise can be fulfilled only once, hence the
            // flag guarding firstBytes.
            reader([&](const char*, std::size_t length) {
                total += length;
                if (first) {
                    first = false;
                    firstBytes.set_value();
                }
                // Each piece costs 2 ms until hurry is set, which keeps a 256 MiB body arriving
                // while the test cancels or shrinks the file.
                if (!hurry) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return true;
            });
            // Reached once the reader returns, whether the body was complete or the client dropped
            // the connection.
            slowReceived = total;
            slowEnded.set_value();
            r.status = 201;
        });
        server.start();
    }

    // A file under the test's temporary folder holding `bytes`, open for reading.
    platform::files::Fd file(const std::string& bytes, std::size_t sparseSize = 0) {
        // The files counter gives each call its own name within the test's home.
        auto path = home.root() / "tmp" / ("upload-" + std::to_string(++files));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // EXPECT rather than ASSERT here, because gtest's ASSERT macros work only in functions
        // returning void.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(platform::files::writeAll(fd, bytes), 0);
        // ftruncate grows the file with zeros that are never written, so file("", 256 << 20) gives
        // 268,435,456 bytes at once.
        if (sparseSize) { EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(sparseSize)), 0); }
        return platform::files::Fd(fd);
    }

    // Builds the URL on the loopback server and hands http::upload to Running. With cancelFirst
    // the task is cancelled before it begins.
    Running start(const std::string& path, int fd, std::string contentType, bool cancelFirst = false) {
        auto url = platform::Url::parse(server.url(path));
        EXPECT_TRUE(url) << path;
        return Running::start(http::upload(*url, fd, std::move(contentType)), cancelFirst);
    }

    // Returns a copy taken under the mutex, so the caller can inspect it while handlers may still
    // append.
    std::vector<Received> receivedSoFar() {
        std::lock_guard lock(mutex);
        return received;
    }

    test::TemporaryHome home;
    int files = 0;
    std::mutex mutex;
    std::vector<Received> received;
    // Atomics, because the server's threads change these values while the test thread reads them.
    std::atomic<int> requests{0}, movedRequests{0};
    std::promise<void> firstBytes, slowEnded;
    std::atomic<std::size_t> slowReceived{0};
    std::atomic<bool> hurry{false};  // once set, /slow drains what is left at full speed
    test::LoopbackServer server;  // last: stops before what its handlers touch goes away
};

TEST_F(HttpUploadTest, SendsTheFileAsItsOneBodyWithItsContentType) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string contentType;
    };
    const Case cases[] = {
        {"empty file", "", "application/octet-stream"},
        {"a few MiB", test::randomBytes((3 << 20) + 7, 7), "image/png"},
    };
    for (const auto& c : cases) {
        auto fd = file(c.bytes);
        // Where the descriptor stands does not matter: the whole file is sent.
        ::lseek(fd.fd, 0, SEEK_END);
        auto response = start("/put", fd.fd, c.contentType).value();
        EXPECT_EQ(response.status, 201) << c.name;
        EXPECT_TRUE(response.body.empty()) << c.name;  // read and dropped
        auto got = receivedSoFar();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].method, "PUT") << c.name;
        EXPECT_EQ(got[0].contentTypeCount, 1u) << c.name;
        EXPECT_EQ(got[0].contentType, c.contentType) << c.name;
        // The size is announced up front; nothing waits for a 100-continue.
        EXPECT_EQ(got[0].contentLength, std::to_string(c.bytes.size())) << c.name;
        EXPECT_EQ(got[0].transferEncoding, "") << c.name;
        EXPECT_EQ(got[0].expect, "") << c.name;
        // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch of megabytes prints only the number of
        // bytes that arrived.
        EXPECT_TRUE(got[0].body == c.bytes) << c.name << ": " << got[0].body.size() << " bytes arrived";
        std::lock_guard lock(mutex);
        // Cleared so that the next case again finds exactly one request.
        received.clear();
    }
}

TEST_F(HttpUploadTest, ReturnsTheStatusAsItCame) {
    auto fd = file("payload");
    for (int status : kStatuses) {
        // One descriptor serves every status. As the previous test shows, the whole file is sent
        // wherever its offset stands.
        auto response = start("/status/" + std::to_string(status), fd.fd, "text/plain").value();
        EXPECT_EQ(response.status, status);
        EXPECT_TRUE(response.body.empty());
    }
    // std::size(kStatuses) is 7, and there is one request per status.
    EXPECT_EQ(requests, int(std::size(kStatuses)));
    EXPECT_EQ(movedRequests, 0);  // a redirect is an answer, never followed
}

TEST_F(HttpUploadTest, RefusesWhatCannotBeSentBeforeSendingAnything) {
    auto fd = file("payload");
    // A CR LF that would start a new header, a lone LF, and an embedded NUL. The last string is
    // given length 12 so that it keeps the NUL and the x after the 10 characters of text/plain.
    for (std::string contentType : {std::string("text/plain\r\nX-Injected: 1"), std::string("text/plain\n"),
                                    std::string("text/plain\0x", 12)}) {
        auto failure = start("/put", fd.fd, contentType).failure();
        ASSERT_TRUE(failure);
        // Only PlatformError is caught, so any other exception type escapes and fails the test.
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain, http::kErrorDomain);
        }
    }
    // Only a regular file has a size to announce.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    platform::files::Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    int directory = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    platform::files::Fd directoryFd(directory);
    for (int source : {readEnd.fd, directoryFd.fd}) {
        auto failure = start("/put", source, "text/plain").failure();
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain, platform::file_error::domain);
            EXPECT_EQ(e.code, platform::file_error::readUnsupportedScheme);
        }
    }
    // None of the five refusals reached the /put handler.
    EXPECT_TRUE(receivedSoFar().empty());
}

TEST_F(HttpUploadTest, CancellationEndsTheUploadAtOnce) {
    auto fd = file("", 256 << 20);
    auto running = start("/slow", fd.fd, "application/octet-stream");
    // Waiting for the first bytes makes the cancellation land in the middle of the body rather
    // than before the request.
    ASSERT_EQ(firstBytes.get_future().wait_for(test::patience), std::future_status::ready);
    running.cancel();
    // hurry is set only after cancel, so the body cannot race to completion before the
    // cancellation is issued.
    hurry = true;
    auto failure = running.failure();
    EXPECT_TRUE(failure && platform::isCancellation(failure));
    // The connection is dropped, not left to finish.
    ASSERT_EQ(slowEnded.get_future().wait_for(test::patience), std::future_status::ready);
    // Fewer than 268,435,456 bytes arrived, so the body was cut off.
    EXPECT_LT(slowReceived, std::size_t(256) << 20);
}

TEST_F(HttpUploadTest, CancelledBeforeItStartsSendsNothing) {
    auto fd = file("payload");
    auto failure = start("/put", fd.fd, "text/plain", /*cancelFirst=*/true).failure();
    EXPECT_TRUE(failure && platform::isCancellation(failure));
    EXPECT_TRUE(receivedSoFar().empty());
}

// A file cut short after its size was announced must not count as uploaded.
TEST_F(HttpUploadTest, AFileThatShrinksMidUploadFails) {
    auto fd = file("", 256 << 20);
    auto running = start("/slow", fd.fd, "application/octet-stream");
    ASSERT_EQ(firstBytes.get_future().wait_for(test::patience), std::future_status::ready);
    // The file is cut to 1 MiB while 268,435,456 bytes were announced.
    ASSERT_EQ(::ftruncate(fd.fd, 1 << 20), 0);
    hurry = true;
    auto failure = running.failure();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        // The failure must come from the http domain rather than the file one. e.what() shows
        // which error came instead.
        EXPECT_EQ(e.domain, http::kErrorDomain) << e.what();
    }
}

}  // namespace
}  // namespace kivo
