// NativeDownload against a loopback server, run as a task on the main actor.

#include "Lib/NativeDownload.h"
#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/files/FileMove.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Redirects.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace kivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::readFile;
using test::modeOf;
using bridge::NativeDownload;
using bridge::NativeFailure;
using platform::Awaitable;

// Announced length of /slow, 100 MiB (104857600 bytes). At 16 KiB per 5 ms the provider would need
// 6400 writes, about 32 s, to reach it, so the cancellation test stops the transfer far short of a
// fraction of 1.
constexpr std::size_t kSlowTotal = 100 << 20;

// One download running as a task on the main actor.
using Running = test::RunningTask<fs::path>;

// The download's failure, or null when it succeeded (the file is then removed).
std::exception_ptr failureOf(Running&& running) {
    // Removing the delivered file keeps the temporary folder empty for the loops that check
    // leftovers() after each case.
    return running.failure([](fs::path& file) { fs::remove(file); });
}

// Serves one fixed body under several paths, each answering in its own way. It also counts the
// requests that reached those paths and records every progress fraction the download reported.
class DownloadTest : public ::testing::Test {
protected:
    // Every handler registered here increments requests before answering, which lets tests prove
    // that a refused redirect or an early cancellation sent nothing to a file path. The server
    // starts only after all routes exist.
    void SetUp() override {
        auto& http = server.http();
        test::addRedirects(http);
        http.Get("/file", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.set_content(body, "application/octet-stream");
        });
        http.Get("/missing", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.status = 404;
            r.set_content("<html>Not here</html>", "text/html");
        });
        http.Get("/empty", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.set_content("", "application/octet-stream");
        });
        // No length announced.
        http.Get("/stream", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            // offset is what was sent so far, and each call writes at most 8192 bytes. The
            // 262144-byte body therefore goes out in 32 chunks, and the call at offset 262144 ends
            // the stream. With no Content-Length the download has no total to divide by.
            r.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body.data() + offset, std::min<std::size_t>(8192, body.size() - offset));
            });
        });
        // Announces 1000 bytes, sends 500 and hangs up.
        http.Get("/truncated", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.set_content_provider(1000, "application/octet-stream", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The first call sends 500 bytes. The next, at offset 500, returns false, which
                // closes the connection 500 bytes short of the announced 1000.
                if (offset > 0) return false;
                return sink.write(body.data(), 500);
            });
        });
        // Announces 100 bytes and sends 300.
        http.Get("/excess", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.set_content_provider(100, "application/octet-stream", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                // The client must stop at the announced 100 bytes: the test expects exactly the
                // first 100 bytes of body in the file.
                return sink.write(body.data(), 300);
            });
        });
        // Trickles a large body until the client hangs up.
        http.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.set_content_provider(kSlowTotal, "application/octet-stream", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // Each call waits 5 ms and resends the first 16 KiB, so the transfer stays slow
                // enough to cancel mid-way.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // A failed write or a sink that is no longer writable means the client hung up.
                // Fulfilling dropped lets the cancellation test see that, and returning false
                // stops the provider.
                if (!sink.write(body.data(), 16 * 1024) || !sink.is_writable()) {
                    dropped.set_value();
                    return false;
                }
                return true;
            });
        });
        server.start();
    }

    Running start(const std::string& path, bool cancelFirst = false) {
        auto url = platform::Url::parse(server.url(path));
        EXPECT_TRUE(url) << path;
        return startURL(*url, cancelFirst);
    }
    Running startURL(platform::Url url, bool cancelFirst = false) {
        // The callback appends under mutex because progress() copies the list from the test thread
        // while the download may still be reporting. The download is held by a shared_ptr and
        // given to Running::start together with the task from run(url).
        auto download = std::make_shared<NativeDownload>([this](double fraction) {
            std::lock_guard lock(mutex);
            fractions.push_back(fraction);
        });
        return Running::start(download->run(url), cancelFirst, download);
    }

    // Returns a copy taken under the lock, so callers can scan it without holding mutex.
    std::vector<double> progress() {
        std::lock_guard lock(mutex);
        return fractions;
    }
    // What is in the temporary folder.
    std::vector<fs::path> leftovers() {
        std::vector<fs::path> out;
        // Tests compare this with the one delivered file, or with nothing after a failure, to show
        // that no partial body or working folder is left behind.
        for (auto& entry : fs::directory_iterator(home.root() / "tmp")) out.push_back(entry.path());
        return out;
    }
    // Rethrows the stored exception to check its type. A PlatformError must carry domain curl and
    // the expected CURLcode, and any other std::exception is recorded as a failure naming the
    // case. A null failure stops the check early through ASSERT_TRUE.
    static void expectCurlError(std::exception_ptr failure, long code, const std::string& name) {
        ASSERT_TRUE(failure) << name;
        try {
            std::rethrow_exception(failure);
        } catch (const platform::PlatformError& e) {
            EXPECT_EQ(e.domain, "curl") << name;
            EXPECT_EQ(e.code, code) << name << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": " << e.what();
        }
    }
    // Answers that arrive but are unusable (an error status, an empty body, a cut-off body) must
    // become this one NativeFailure with a fixed code and message, not a curl error.
    static void expectDownloadFailed(std::exception_ptr failure, const char* name) {
        ASSERT_TRUE(failure) << name;
        try {
            std::rethrow_exception(failure);
        } catch (const NativeFailure& f) {
            EXPECT_EQ(f.code, "download_failed") << name;
            EXPECT_EQ(f.message, "The model server did not return a complete model.") << name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": " << e.what();
        }
    }

    test::TemporaryHome home;
    // 256 KiB of random bytes from seed 42, the same for every download in a test, so a delivered
    // file can be compared byte for byte.
    std::string body = test::randomBytes(256 * 1024, 42);
    std::atomic<int> requests{0};
    // Fulfilled by the /slow handler when it notices the client has gone.
    std::promise<void> dropped;
    std::mutex mutex;
    std::vector<double> fractions;
    // Last, so that it stops before anything its handlers use is destroyed.
    test::LoopbackServer server;
};

TEST_F(DownloadTest, DeliversAPrivateUuidNamedFileWithProgressUpToOne) {
    auto running = start("/file");
    // Waiting with a bound first turns a hung download into a failed test instead of a blocked
    // get().
    ASSERT_EQ(running.result.wait_for(test::patience), std::future_status::ready);
    auto file = running.result.get();

    EXPECT_EQ(file.parent_path(), home.root() / "tmp");
    // An upper-case version-4 UUID: the third group starts with 4 and the fourth with 8, 9, A or
    // B.
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << file;
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_TRUE(readFile(file) == body);
    // The private folder the body grew in is gone.
    EXPECT_EQ(leftovers(), std::vector<fs::path>{file});

    auto fractions = progress();
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // Fractions only rise, start above 0 and end at exactly 1.0.
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);

    auto again = start("/file");
    auto second = again.result.get();
    // Each download draws a fresh name, so a second fetch of the same URL does not collide with
    // the first file still in the folder.
    EXPECT_NE(second.filename(), file.filename());
}

TEST_F(DownloadTest, WithoutAnnouncedLengthNoProgress) {
    auto running = start("/stream");
    auto file = running.result.get();
    EXPECT_TRUE(readFile(file) == body);
    // Without a length no fraction is reported at all, not even a final 1.0.
    EXPECT_TRUE(progress().empty());
}

TEST_F(DownloadTest, MoreBytesThanAnnouncedNeverPassOne) {
    auto running = start("/excess");
    auto file = running.result.get();
    // Of the 300 bytes sent, only the announced 100 are kept.
    EXPECT_EQ(readFile(file), body.substr(0, 100));
    auto fractions = progress();
    ASSERT_FALSE(fractions.empty());
    for (double f : fractions) EXPECT_LE(f, 1.0);
}

TEST_F(DownloadTest, IncompleteAnswersFailAndLeaveNothing) {
    // A 404 with an HTML body, a 200 with no bytes and a body cut at 500 of 1000 bytes all end in
    // the same failure, and each leaves the temporary folder empty.
    for (const char* path : {"/missing", "/empty", "/truncated"}) {
        expectDownloadFailed(failureOf(start(path)), path);
        EXPECT_TRUE(leftovers().empty()) << path;
    }
}

TEST_F(DownloadTest, TransportErrorsPassOnAndLeaveNothing) {
    // Port 1 on the loopback address normally has no listener, so the connection fails. Only the
    // domain and a non-empty message are checked, not which curl code the refusal gives.
    auto failure = failureOf(startURL(*platform::Url::parse("http://127.0.0.1:1/file")));
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const platform::PlatformError& e) {
        EXPECT_EQ(e.domain, "curl");
        EXPECT_NE(std::string(e.what()), "");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, FollowsRedirectsToPermittedURLs) {
    struct Case {
        int status;
        int hops;
        std::string target;
    };
    // Targets are absolute, relative and dot-relative. 308 with 10 hops succeeding here, next to
    // the 11-hop case failing in the next test, places the limit at 10 redirects.
    const std::vector<Case> cases{
        {301, 1, server.url("/file")}, {302, 2, "/file"}, {307, 3, "../../file"}, {308, 10, server.url("/file")}};
    for (auto& c : cases) {
        auto name = std::to_string(c.status) + " x" + std::to_string(c.hops);
        {
            std::lock_guard lock(mutex);
            // Cleared per case so the checks below see only this download's fractions.
            fractions.clear();
        }
        auto running = start(test::redirectPath(c.status, c.hops, c.target));
        auto file = running.value();
        EXPECT_TRUE(readFile(file) == body) << name;
        EXPECT_EQ(leftovers(), std::vector<fs::path>{file}) << name;
        fs::remove(file);
        // Progress is the last answer's alone, not the redirects' bodies.
        auto reported = progress();
        ASSERT_FALSE(reported.empty()) << name;
        EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end())) << name;
        EXPECT_EQ(reported.back(), 1.0) << name;
    }
    // One request per case reached /file, whatever number of hops led there.
    EXPECT_EQ(requests, int(cases.size()));
}

TEST_F(DownloadTest, RedirectsElsewhereFailUnrequestedAndLeaveNothing) {
    struct Case {
        const char* name;
        std::string path;
        long code;
    };
    auto loopback = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<Case> cases{
        {"http to another host", test::redirectPath(301, 1, "http://example.invalid/file"), CURLE_UNSUPPORTED_PROTOCOL},
        {"http to loopback by name", test::redirectPath(302, 2, "http://localhost:" + std::to_string(server.port()) + "/file"),
         CURLE_UNSUPPORTED_PROTOCOL},
        {"ftp", test::redirectPath(307, 1, "ftp://" + loopback + "/file"), CURLE_UNSUPPORTED_PROTOCOL},
        {"a file", test::redirectPath(308, 3, "file:///etc/passwd"), CURLE_UNSUPPORTED_PROTOCOL},
        {"not a URL", test::redirectPath(301, 1, "http://[::1/file"), CURLE_URL_MALFORMAT},
        {"eleven redirects", test::redirectPath(302, 11, "/file"), CURLE_TOO_MANY_REDIRECTS},
    };
    for (auto& c : cases) {
        expectCurlError(failureOf(start(c.path)), c.code, c.name);
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }

    // Plain http to the loopback address is a development build's alone, for each hop too.
    home.setBundle({{"KivoDistributionChannel", "appstore"}});
    // Once the bundle names the appstore channel, a single hop to the same server's /file is
    // refused as an unsupported protocol.
    expectCurlError(failureOf(start(test::redirectPath(301, 1, "/file"))), CURLE_UNSUPPORTED_PROTOCOL, "release");
    EXPECT_TRUE(leftovers().empty());

    // No case above reached a counted path, and no download got far enough to report progress.
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(progress().empty());
}

TEST_F(DownloadTest, CancelledBeforeStartSendsNothing) {
    // Cancelled before the task first runs: the failure is a cancellation, and the server counts
    // no request.
    auto failure = failureOf(start("/file", /*cancelFirst=*/true));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(platform::isCancellation(failure));
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, CancelledMidTransferDropsTheConnection) {
    auto running = start("/slow");
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    // Waits up to patience for the first fraction, which shows bytes are flowing before cancel()
    // is sent.
    while (progress().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(progress().empty());
    running.cancel();

    auto failure = failureOf(std::move(running));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(platform::isCancellation(failure));
    EXPECT_TRUE(leftovers().empty());
    // The provider saw its writes fail, so the connection was really closed rather than left
    // draining the rest of the body.
    EXPECT_EQ(dropped.get_future().wait_for(test::patience), std::future_status::ready);
    // The transfer stopped before the full announced length.
    EXPECT_LT(progress().back(), 1.0);
}

// The body may land on another file system than its destination.
TEST(DownloadMove, AcrossFileSystemsCopiesThenRemovesWithoutReplacing) {
    test::TemporaryHome home;
    fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    // Equal st_dev values mean /dev/shm shares the home's file system, so there is no
    // cross-file-system move to exercise and the test is skipped.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(home.root().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";

    // Named after the temporary home's folder, so separate runs do not share a source file.
    auto source = shm / ("kivo-move-" + home.root().filename().string());
    {
        std::ofstream out(source, std::ios::binary);
        out << "model bytes";
    }
    // The source is 0600, which the target's mode check below must match.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
    auto target = home.root() / "tmp" / "moved";

    // An existing file is never replaced, and the source stays.
    {
        std::ofstream out(target);
        out << "keep";
    }
    // With the target present the move throws, leaves the target's bytes alone and keeps the
    // source.
    EXPECT_THROW(platform::files::moveFile(source, target), platform::PlatformError);
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_TRUE(fs::exists(source));
    fs::remove(target);

    platform::files::moveFile(source, target);
    EXPECT_EQ(readFile(target), "model bytes");
    EXPECT_EQ(modeOf(target), 0600u);
    // After the copy the source is gone, and the temporary folder holds only the target with no
    // scratch copy beside it.
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(std::distance(fs::directory_iterator(home.root() / "tmp"), fs::directory_iterator()), 1);
    std::error_code ignored;
    // Removes the source if a failed check left it there, ignoring the error when it is already
    // gone.
    fs::remove(source, ignored);
}

}  // namespace
}  // namespace kivo
