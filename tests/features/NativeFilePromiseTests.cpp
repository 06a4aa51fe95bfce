// Promised files of a drag-out, downloaded over HTTPS names that a test authority certified and
// that are routed to loopback servers recording what each request carried.

#include "Features/NativeFilePromise.h"

#include "Features/NativeDrag.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Thread.h"
#include "platform/core/Url.h"
#include "platform/core/Uuid.h"
#include "platform/files/Landing.h"
#include "platform/files/FileMove.h"
#include "platform/network/Http.h"
#include "tests/support/FileSizeCap.h"
#include "tests/support/Files.h"
#include "tests/support/FuseFat.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Redirects.h"
#include "tests/support/RefusedThreads.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TlsLoopback.h"

#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo::features {
namespace {

namespace fs = std::filesystem;
using platform::PlatformError;
using platform::Url;
namespace file_error = platform::file_error;

using Seen = std::pair<std::string, std::optional<std::string>>;
// The backend value under which the token goes to the backend's own API paths; the fixture's
// transport routes this host to the TLS loopback server.
constexpr const char* kBackend = "https://backend.test";

// A promise with a fresh UUID id and the PDF MIME type; the defaults give the backend and a token,
// so tests pass only what differs.
std::shared_ptr<NativeFilePromise> promiseFor(const std::string& url, const std::string& name = "file.pdf",
                                              const std::string& backend = kBackend,
                                              std::optional<std::string> token = "secret") {
    auto parsed = Url::parse(url);
    EXPECT_TRUE(parsed) << url;
    return std::make_shared<NativeFilePromise>(platform::newUuidString(), *parsed, name, "application/pdf", backend,
                                               std::move(token));
}

void expectError(const std::optional<PlatformError>& error, const std::string& domain, long code) {
    // An ASSERT failure returns from this helper only; the calling test goes on.
    ASSERT_TRUE(error) << "expected " << domain << " " << code;
    EXPECT_EQ(error->domain, domain) << error->what();
    EXPECT_EQ(error->code, code) << error->what();
}

// Bytes in the files that process `pid` holds open in `folder` and that are not there under a
// visible name: its partial files, named or not.
std::int64_t partialBytes(const std::string& pid, const fs::path& folder) {
    // Each /proc/<pid>/fd entry whose link points into the folder and which stat resolves to a
    // regular file counts its size; stat follows the descriptor, so a file already unlinked still
    // counts. Errors end the scan quietly, so a process that has gone reports 0.
    std::int64_t bytes = 0;
    // canonical plus a slash, so a sibling folder sharing the prefix does not match.
    auto prefix = fs::canonical(folder).string() + "/";
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + pid + "/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        auto target = fs::read_symlink(it->path(), ignored).string();
        struct stat status {};
        if (target.starts_with(prefix) && ::stat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
            bytes += status.st_size;
    }
    return bytes;
}

// Waits until process `pid` has written part of a body into `folder`.
bool writingInto(const std::string& pid, const fs::path& folder) {
    // Polls every 5 ms up to the test patience.
    return test::waitUntil([&] { return partialBytes(pid, folder) > 0; }, test::patience,
                           std::chrono::milliseconds(5));
}

// A descriptor of its own on the file this process is writing in `folder` but has not named yet,
// which keeps the file's blocks in use after the writer has let it go; -1 when none came.
int holdPartialFile(const fs::path& folder) {
    // Opening /proc/self/fd/N reopens the file itself, so this works even for a file with no name;
    // O_CLOEXEC keeps forked writers from inheriting it.
    auto prefix = fs::canonical(folder).string() + "/";
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
            std::error_code ignored;
            if (!fs::read_symlink(it->path(), ignored).string().starts_with(prefix)) continue;
            // The first match is taken, so the folder is assumed to hold one partial file of this
            // process.
            int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    // Sorted, so callers compare against sorted expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

// The names in `folder` once they are `expected`, or after tens of seconds. FUSE hears of a file's
// closing after the call has returned, and keeps a file removed meanwhile under a hidden name
// until it does.
std::vector<std::string> eventuallyNamesIn(const fs::path& folder, const std::vector<std::string>& expected) {
    // Returns the last listing even on timeout, so the failing EXPECT prints what was there.
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    auto names = namesIn(folder);
    while (names != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        names = namesIn(folder);
    }
    return names;
}

std::uint64_t freeBytes(const fs::path& folder) {
    struct statvfs space {};
    EXPECT_EQ(::statvfs(folder.c_str(), &space), 0);
    // f_bavail counts the blocks an unprivileged writer may use, in units of f_frsize.
    return std::uint64_t(space.f_bavail) * space.f_frsize;
}

// The whole file system's size in bytes, which the reserve is computed from.
std::uint64_t sizeBytes(const fs::path& folder) {
    struct statvfs space {};
    EXPECT_EQ(::statvfs(folder.c_str(), &space), 0);
    return std::uint64_t(space.f_blocks) * space.f_frsize;
}

using Partial = platform::files::PartialFiles;

// The word the writer helper takes as its last argument to choose how partial files are made.
const char* label(Partial partial) {
    switch (partial) {
        case Partial::unnamed: return "unnamed";
        case Partial::unnamedLinkedThroughProc: return "proc";
        case Partial::hidden: return "hidden";
    }
    return "";
}

// Sets the process-wide partial-file mode for one scope and puts back unnamed at its end, also
// when an assertion leaves the scope early; copying is deleted so the reset happens once.
class UsingPartial {
public:
    explicit UsingPartial(Partial partial) { platform::files::setPartialFiles(partial); }
    ~UsingPartial() { platform::files::setPartialFiles(Partial::unnamed); }
    UsingPartial(const UsingPartial&) = delete;
    UsingPartial& operator=(const UsingPartial&) = delete;
};

class NativeFilePromiseTest : public ::testing::Test {
protected:
    // The certificates cover both test host names; the specific routes are registered before the
    // catch-all ".*" handler so that those paths reach them first.
    NativeFilePromiseTest() : certificates({"backend.test", "other.test"}), server(certificates) {
        fs::create_directory(destination);
        test::addRedirects(server.https());
        // Records the request, sends 4 KiB, then blocks until `release`; returning false then ends
        // the body, so a download of it stays mid-body until the fixture is torn down.
        server.https().Get("/api/kivo3/slow", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_chunked_content_provider("application/pdf", [this](std::size_t, httplib::DataSink& sink) {
                sink.write(std::string(4096, 'x').data(), 4096);
                std::unique_lock lock(mutex);
                released.wait(lock, [this] { return release; });
                return false;
            });
        });
        // Sends 64 KiB pieces for as long as the client reads; `served` counts them so tests can
        // bound how much a capped download took.
        server.https().Get("/api/kivo3/endless", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this](std::size_t, httplib::DataSink& sink) {
                                                      static const std::string piece(1 << 16, 'x');
                                                      served += std::int64_t(piece.size());
                                                      // sink.write fails once the client has gone, which
                                                      // ends the provider.
                                                      return sink.write(piece.data(), piece.size());
                                                  });
        });
        // Endless too, once the test lets it go on after its first piece.
        server.https().Get("/api/kivo3/endless-held", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this, first = true](std::size_t, httplib::DataSink& sink) mutable {
                                                      static const std::string piece(1 << 16, 'x');
                                                      // Only pieces after the first wait, for at most 60
                                                      // seconds, before carrying on anyway.
                                                      if (!first) {
                                                          std::unique_lock lock(mutex);
                                                          released.wait_for(lock, std::chrono::seconds(60),
                                                                            [this] { return goOn || release; });
                                                      }
                                                      first = false;
                                                      return sink.write(piece.data(), piece.size());
                                                  });
        });
        // 20,000 bytes, announced; held after its first piece until the test lets it go on.
        server.https().Get("/api/kivo3/held-small", [this](const httplib::Request&, httplib::Response& response) {
            // Announces 20000 bytes; the first call sends 4096 and sets smallBegun, later calls
            // wait for the test and then send the remaining 15904.
            response.set_content_provider(20000, "application/octet-stream",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset > 0) {
                                                  std::unique_lock lock(mutex);
                                                  released.wait_for(lock, std::chrono::seconds(60),
                                                                    [this] { return goOn || release; });
                                              } else {
                                                  std::lock_guard lock(mutex);
                                                  smallBegun = true;
                                                  released.notify_all();
                                              }
                                              std::size_t piece = offset == 0 ? 4096 : 20000 - offset;
                                              return sink.write(std::string(piece, 's').data(), piece);
                                          });
        });
        // The catch-all serves every path the routes above do not take.
        server.https().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            serve(request, response);
        });
        // The plain HTTP server answers the same way, for port 80 of either host.
        plain.http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            serve(request, response);
        });
        server.start();
        plain.start();
        // Routes the backend's 443 and 8443 and the other host's 443 to the TLS server, and port
        // 80 of both to the plain one.
        transport.emplace(certificates, std::vector<test::ScopedTestTransport::Route>{
                                            {"backend.test", 443, server.port()},
                                            {"backend.test", 8443, server.port()},
                                            {"other.test", 443, server.port()},
                                            {"backend.test", 80, plain.port()},
                                            {"other.test", 80, plain.port()}});
    }

    // Sets `release` so that handlers still blocked in the slow and held bodies return; this runs
    // before the servers, declared later as members, are destroyed.
    ~NativeFilePromiseTest() override {
        std::lock_guard lock(mutex);
        release = true;
        released.notify_all();
    }

    void record(const httplib::Request& request) {
        std::optional<std::string> authorization;
        // Absence is kept as none, distinct from an empty header value.
        if (request.has_header("Authorization")) authorization = request.get_header_value("Authorization");
        std::lock_guard lock(mutex);
        seen.emplace_back(request.path, std::move(authorization));
    }

    // Redirects where the table says, statuses under "/status/<code>" (without a Location), an
    // empty body under "/empty", and otherwise a body that names the path.
    void serve(const httplib::Request& request, httplib::Response& response) {
        static const std::map<std::string, std::string> redirects = {
            {"/api/kivo3/r/same", "/downloads/same"},
            {"/api/kivo3/r/other", "https://other.test/downloads/other"},
            {"/api/kivo3/r/away", "https://other.test/r/back"},
            {"/r/back", "https://backend.test/api/kivo3/files/back"},
            {"/api/kivo3/r/plain", "http://other.test/downloads/plain"},
        };
        record(request);
        // The code is parsed from after the eight characters of /status/, so /status/404 answers
        // 404 with a body while /status/204, /status/302 and /status/304 answer with none.
        if (request.path.starts_with("/status/")) {
            response.status = std::stoi(request.path.substr(8));
            if (response.status >= 400) response.set_content("no file here", "text/plain");
        } else if (auto found = redirects.find(request.path); found != redirects.end()) {
            response.status = 302;
            response.set_header("Location", found->second);
        } else if (request.path.starts_with("/bytes/")) {
            // /bytes/<n> answers n bytes, for example /bytes/10000 gives 10000 bytes.
            response.set_content(std::string(std::stoul(request.path.substr(7)), 'k'), "application/octet-stream");
        } else if (request.path != "/empty") {
            response.set_content("body of " + request.path, "application/pdf");
        }
    }

    // Returns and clears the record, so each case sees only its own requests.
    std::vector<Seen> takeSeen() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }

    // Asks for the file on the promise's own queue, as a drop target does, holding no reference
    // of its own meanwhile.
    std::optional<PlatformError> write(std::shared_ptr<NativeFilePromise> promise) {
        // Shared, so that a completion arriving after a timeout can still set it.
        auto outcome = std::make_shared<std::promise<std::optional<PlatformError>>>();
        auto future = outcome->get_future();
        auto queue = promise->operationQueue();
        // The promise is moved into the posted work, so this helper holds no reference while the
        // write runs.
        boost::asio::post(queue, [promise = std::move(promise), folder = destination, outcome] {
            promise->writePromise(std::make_shared<platform::DropFolder>(folder),
                                  [outcome](std::optional<PlatformError> error) {
                outcome->set_value(std::move(error));
            });
        });
        // After the patience runs out a test-domain error is returned, so the test reports a
        // failure instead of hanging.
        if (future.wait_for(test::patience) != std::future_status::ready) {
            ADD_FAILURE() << "the write did not finish";
            return PlatformError("test", 0, "no answer");
        }
        return future.get();
    }

    // Asks for every file at once, as a drop of several does; their outcomes in order.
    std::vector<std::optional<PlatformError>> writeTogether(std::vector<std::shared_ptr<NativeFilePromise>> promises,
                                                             const fs::path& folder) {
        // Every write is posted before any is awaited, so they run side by side.
        std::vector<std::future<std::optional<PlatformError>>> futures;
        for (auto& promise : promises) {
            auto outcome = std::make_shared<std::promise<std::optional<PlatformError>>>();
            futures.push_back(outcome->get_future());
            auto queue = promise->operationQueue();
            boost::asio::post(queue, [promise = std::move(promise), folder, outcome] {
                promise->writePromise(std::make_shared<platform::DropFolder>(folder),
                                  [outcome](std::optional<PlatformError> error) {
                    outcome->set_value(std::move(error));
                });
            });
        }
        std::vector<std::optional<PlatformError>> outcomes;
        for (auto& future : futures) {
            // Each write gets 60 seconds; one that does not answer is reported and the others are
            // still collected.
            if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << "a write did not finish";
                outcomes.emplace_back(PlatformError("test", 0, "no answer"));
                continue;
            }
            outcomes.push_back(future.get());
        }
        return outcomes;
    }

    // Names in the destination, hidden ones included.
    std::vector<std::string> entries() const { return namesIn(destination); }

    // A host's process in miniature that downloads the slow file into `folder` and returns from
    // main once `input` (its standard input's other end) is closed.
    pid_t startWriter(Partial partial, const fs::path& folder, int& input) {
        // Tells the helper to reach port 443 of the backend host at the TLS server's loopback
        // port.
        std::string connectTo = "backend.test:443:127.0.0.1:" + std::to_string(server.port());
        // The first argument is the helper program's path, which the build provides.
        std::vector<std::string> arguments = {KIVO_PROMISE_WRITER,
                                              certificates.caFile().string(),
                                              connectTo,
                                              "https://backend.test/api/kivo3/slow",
                                              folder.string(),
                                              label(partial)};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int pipe[2];
        // The descriptors close on exec, so other children never hold this pipe's write end and
        // the helper sees end of input exactly when the test closes it.
        EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        // In the child, dup2 makes the read end its standard input without the close-on-exec flag;
        // exit code 127 reports a failed execv.
        if (pid == 0) {
            ::dup2(pipe[0], STDIN_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipe[0]);
        // The parent keeps only the write end; closing it ends the helper's main.
        input = pipe[1];
        return pid;
    }

    // Declared first so the destination under its root exists before the servers start.
    test::TemporaryHome home;
    fs::path destination = home.root() / "Drop";
    // Built before `server`, which is constructed from it.
    test::TestCertificates certificates;
    test::TlsLoopbackServer server;
    test::LoopbackServer plain;
    // Optional so that a test can replace the routes, as the transport-failure test does.
    std::optional<test::ScopedTestTransport> transport;
    std::mutex mutex;
    std::condition_variable released;
    // Ends every held body at once; set only by the destructor.
    bool release = false;
    // Lets the held endless body, and the held small one, go on.
    bool goOn = false;
    // The held small body's first piece was sent.
    bool smallBegun = false;
    std::vector<Seen> seen;
    // Atomic because the server's handler threads add to it while the test reads it.
    std::atomic<std::int64_t> served = 0;
};

TEST_F(NativeFilePromiseTest, TheTokenGoesOnlyToTheBackendsOwnPaths) {
    struct Case {
        std::string backend;
        std::string url;
        std::optional<std::string> token;
        std::optional<std::string> sent;
    };
    const std::optional<std::string> none;
    // Traced: the token goes only when the address's scheme, host and port match the backend's as
    // written and the path begins with the API prefix and its slash. The backend's own path is
    // ignored, an explicit :443 differs from a backend without a port, http, another host, a bare
    // or case-changed or longer prefix, an empty or schemeless backend, and no token each send
    // nothing.
    const Case cases[] = {
        {kBackend, "https://backend.test/api/kivo3/files/a?v=1", "secret", "Bearer secret"},
        {"https://backend.test/some/base", "https://backend.test/api/kivo3/files/a", "secret", "Bearer secret"},
        {"https://backend.test:8443", "https://backend.test:8443/api/kivo3/files/a", "secret", "Bearer secret"},
        {kBackend, "https://backend.test:443/api/kivo3/files/a", "secret", none},
        {"https://backend.test:8443", "https://backend.test/api/kivo3/files/a", "secret", none},
        {kBackend, "http://backend.test/api/kivo3/files/a", "secret", none},
        {kBackend, "https://other.test/api/kivo3/files/a", "secret", none},
        {kBackend, "https://backend.test/api/kivo3", "secret", none},
        {kBackend, "https://backend.test/API/kivo3/files/a", "secret", none},
        {kBackend, "https://backend.test/api/kivo3x/files/a", "secret", none},
        {"", "https://backend.test/api/kivo3/files/a", "secret", none},
        {"backend.test", "https://backend.test/api/kivo3/files/a", "secret", none},
        {kBackend, "https://backend.test/api/kivo3/files/a", none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend + " " + c.url);
        auto promise = promiseFor(c.url, "file.pdf", c.backend, c.token);
        // The static check must agree with what the server actually received.
        EXPECT_EQ(NativeFilePromise::sendsToken(promise->url, c.backend, c.token), c.sent.has_value());
        EXPECT_FALSE(write(promise));
        auto path = Url::parse(c.url)->path();
        EXPECT_EQ(takeSeen(), (std::vector<Seen>{{path, c.sent}}));
        // The body arrives whether or not a token was sent; the file is removed so the next case
        // gets the same name.
        EXPECT_EQ(test::readFile(destination / "file.pdf"), "body of " + path);
        fs::remove(destination / "file.pdf");
    }
}

// An empty token is still sent, as the scheme followed by a space.
TEST_F(NativeFilePromiseTest, AnEmptyTokenStillSendsTheBearerScheme) {
    EXPECT_TRUE(NativeFilePromise::sendsToken(*Url::parse("https://backend.test/api/kivo3/f"), kBackend, ""));
    EXPECT_FALSE(write(promiseFor("https://backend.test/api/kivo3/f", "file.pdf", kBackend, "")));
    auto sent = takeSeen();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].second);
    // The server trims the value's trailing space.
    EXPECT_EQ(*sent[0].second, "Bearer");
}

TEST_F(NativeFilePromiseTest, RedirectsKeepTheTokenOnlyWhileEveryHopStaysOnTheOriginalsOrigin) {
    const std::optional<std::string> bearer = "Bearer secret", none;
    struct Case {
        std::string start;
        std::vector<Seen> hops;
    };
    // Same-origin hops keep the token; once a hop leaves the origin the token stays off, even when
    // a later hop returns to the backend's own API path.
    const Case cases[] = {
        {"/api/kivo3/r/same", {{"/api/kivo3/r/same", bearer}, {"/downloads/same", bearer}}},
        {"/api/kivo3/r/other", {{"/api/kivo3/r/other", bearer}, {"/downloads/other", none}}},
        {"/api/kivo3/r/away", {{"/api/kivo3/r/away", bearer}, {"/r/back", none}, {"/api/kivo3/files/back", none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_FALSE(write(promiseFor(kBackend + c.start)));
        EXPECT_EQ(takeSeen(), c.hops);
        EXPECT_EQ(test::readFile(destination / "file.pdf"), "body of " + c.hops.back().first);
        fs::remove(destination / "file.pdf");
    }
}

TEST_F(NativeFilePromiseTest, ARedirectToARemotePlainAddressIsNotFollowed) {
    // The request to the backend is made, but a redirect to a remote plain http address is refused
    // with a read error and no file is left.
    expectError(write(promiseFor("https://backend.test/api/kivo3/r/plain")), file_error::domain,
                file_error::readUnknown);
    EXPECT_EQ(takeSeen(), (std::vector<Seen>{{"/api/kivo3/r/plain", "Bearer secret"}}));
    EXPECT_TRUE(entries().empty());
}

TEST_F(NativeFilePromiseTest, TenRedirectsAreFollowedAndAnEleventhFails) {
    auto target = "https://backend.test/api/kivo3/files/end";
    // test::redirectPath builds a chain of that many 302 hops ending at the target; ten are
    // followed, the eleventh ends in curl's too-many-redirects error.
    EXPECT_FALSE(write(promiseFor("https://backend.test" + test::redirectPath(302, 10, target))));
    EXPECT_EQ(test::readFile(destination / "file.pdf"), "body of /api/kivo3/files/end");
    fs::remove(destination / "file.pdf");

    expectError(write(promiseFor("https://backend.test" + test::redirectPath(302, 11, target))),
                platform::http::kErrorDomain, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_TRUE(entries().empty());
}

TEST_F(NativeFilePromiseTest, OnlyA2xxAnswerMakesAFileAndAnEmptyOneIsFine) {
    // Any non-2xx answer fails the write with no file, including a 302 without Location and a 304.
    for (const char* path : {"/status/404", "/status/500", "/status/302", "/status/304"}) {
        SCOPED_TRACE(path);
        expectError(write(promiseFor(std::string(kBackend) + path)), file_error::domain, file_error::readUnknown);
        EXPECT_TRUE(entries().empty());
    }
    // A 200 with an empty body and a 204 both make an empty file.
    for (const char* path : {"/empty", "/status/204"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(write(promiseFor(std::string(kBackend) + path)));
        EXPECT_EQ(entries(), std::vector<std::string>{"file.pdf"});
        EXPECT_EQ(fs::file_size(destination / "file.pdf"), 0u);
        fs::remove(destination / "file.pdf");
    }
}

TEST_F(NativeFilePromiseTest, TheFileHasTheModeASaveWouldGiveIt) {
    struct Case {
        mode_t umask, mode;
    };
    // The mode is 0666 with the umask's bits cleared: 022 gives 0644, 027 gives 0640, 002 gives
    // 0664.
    for (auto c : {Case{022, 0644}, Case{027, 0640}, Case{002, 0664}}) {
        SCOPED_TRACE("umask " + std::to_string(c.umask) + " (decimal)");
        // The umask is put back right after the write, before any assertion can return from the
        // test.
        mode_t saved = ::umask(c.umask);
        auto error = write(promiseFor("https://backend.test/api/kivo3/files/a"));
        ::umask(saved);
        ASSERT_FALSE(error) << error->what();
        struct stat status {};
        ASSERT_EQ(::stat((destination / "file.pdf").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode) << std::oct << "0" << (status.st_mode & 07777);
        fs::remove(destination / "file.pdf");
    }
}

TEST_F(NativeFilePromiseTest, ATransportFailureReachesTheCompletionAndLeavesNothing) {
    // Nothing listens on port 1 of loopback.
    transport.emplace(certificates, std::vector<test::ScopedTestTransport::Route>{{"backend.test", 443, 1}});
    auto error = write(promiseFor("https://backend.test/api/kivo3/files/a"));
    expectError(error, platform::http::kErrorDomain, CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(entries().empty());
}

// A name that is taken, by the user's file or link or by another file of the same drop, gives the
// file the next free numbered name: every file lands, nothing is replaced.
TEST_F(NativeFilePromiseTest, EveryFileLandsUnderAFreeNameAndNothingIsReplaced) {
    // The same outcome is expected in each partial-file mode.
    for (auto partial : {Partial::unnamed, Partial::unnamedLinkedThroughProc, Partial::hidden}) {
        SCOPED_TRACE(label(partial));
        UsingPartial using_(partial);
        fs::remove_all(destination);
        fs::create_directory(destination);
        test::writeFile(destination / "file.pdf", "the user's own");
        // The taken name is a link pointing at a path that does not exist; nothing may be written
        // through it.
        fs::create_symlink(home.root() / "elsewhere", destination / "file (2).pdf");
        // Two files of one name in one drop, and two unnamed ones.
        auto outcomes = writeTogether({promiseFor("https://backend.test/api/kivo3/files/a"),
                                       promiseFor("https://backend.test/api/kivo3/files/b"),
                                       promiseFor("https://backend.test/api/kivo3/files/c", "Attachment"),
                                       promiseFor("https://backend.test/api/kivo3/files/d", "Attachment")},
                                      destination);
        for (const auto& outcome : outcomes) EXPECT_FALSE(outcome) << outcome->what();
        // The two file.pdf writes take (3) and (4) after the user's file and the link; a name
        // without an extension gets its number at the end, as in Attachment (2).
        EXPECT_EQ(entries(), (std::vector<std::string>{"Attachment", "Attachment (2)", "file (2).pdf",
                                                        "file (3).pdf", "file (4).pdf", "file.pdf"}));
        EXPECT_EQ(test::readFile(destination / "file.pdf"), "the user's own");
        EXPECT_TRUE(fs::is_symlink(destination / "file (2).pdf"));
        EXPECT_FALSE(fs::exists(home.root() / "elsewhere"));
        // Compared as a multiset because the order in which the concurrent writes took the names
        // is not fixed.
        std::multiset<std::string> bodies = {test::readFile(destination / "file (3).pdf"),
                                             test::readFile(destination / "file (4).pdf"),
                                             test::readFile(destination / "Attachment"),
                                             test::readFile(destination / "Attachment (2)")};
        EXPECT_EQ(bodies, (std::multiset<std::string>{"body of /api/kivo3/files/a", "body of /api/kivo3/files/b",
                                                      "body of /api/kivo3/files/c", "body of /api/kivo3/files/d"}));
    }
}

TEST_F(NativeFilePromiseTest, TheLastNumberedNameIsUsedAndBeyondItTheWriteFailsAndLeavesNothingNew) {
    test::writeFile(destination / "file.pdf", "");
    // Fills file.pdf and every numbered name below kMaxNameNumber; the write then lands on file
    // (10000).pdf, so that is the highest number used.
    for (unsigned number = 2; number < platform::files::kMaxNameNumber; ++number)
        test::writeFile(destination / platform::files::numberedName("file.pdf", number), "");
    EXPECT_FALSE(write(promiseFor("https://backend.test/api/kivo3/files/a")));
    EXPECT_EQ(test::readFile(destination / "file (10000).pdf"), "body of /api/kivo3/files/a");

    auto before = entries();
    // With every name taken the write fails with EEXIST in the POSIX domain and leaves no new
    // entry.
    expectError(write(promiseFor("https://backend.test/api/kivo3/files/b")), "POSIX", EEXIST);
    EXPECT_EQ(entries(), before);
}

TEST_F(NativeFilePromiseTest, ANameThatLeavesTheFolderIsRefusedBeforeAnythingIsSent) {
    // The empty name, the dot names, names with a slash or an absolute path, and one with an
    // embedded NUL are all refused with the invalid-file-name error.
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../file.pdf"),
                                   std::string("a/b"), std::string("/etc/passwd"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        expectError(write(promiseFor("https://backend.test/api/kivo3/files/a", name)), file_error::domain,
                    file_error::writeInvalidFileName);
    }
    // The refusal comes before any request, and nothing is written in or above the destination.
    EXPECT_TRUE(takeSeen().empty());
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(fs::exists(home.root() / "file.pdf"));
}

TEST_F(NativeFilePromiseTest, ATokenThatWouldSplitTheHeaderFailsTheWriteBeforeAnythingIsSent) {
    // A carriage return, a line feed or a NUL in the token fails the write with curl's
    // bad-argument error, and no request is made.
    for (const std::string& token : {std::string("a\r\nX-Other: b"), std::string("a\nb"), std::string("a\0b", 3)}) {
        expectError(write(promiseFor("https://backend.test/api/kivo3/files/a", "file.pdf", kBackend, token)),
                    platform::http::kErrorDomain, CURLE_BAD_FUNCTION_ARGUMENT);
    }
    EXPECT_TRUE(takeSeen().empty());
    EXPECT_TRUE(entries().empty());
}

TEST_F(NativeFilePromiseTest, AFinishedWriteTakesItsPromiseOutOfTheDragsTable) {
    // Installs a fresh shared drag on the main thread so the table holds only what this test adds.
    test::onMain([] { NativeDrag::replaceShared(std::make_unique<NativeDrag>()); });
    auto sibling = promiseFor("https://backend.test/api/kivo3/files/b");
    // Both a successful write and a 404 failure must take their promise out of the table.
    for (const char* path : {"/api/kivo3/files/a", "/status/404"}) {
        SCOPED_TRACE(path);
        auto promise = promiseFor(std::string(kBackend) + path);
        auto id = promise->id;
        test::onMain([&] {
            auto& table = NativeDrag::shared().promises;
            table.emplace(id, promise);
            table.emplace(sibling->id, sibling);
        });
        write(std::move(promise));
        bool inTable = true;
        // The table is polled on the main thread, since the removal is not shown to happen before
        // the completion runs.
        test::waitUntil(
            [&] {
                test::onMain([&] { inTable = NativeDrag::shared().promises.contains(id); });
                return !inTable;
            },
            test::patience, std::chrono::milliseconds(5));
        EXPECT_FALSE(inTable);
        // The untouched sibling shows that a write removes only its own id.
        test::onMain([&] { EXPECT_TRUE(NativeDrag::shared().promises.contains(sibling->id)); });
    }
}

// Wraps download in an Awaitable<int> so RunningTask can start and cancel it; the 0 only gives the
// task a value type.
platform::Awaitable<int> downloaded(std::shared_ptr<NativeFilePromise> promise, fs::path destination) {
    co_await promise->download(std::make_shared<platform::DropFolder>(std::move(destination)));
    co_return 0;
}

TEST_F(NativeFilePromiseTest, CancellingMidBodyLeavesNothingInTheDestination) {
    auto promise = promiseFor("https://backend.test/api/kivo3/slow");
    auto running = test::RunningTask<int>::start(downloaded(promise, destination));
    // The slow body holds after 4 KiB, so the download stays mid-body while the test looks.
    ASSERT_TRUE(writingInto("self", destination));
    EXPECT_TRUE(entries().empty()) << "the partial file has no name";
    running.cancel();
    auto failure = running.failure();
    ASSERT_TRUE(failure);
    // Cancelling ends the task with a cancellation failure and no named file.
    EXPECT_TRUE(platform::isCancellation(failure));
    EXPECT_TRUE(entries().empty());
}

TEST_F(NativeFilePromiseTest, AnEndlessBodyStopsBeforeTheReserveAndLeavesNothing) {
    struct statvfs space{};
    ASSERT_EQ(::statvfs(destination.c_str(), &space), 0);
    std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
    // The test needs more than 64 MiB free for the cap to sit above the room the reserve leaves.
    ASSERT_GT(available, std::uint64_t{64} << 20);
    // The reserve leaves room for about 4 MiB; the cap stops a download that ignores it.
    platform::files::setFreeSpaceReserve(available - (std::uint64_t{4} << 20));
    {
        test::FileSizeCap cap(std::uint64_t{64} << 20);
        // The cap bounds the file if the reserve were ignored; the write fails with ENOSPC in the
        // POSIX domain and leaves no file.
        expectError(write(promiseFor("https://backend.test/api/kivo3/endless")), "POSIX", ENOSPC);
    }
    platform::files::setFreeSpaceReserve(std::nullopt);
    EXPECT_TRUE(entries().empty());
    // Under 32 MiB served shows the download stopped near the reserve's 4 MiB and not at the 64
    // MiB cap.
    EXPECT_LT(served.load(), std::int64_t{32} << 20);

    // With less free than the reserve, nothing is asked for at all.
    platform::files::setFreeSpaceReserve(available + (std::uint64_t{1} << 30));
    takeSeen();
    expectError(write(promiseFor("https://backend.test/api/kivo3/files/a")), "POSIX", ENOSPC);
    platform::files::setFreeSpaceReserve(std::nullopt);
    EXPECT_TRUE(takeSeen().empty());
    EXPECT_TRUE(entries().empty());
}

// A host's process that runs one download, ended as `end` says once part of the body is written.
// What it left in the folder.
enum class Ending { kill, terminate, normalExit };

TEST_F(NativeFilePromiseTest, AHostThatEndsMidDownloadLeavesNothingInTheFolder) {
    struct Case {
        Partial partial;
        Ending ending;
        const char* label;
    };
    // Only an unnamed file vanishes with a killed process; the hidden one is there for file systems
    // without unnamed files, and goes at a normal exit.
    const Case cases[] = {{Partial::unnamed, Ending::kill, "SIGKILL"},
                          {Partial::unnamed, Ending::terminate, "SIGTERM"},
                          {Partial::unnamed, Ending::normalExit, "exit"},
                          {Partial::hidden, Ending::normalExit, "exit with a hidden file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int input = -1;
        pid_t pid = startWriter(c.partial, destination, input);
        // Read before the kill, but asserted only after waitpid, so the child is always reaped.
        bool writing = writingInto(std::to_string(pid), destination);
        if (c.ending == Ending::kill) ::kill(pid, SIGKILL);
        if (c.ending == Ending::terminate) ::kill(pid, SIGTERM);
        ::close(input);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(writing) << "the download never began";
        if (c.ending == Ending::normalExit) {
            // A normal exit must really be an exit, not a signal.
            EXPECT_TRUE(WIFEXITED(status)) << status;
        }
        EXPECT_EQ(entries(), std::vector<std::string>{});
    }
}

// A file system of its own for the test, `bytes` large, where the machine lets the test mount
// one (as root); otherwise the destination's own, whose free space others may change meanwhile.
class SmallFileSystem {
public:
    // MS_NOSUID and MS_NODEV keep the tmpfs from honouring set-id bits or device files; mounting
    // fails without root, and the folder then stays on the destination's own file system.
    SmallFileSystem(const fs::path& folder, std::uint64_t bytes) : folder_(folder) {
        fs::create_directories(folder);
        auto options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        // MNT_DETACH unmounts lazily, so descriptors still open on it do not make the unmount
        // fail.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    std::uint64_t available() const { return freeBytes(folder_); }
    bool mounted() const { return mounted_; }

private:
    fs::path folder_;
    bool mounted_ = false;
};

// A drop removes the hidden files that killed hosts left, and only those: never a file of the
// user's, an earlier release's (written unlocked), one with a second name, or another user's;
// nothing at all where downloads make unnamed files. On tmpfs, which has unnamed files: the
// tests choose hidden ones.
TEST_F(NativeFilePromiseTest, ADropRemovesOnlyTheHiddenFilesProvedToBeOurs) {
    // The test needs a tmpfs and fails without root.
    SmallFileSystem tmpfs(destination, std::uint64_t{64} << 20);
    ASSERT_TRUE(tmpfs.mounted()) << "mounting a tmpfs needs root";
    // The hidden file a host writing as `partial` left when it was killed mid-download.
    auto killedWritersFile = [&](Partial partial) -> std::string {
        auto before = entries();
        int input = -1;
        pid_t pid = startWriter(partial, destination, input);
        bool writing = writingInto(std::to_string(pid), destination);
        ::kill(pid, SIGKILL);
        ::close(input);
        ::waitpid(pid, nullptr, 0);
        EXPECT_TRUE(writing) << "the download never began";
        std::vector<std::string> made;
        for (const auto& name : entries())
            if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? std::string() : made[0];
    };
    // Each writer's drop sweeps too: the files that must stay are made first.
    std::string linked = killedWritersFile(Partial::hidden);
    // A second name for the first hidden file, made before the next writer's drop can sweep it.
    ASSERT_EQ(::link((destination / linked).c_str(), (destination / "kept.pdf").c_str()), 0);
    std::string anothers = killedWritersFile(Partial::hidden);
    // Giving the second hidden file to another user's id; this too needs root.
    ASSERT_EQ(::chown((destination / anothers).c_str(), 65534, 65534), 0) << "needs root";
    // The only file left with nothing that should protect it, so the hidden-mode drop below must
    // remove it.
    std::string abandoned = killedWritersFile(Partial::hidden);
    test::writeFile(destination / ".kivo-UserOwnFile1", "the user's own");
    // An earlier release's partial file, written without a lock.
    test::writeFile(destination / ".kivo-Abc123Def456", "");
    // Held open through both drops, so the earlier release's file is being written while the drops
    // look.
    platform::files::Fd earlier(::open((destination / ".kivo-Abc123Def456").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(earlier.fd, 0);
    ASSERT_EQ(::write(earlier.fd, "partial", 7), 7);

    // Where unnamed files are made, no drop looks for hidden ones.
    EXPECT_FALSE(write(promiseFor("https://backend.test/api/kivo3/files/a")));
    auto all = entries();
    // The drop made in unnamed mode left the abandoned hidden file in place.
    EXPECT_NE(std::find(all.begin(), all.end(), abandoned), all.end());

    {
        UsingPartial hidden(Partial::hidden);
        EXPECT_FALSE(write(promiseFor("https://backend.test/api/kivo3/files/b")));
    }
    // What must remain: the lookalikes, the other user's file, the linked one and its second name,
    // and the two downloads; the abandoned file is gone.
    std::vector<std::string> left{".kivo-Abc123Def456", ".kivo-UserOwnFile1", anothers, linked,
                                  "file (2).pdf",       "file.pdf",           "kept.pdf"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entries(), left);
    EXPECT_EQ(test::readFile(destination / ".kivo-UserOwnFile1"), "the user's own");
}

TEST_F(NativeFilePromiseTest, TwoEndlessBodiesAtOnceNeverTakeTheFileSystemUnderTheReserve) {
    auto folder = home.root() / "Small";
    // No mounted check here: without root the folder stays on the destination's file system, whose
    // free space others may change.
    SmallFileSystem small(folder, std::uint64_t{48} << 20);
    // Room for 8 MiB beyond the reserve, for both downloads together.
    std::uint64_t reserve = small.available() - (std::uint64_t{8} << 20);
    platform::files::setFreeSpaceReserve(reserve);
    std::atomic<bool> done = false;
    std::uint64_t lowest = UINT64_MAX;
    // Samples free space every 200 microseconds; join below makes `lowest` visible to the test
    // thread.
    std::thread watch([&] {
        while (!done) {
            lowest = std::min(lowest, small.available());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::optional<PlatformError>> outcomes;
    {
        test::FileSizeCap cap(std::uint64_t{64} << 20);
        outcomes = writeTogether({promiseFor("https://backend.test/api/kivo3/endless"),
                                  promiseFor("https://backend.test/api/kivo3/endless")},
                                 folder);
    }
    done = true;
    watch.join();
    platform::files::setFreeSpaceReserve(std::nullopt);
    for (const auto& outcome : outcomes) expectError(outcome, "POSIX", ENOSPC);
    // The lowest sample at or above the reserve shows the two downloads' grants together never
    // overran it.
    EXPECT_GE(lowest, reserve) << "free space went " << (reserve - lowest) << " bytes under the reserve";
    EXPECT_TRUE(fs::is_empty(folder));
}

// Each download's grant is settled when it ends: what one wrote never shrinks the room of the
// next, and each, alone, writes until free space is within a piece of the reserve.
TEST_F(NativeFilePromiseTest, EndlessBodiesOneAfterAnotherEachWriteUpToTheReserve) {
    auto folder = home.root() / "Small";
    SmallFileSystem small(folder, std::uint64_t{64} << 20);
    ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root";
    // The reserve the library computes from this file system's size.
    std::uint64_t reserve = platform::files::freeSpaceReserve(sizeBytes(folder));
    ASSERT_GT(small.available(), reserve + (std::uint64_t{32} << 20));
    test::FileSizeCap cap(std::uint64_t{64} << 20);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("download " + std::to_string(round));
        {
            // Cleared each round so the next endless-held body waits again after its first piece.
            std::lock_guard lock(mutex);
            goOn = false;
        }
        auto outcome = std::async(std::launch::async, [&] {
            return writeTogether({promiseFor("https://backend.test/api/kivo3/endless-held")}, folder)[0];
        });
        // Held here, the partial file's blocks stay in use once the download has given up on it.
        int held = holdPartialFile(folder);
        {
            std::lock_guard lock(mutex);
            goOn = true;
            released.notify_all();
        }
        ASSERT_GE(held, 0) << "the download never began";
        expectError(outcome.get(), "POSIX", ENOSPC);
        // Measured before the held descriptor is closed and the blocks are freed.
        std::uint64_t left = small.available();
        ::close(held);
        // Each round must stop at the reserve and within 1 MiB of it; three rounds show that one
        // download's grant does not shrink the next.
        EXPECT_GE(left, reserve);
        EXPECT_LE(left, reserve + (std::uint64_t{1} << 20)) << "the download stopped " << (left - reserve)
                                                            << " bytes short of the reserve";
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

// FAT through FUSE (fusefat): no unnamed files, no hard links, no rename that refuses to replace.
class NativeFilePromiseOnFuseFat : public NativeFilePromiseTest {
protected:
    // Built after the base fixture's members, so the mount lies under the temporary home.
    test::FuseFat fat{home.root() / "fat", std::uint64_t{64} << 20};
    fs::path stick = fat.folder();
};

TEST_F(NativeFilePromiseOnFuseFat, EveryFileLandsUnderAFreeNameAndNothingIsReplaced) {
    test::writeFile(stick / "file.pdf", "the user's own");
    auto outcomes = writeTogether({promiseFor("https://backend.test/api/kivo3/files/a"),
                                   promiseFor("https://backend.test/api/kivo3/files/b")},
                                  stick);
    for (const auto& outcome : outcomes) EXPECT_FALSE(outcome) << outcome->what();
    // Without a rename that refuses to replace, the two downloads still take (2) and (3) and leave
    // the user's file alone.
    std::vector<std::string> landed{"file (2).pdf", "file (3).pdf", "file.pdf"};
    EXPECT_EQ(eventuallyNamesIn(stick, landed), landed);
    EXPECT_EQ(test::readFile(stick / "file.pdf"), "the user's own");
    // Compared as a set because the two writes may take the names in either order.
    EXPECT_EQ((std::set<std::string>{test::readFile(stick / "file (2).pdf"), test::readFile(stick / "file (3).pdf")}),
              (std::set<std::string>{"body of /api/kivo3/files/a", "body of /api/kivo3/files/b"}));
}

// The reserve of a 64 MiB stick leaves room for its files, and still stops an endless body.
TEST_F(NativeFilePromiseOnFuseFat, ASmallStickTakesASmallFileAndStopsAnEndlessBody) {
    // A 10000-byte file fits on the 64 MiB stick despite the reserve.
    EXPECT_FALSE(writeTogether({promiseFor("https://backend.test/bytes/10000", "small.bin")}, stick)[0]);
    ASSERT_EQ(eventuallyNamesIn(stick, {"small.bin"}), std::vector<std::string>{"small.bin"});
    EXPECT_EQ(fs::file_size(stick / "small.bin"), 10000u);

    test::FileSizeCap cap(std::uint64_t{64} << 20);
    auto error = writeTogether({promiseFor("https://backend.test/api/kivo3/endless")}, stick)[0];
    // Stopped by the reserve, not by a full file system (which curl would report).
    expectError(error, "POSIX", ENOSPC);
    EXPECT_EQ(eventuallyNamesIn(stick, {"small.bin"}), std::vector<std::string>{"small.bin"});
    // More than 32 MiB served shows the reserve still leaves more than half the stick usable.
    EXPECT_GT(served.load(), std::int64_t{32} << 20);
}

// Each download takes a share of the stick's free space no larger than its announced length
// needs: a 16 MiB stick takes a 12 MiB file beside a small one that is still downloading.
TEST_F(NativeFilePromiseTest, ASmallStickTakesALargeFileBesideASmallOneOfTheSameDrop) {
    // Uses the base fixture with its own 16 MiB stick and a 1 MiB reserve.
    test::FuseFat fat{home.root() / "fat16", std::uint64_t{16} << 20};
    platform::files::setFreeSpaceReserve(std::uint64_t{1} << 20);
    auto small = std::async(std::launch::async, [&] {
        return writeTogether({promiseFor("https://backend.test/api/kivo3/held-small", "small.bin")}, fat.folder())[0];
    });
    {
        std::unique_lock lock(mutex);
        // Waits until the small download has its first piece, so its grant is taken before the
        // large one asks.
        ASSERT_TRUE(released.wait_for(lock, test::patience, [this] { return smallBegun; }));
    }
    // 12 MiB is written in full while the small download is still held, which would not fit if the
    // small one had taken all of the free space.
    auto large = writeTogether({promiseFor("https://backend.test/bytes/" + std::to_string(12 << 20), "large.bin")},
                               fat.folder())[0];
    {
        std::lock_guard lock(mutex);
        // Lets the held small body send its remaining bytes.
        goOn = true;
        released.notify_all();
    }
    EXPECT_FALSE(large) << large->what();
    auto outcome = small.get();
    EXPECT_FALSE(outcome) << outcome->what();
    platform::files::setFreeSpaceReserve(std::nullopt);
    std::vector<std::string> landed{"large.bin", "small.bin"};
    ASSERT_EQ(eventuallyNamesIn(fat.folder(), landed), landed);
    EXPECT_EQ(fs::file_size(fat.folder() / "large.bin"), std::uintmax_t{12} << 20);
    EXPECT_EQ(fs::file_size(fat.folder() / "small.bin"), 20000u);
}

// A hidden file that a killed host left goes with the next drop into its folder; the one that
// another host is still writing stays, and goes when that host ends; files only like ours stay.
TEST_F(NativeFilePromiseOnFuseFat, AKilledWritersHiddenFileGoesWithTheNextDropAndALiveWritersAndLookalikesStay) {
    // Ended whatever the test's outcome: a writer left running would hold the stick.
    struct Writer {
        pid_t pid = -1;
        int input = -1;
        // Its exit status once it has ended.
        int end(int signal) {
            // A nonzero signal is sent first, then the input is closed and the child is reaped;
            // exchange makes a second call a no-op that returns -1.
            if (signal) ::kill(pid, signal);
            if (input >= 0) ::close(std::exchange(input, -1));
            int status = -1;
            if (pid > 0 && ::waitpid(std::exchange(pid, -1), &status, 0) < 0) status = -1;
            return status;
        }
        // Still running at scope end means the test stopped early, so the helper is killed.
        ~Writer() { end(pid > 0 ? SIGKILL : 0); }
    } live, killed;
    // FAT has no unnamed files, so even the unnamed mode shows the partial file under a hidden
    // name.
    live.pid = startWriter(Partial::unnamed, stick, live.input);
    ASSERT_TRUE(writingInto(std::to_string(live.pid), stick));
    auto writing = namesIn(stick);
    ASSERT_EQ(writing.size(), 1u);
    EXPECT_TRUE(writing[0].starts_with(".kivo-")) << writing[0];

    killed.pid = startWriter(Partial::unnamed, stick, killed.input);
    ASSERT_TRUE(writingInto(std::to_string(killed.pid), stick));
    killed.end(SIGKILL);
    // The killed writer's file is left beside the live one's.
    ASSERT_EQ(namesIn(stick).size(), 2u) << "the killed writer left its file";
    // Lookalikes, which FAT shows as the mounting user's whoever wrote them: the user's own file,
    // and an earlier release's partial file still being written, without a lock.
    test::writeFile(stick / ".kivo-UserOwnFile1", "the user's own");
    // Created exclusively and held open, with no lock taken, as an earlier release would have
    // written it.
    platform::files::Fd earlier(
        ::open((stick / ".kivo-Abc123Def456").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(earlier.fd, 0);
    ASSERT_EQ(::write(earlier.fd, "partial", 7), 7);

    EXPECT_FALSE(writeTogether({promiseFor("https://backend.test/api/kivo3/files/a")}, stick)[0]);
    // The drop removes only the killed writer's file; the live writer's file and both lookalikes
    // stay.
    std::vector<std::string> left{".kivo-Abc123Def456", ".kivo-UserOwnFile1", writing[0], "file.pdf"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(eventuallyNamesIn(stick, left), left);
    EXPECT_EQ(test::readFile(stick / ".kivo-UserOwnFile1"), "the user's own");

    // Closes the earlier release's descriptor before the live writer is ended.
    earlier = platform::files::Fd();
    // Signal 0 only closes the input, so the live helper exits normally and removes its own hidden
    // file.
    int status = live.end(0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    std::vector<std::string> after{".kivo-Abc123Def456", ".kivo-UserOwnFile1", "file.pdf"};
    EXPECT_EQ(eventuallyNamesIn(stick, after), after);
}

// Holds a download at the placeholder step, on its own thread, with the record of hidden files
// held, until let go.
class HeldAtThePlaceholder {
public:
    // The hook blocks the download at its before-placeholder step, after marking that it got
    // there, until release is called.
    HeldAtThePlaceholder() {
        platform::files::setPlaceholderSteps([this](platform::files::PlaceholderStep step, int, const std::string&) {
            if (step != platform::files::PlaceholderStep::before) return;
            std::unique_lock lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
    }
    ~HeldAtThePlaceholder() {
        // Released before the hook is removed, so a download blocked in it can finish.
        release();
        platform::files::setPlaceholderSteps(nullptr);
    }
    HeldAtThePlaceholder(const HeldAtThePlaceholder&) = delete;
    HeldAtThePlaceholder& operator=(const HeldAtThePlaceholder&) = delete;

    bool reached() {
        std::unique_lock lock(mutex_);
        // Waits up to the test patience for the download to reach the step.
        return changed_.wait_for(lock, test::patience, [this] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Safe to call more than once; the destructor calls it again.
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

// A child that the host forks while a download of the parent holds the record of hidden files
// ends at once when it exits, and leaves the parent's file to the parent.
TEST_F(NativeFilePromiseOnFuseFat, AForkedChildExitsWhileAnotherThreadHoldsTheRecordOfHiddenFiles) {
    HeldAtThePlaceholder held;
    auto outcome = std::async(std::launch::async, [&] {
        return writeTogether({promiseFor("https://backend.test/api/kivo3/files/a")}, stick)[0];
    });
    ASSERT_TRUE(held.reached());
    // The download's hidden file already exists while it is held.
    auto hidden = namesIn(stick);
    ASSERT_EQ(hidden.size(), 1u);
    pid_t child = ::fork();
    // std::exit runs the child's exit handlers, which must not wait on the lock the parent's
    // download thread holds.
    if (child == 0) std::exit(0);
    ASSERT_GT(child, 0);
    // Polled with WNOHANG, and the child is killed afterwards if it hung, so the test never blocks
    // on it.
    bool ended = test::waitUntil([&] { return ::waitpid(child, nullptr, WNOHANG) == child; }, test::patience,
                                 std::chrono::milliseconds(5));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the child's exit waited for a lock its parent held";
    // The child's exit left the parent's hidden file in place.
    EXPECT_EQ(namesIn(stick), hidden);
    held.release();
    EXPECT_FALSE(outcome.get());
    EXPECT_EQ(eventuallyNamesIn(stick, {"file.pdf"}), std::vector<std::string>{"file.pdf"});
}

TEST(PromiseCompletion, CallsTheHandlerOnceWithTheFirstOutcome) {
    std::vector<std::optional<PlatformError>> calls;
    PromiseCompletion completion([&](std::optional<PlatformError> error) { calls.push_back(std::move(error)); });
    // The first outcome, an error, is the one passed; the later success is ignored.
    completion.finish(PlatformError::file(file_error::readUnknown));
    completion.finish(std::nullopt);
    ASSERT_EQ(calls.size(), 1u);
    expectError(calls[0], file_error::domain, file_error::readUnknown);
}

TEST(PromiseCompletion, TwoThreadsFinishingAtOnceCallTheHandlerOnce) {
    // Two threads spin on `go` and then finish at once; 200 rounds give the race many chances to
    // call the handler twice.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> calls{0};
        PromiseCompletion completion([&](std::optional<PlatformError>) { ++calls; });
        std::atomic<bool> go{false};
        auto finish = [&] {
            while (!go) std::this_thread::yield();
            completion.finish(std::nullopt);
        };
        std::thread first(finish), second(finish);
        go = true;
        first.join();
        second.join();
        ASSERT_EQ(calls, 1) << "round " << round;
    }
}

// The files' writes run on threads of their own: where none can start, the write that needed one
// gets the library's error (the drag reports that file as failed), never an exception that nothing
// on the drag's thread catches.
TEST(NativeFilePromiseQueue, WithoutThreadsIsTheLibrarysErrorOfTheWork) {
    // The child alone refuses new threads, so the test process is unaffected.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit 3 means the refusal could not be set up, 0 that queue() threw ThreadError, 2 any
        // other exception, and 1 none at all; only 0 passes.
        if (!test::refuseClone3()) ::_exit(3);
        try {
            (void)NativeFilePromise::queue();
        } catch (const platform::ThreadError&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kivo::features
