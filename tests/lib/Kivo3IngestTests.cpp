// Direct delivery of simple captures: which captures qualify and the body they make, then real
// POSTs to loopback servers with the token and the backend address taken from the shared store.

#include "Lib/Kivo3HostMirrors.h"
#include "Lib/Kivo3Ingest.h"
#include "Lib/KivoSharedDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunningTask.h"
#include "tests/support/SilentServer.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sys/stat.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace shared = lib::KivoSharedDefaults;
namespace ingest = lib::Kivo3Ingest;
using lib::Kivo3PendingKivo;
using Clock = std::chrono::system_clock;

// kNow and kNowSeconds are the same instant, once as the clock value handed to deliver and once as
// seconds for createdAt and token expiry, so every expiry case measures time left against exactly
// the clock the delivery sees.
const Clock::time_point kNow{std::chrono::seconds(1'700'000'000)};
constexpr double kNowSeconds = 1'700'000'000;

// A capture that qualifies, with the fields that are never sent set to show they are not.
Kivo3PendingKivo simpleKivo() {
    Kivo3PendingKivo kivo;
    kivo.id = "kivo-1";
    kivo.entityType = "note";
    kivo.title = "Milk";
    kivo.createdAt = kNowSeconds;
    // The status here is "done", yet every expected body below says "new", so the sent status is
    // fixed and not copied from the capture.
    kivo.status = "done";
    // The parent id, assignee, end time, recurrence rule and form values appear in no expected
    // body, so a change that starts sending any of them fails every eligible row.
    kivo.destinationParentId = "parent";
    kivo.assigneeId = "member-1";
    kivo.scheduledEndIso = "2026-12-10T06:30:00Z";
    kivo.recurrenceRule = "FREQ=DAILY";
    kivo.formValues = std::map<std::string, std::string>{{"field", "value"}};
    return kivo;
}

// Each case applies one change to a fresh simpleKivo and compares what requestBody makes with the
// parsed expected JSON; a case with no body expects requestBody to return nothing, meaning the
// capture does not qualify.
TEST(Kivo3IngestBody, WhichCapturesQualifyAndTheBodyTheyMake) {
    // The unchanged capture sends only id, entity_type, title and the fixed status, with
    // snake_case keys.
    constexpr const char* plain = R"({"id":"kivo-1","entity_type":"note","title":"Milk","status":"new"})";
    // Appends extra members to the plain body; the comparison is between parsed objects, so member
    // order does not matter.
    auto with = [](const char* members) {
        return std::string(R"({"id":"kivo-1","entity_type":"note","title":"Milk","status":"new",)") + members + "}";
    };
    // A staged file and an uploaded attachment, each enough on its own to make a capture not
    // qualify.
    lib::Kivo3StagedFile file{"A-photo.png", "photo.png", "image/png"};
    lib::Kivo3PendingAttachment attachment{"a1", "doc.pdf", "https://files.test/doc.pdf", "application/pdf"};
    struct Case {
        const char* name;
        // Mutates a fresh copy only, so no case leaks into the next.
        std::function<void(Kivo3PendingKivo&)> change;
        std::optional<std::string> body;  // none: not eligible
    };
    // The rows show these rules: a url of only white space, including a non-breaking space, counts
    // as none, but any real url disqualifies; an empty attachments list qualifies while a filled
    // one does not; any audioUrl, even empty, disqualifies; autoRoute true disqualifies; a missing
    // or empty id disqualifies; an empty description is dropped while an empty date is sent; only
    // the exact lowercase "high" or "urgent" set the priority signal.
    const std::vector<Case> cases{
        {"plain", [](auto&) {}, plain},
        {"blank url", [](auto& k) { k.url = " \n\t\xC2\xA0"; }, plain},
        {"empty url", [](auto& k) { k.url = ""; }, plain},
        {"url", [](auto& k) { k.url = " https://example.com "; }, std::nullopt},
        {"staged file", [&](auto& k) { k.files = {file}; }, std::nullopt},
        {"empty attachments", [](auto& k) { k.attachments.emplace(); }, plain},
        {"attachment", [&](auto& k) { k.attachments = {{attachment}}; }, std::nullopt},
        {"empty audio", [](auto& k) { k.audioUrl = ""; }, std::nullopt},
        {"auto-route false", [](auto& k) { k.autoRoute = false; }, plain},
        {"auto-route true", [](auto& k) { k.autoRoute = true; }, std::nullopt},
        {"no id", [](auto& k) { k.id.reset(); }, std::nullopt},
        {"empty id", [](auto& k) { k.id = ""; }, std::nullopt},
        {"empty description", [](auto& k) { k.description = ""; }, plain},
        {"description", [](auto& k) { k.description = " two\nlines "; }, with(R"("description":" two\nlines ")")},
        {"empty date", [](auto& k) { k.scheduledDateIso = ""; }, with(R"("scheduled_date":"")")},
        {"date", [](auto& k) { k.scheduledDateIso = "2026-12-10T05:30:00Z"; },
         with(R"("scheduled_date":"2026-12-10T05:30:00Z")")},
        {"high", [](auto& k) { k.priority = "high"; }, with(R"("signals":{"priority":true})")},
        {"urgent", [](auto& k) { k.priority = "urgent"; }, with(R"("signals":{"priority":true})")},
        {"High", [](auto& k) { k.priority = "High"; }, with(R"("signals":{"priority":false})")},
        {"medium", [](auto& k) { k.priority = "medium"; }, with(R"("signals":{"priority":false})")},
        {"empty priority", [](auto& k) { k.priority = ""; }, with(R"("signals":{"priority":false})")},
        {"destination",
         [](auto& k) {
             // A complete destination is sent as pending_destination with camelCase keys, carrying
             // the capture's own entityType alongside the target, id and name.
             k.destinationTarget = "gcal";
             k.destinationId = "cal-7";
             k.destinationName = "Work";
         },
         with(R"("pending_destination":{"target":"gcal","entityType":"note","destinationId":"cal-7",)"
              R"("destinationName":"Work"})")},
        {"destination id equal to its target, empty name",
         [](auto& k) {
             // An id equal to its target is left out as well, while the empty name is still sent,
             // so only the id is dropped for emptiness or sameness.
             k.destinationTarget = "gcal";
             k.destinationId = "gcal";
             k.destinationName = "";
         },
         with(R"("pending_destination":{"target":"gcal","entityType":"note","destinationName":""})")},
        {"target only",
         [](auto& k) {
             // The nested entityType follows the capture, task here; the empty id is left out and,
             // with no name set, so is destinationName.
             k.entityType = "task";
             k.destinationTarget = "kivo3";
             k.destinationId = "";
         },
         R"({"id":"kivo-1","entity_type":"task","title":"Milk","status":"new",)"
         R"("pending_destination":{"target":"kivo3","entityType":"task"}})"},
        {"empty target",
         [](auto& k) {
             // An empty target drops the whole destination, even with an id and name present.
             k.destinationTarget = "";
             k.destinationId = "cal-7";
             k.destinationName = "Work";
         },
         plain},
        {"no target",
         [](auto& k) {
             // With the target never set, the id and name alone send nothing.
             k.destinationId = "cal-7";
             k.destinationName = "Work";
         },
         plain},
    };
    // A fresh capture per case keeps the rows independent of each other.
    for (auto& c : cases) {
        auto kivo = simpleKivo();
        c.change(kivo);
        auto body = ingest::requestBody(kivo);
        if (!c.body) {
            EXPECT_FALSE(body) << c.name;
            continue;
        }
        ASSERT_TRUE(body) << c.name;
        // Compared as JSON objects so spacing and member order are ignored; the serialized body is
        // printed to show what was actually made.
        EXPECT_EQ(*body, json::parse(*c.body).as_object()) << c.name << ": " << json::serialize(*body);
    }
}

// One request as a server saw it.
struct Seen {
    // Copied from the request so tests can check where it landed, with which method, bearer header
    // and content type.
    std::string server, path, method, authorization, contentType;
    json::value body;
};

// The backend serves the ingest endpoint with a status and Location the tests can change; both
// servers serve /land, and other also bounces back to backend; SetUp stores backend's address and
// a valid token, so each test starts from a delivery that succeeds.
class Kivo3IngestTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& h = backend.http();
        // record is called before taking the lock because record locks the same non-recursive
        // mutex; status and location are read under the lock since tests change them between
        // deliveries.
        h.Post("/api/kivo3/kivoes", [this](const httplib::Request& request, httplib::Response& r) {
            record("backend", request);
            std::lock_guard lock(mutex);
            r.status = status;
            // A Location is sent only when a test sets one, which the redirect test does together
            // with a 307 status.
            if (!location.empty()) r.set_header("Location", location);
            r.set_content("{}", "application/json");
        });
        // Both servers answer /land with 201 for POST and GET, so a followed redirect shows which
        // server it ended on and what it carried.
        for (auto* server : {&backend, &other}) {
            auto name = server == &backend ? "backend" : "other";
            auto land = [this, name](const httplib::Request& request, httplib::Response& r) {
                record(name, request);
                r.status = 201;
            };
            server->http().Post("/land", land);
            server->http().Get("/land", land);
        }
        // Back to the backend's own origin.
        other.http().Post("/bounce", [this](const httplib::Request& request, httplib::Response& r) {
            record("other", request);
            // A 307 keeps the method and body, and this one points back to the backend's origin
            // after leaving it.
            r.status = 307;
            r.set_header("Location", backend.url("/land"));
        });
        backend.start();
        other.start();
        // deliver reads the backend address and token from the shared store, so this is where they
        // must go; tests overwrite either one afterwards.
        shared::writeBackendURL(backend.url());
        writeToken("token-1");
    }

    // The body is parsed outside the lock; a body that is not JSON is kept as a JSON string of its
    // raw text so it can still be compared.
    void record(const std::string& server, const httplib::Request& request) {
        boost::system::error_code error;
        auto body = json::parse(request.body, error);
        std::lock_guard lock(mutex);
        seen.push_back({server, request.path, request.method, request.get_header_value("Authorization"),
                        request.get_header_value("Content-Type"), error ? json::value(request.body) : body});
    }
    // Returns a copy taken under the lock, so tests read it without racing the server threads.
    std::vector<Seen> seenSoFar() {
        std::lock_guard lock(mutex);
        return seen;
    }
    void forget() {
        std::lock_guard lock(mutex);
        seen.clear();
    }

    // The default expiry is an hour past kNow, far beyond the thirty-second margin deliver
    // requires.
    static void writeToken(const std::string& token, double expiresAt = kNowSeconds + 3600) {
        shared::writeSharedToken(lib::Kivo3SharedToken{token, expiresAt});
    }
    // The path of the token file in the shared store, dereferenced without a check.
    static fs::path tokenFile() { return *shared::sharedTokenURL(); }

    // Runs the delivery task to its end and returns its result, by default for simpleKivo at kNow.
    static bool deliver(const Kivo3PendingKivo& kivo = simpleKivo(), Clock::time_point now = kNow) {
        return test::RunningTask<bool>::start(ingest::deliver(kivo, now)).value();
    }

    test::TemporaryHome home;
    std::mutex mutex;
    // Changed by tests only under mutex, since the handler reads it from a server thread.
    int status = 201;
    std::string location;
    std::vector<Seen> seen;
    // Last: they stop before what their handlers touch goes away.
    test::LoopbackServer backend;
    test::LoopbackServer other;
};

// For each answer there is exactly one request, with the ingest path, POST, the bearer token, a
// JSON content type and the body requestBody makes; nothing is retried on failure.
TEST_F(Kivo3IngestTest, PostsTheBodyWithTheTokenAndOnlyA2xxCounts) {
    auto kivo = simpleKivo();
    kivo.priority = "urgent";
    kivo.destinationTarget = "gcal";
    kivo.destinationName = "Work";
    // The expected body comes from requestBody itself, so this checks that delivery sends what
    // requestBody makes, not the body's shape.
    json::value expectedBody = *ingest::requestBody(kivo);
    for (int answer : {200, 201, 299, 300, 401, 500}) {
        SCOPED_TRACE(answer);
        // Clearing before each round lets the size check below prove one request per delivery.
        forget();
        {
            std::lock_guard lock(mutex);
            status = answer;
        }
        // Only 200 to 299 count: 200, 201 and 299 give true, while 300, 401 and 500 give false.
        EXPECT_EQ(deliver(kivo), answer < 300);
        auto requests = seenSoFar();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/api/kivo3/kivoes");
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].authorization, "Bearer token-1");
        EXPECT_EQ(requests[0].contentType, "application/json");
        EXPECT_EQ(requests[0].body, expectedBody);
    }
}

// Each base either lacks a scheme, lacks a host, or is empty; deliver refuses every one without
// contacting any server.
TEST_F(Kivo3IngestTest, NothingIsSentWithoutAnAddressThatNamesItsSchemeAndHost) {
    auto port = std::to_string(backend.port());
    // curl would guess or repair each of these into a request to the backend.
    for (const std::string& base : {"127.0.0.1:" + port, "localhost:" + port, "//127.0.0.1:" + port,
                                    "http:/127.0.0.1:" + port, "http:///127.0.0.1:" + port, std::string()}) {
        shared::writeBackendURL(base);
        EXPECT_FALSE(deliver()) << base;
    }
    // Removing the key differs from writing an empty string above: here the store holds no address
    // at all.
    shared::suite()->remove(shared::storageKey("backendURL"));
    EXPECT_FALSE(deliver()) << "no backend address";
    // Across all attempts neither server saw a request, so refusal happens before any connection.
    EXPECT_TRUE(seenSoFar().empty());
}

// Under the appstore and direct channels the plain http loopback address is refused with no
// request made, so the token never leaves; only the development channel accepts it.
TEST_F(Kivo3IngestTest, TheBackendAddressAnswersToTheUrlPolicyBeforeTheTokenIsSent) {
    // Plain http to loopback is for development builds only.
    for (const char* channel : {"appstore", "direct"}) {
        home.setBundle({{"BundleIdentifier", "app.kivo.test"},
                        {"KivoDistributionChannel", channel},
                        {"KivoAppGroupIdentifier", "group.app.kivo.test"}});
        EXPECT_FALSE(deliver()) << channel;
    }
    EXPECT_TRUE(seenSoFar().empty());
    home.setBundle({{"BundleIdentifier", "app.kivo.test"},
                    {"KivoDistributionChannel", "development"},
                    {"KivoAppGroupIdentifier", "group.app.kivo.test"}});
    // The same address and token now deliver, showing the bundle's channel alone decided the
    // refusals.
    EXPECT_TRUE(deliver());
}

// Time left is expiresAt minus now; the token is used only when it is strictly more than thirty
// seconds.
TEST_F(Kivo3IngestTest, ATokenIsUsedOnlyWhileItHasMoreThanThirtySecondsLeft) {
    struct Case {
        double left;
        bool used;
    };
    // For example 30 gives expiresAt of kNowSeconds plus 30, exactly thirty seconds left, so it is
    // refused, while 30.5 passes.
    for (auto [left, used] : {Case{-1, false}, Case{29, false}, Case{30, false}, Case{30.5, true}, Case{31, true}}) {
        forget();
        writeToken("token-1", kNowSeconds + left);
        EXPECT_EQ(deliver(), used) << left;
        // A refused token means no request is made, not a request without the header.
        EXPECT_EQ(seenSoFar().size(), used ? 1u : 0u) << left;
    }
}

TEST_F(Kivo3IngestTest, ATokenFileThatCannotBeReadAsATokenSendsNothing) {
    auto file = tokenFile();
    auto elsewhere = home.root() / "elsewhere-token.json";
    auto writeFile = [](const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    };
    // A good token file: the token as text and the expiry as a JSON number.
    auto valid = R"({"accessToken":"token-1","expiresAt":)" + std::to_string(kNowSeconds + 3600) + "}";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases{
        {"missing", [] {}},
        {"not JSON", [&] { writeFile(file, "token-1"); }},
        {"token not text", [&] { writeFile(file, R"({"accessToken":1,"expiresAt":1e12})"); }},
        {"no expiry", [&] { writeFile(file, R"({"accessToken":"token-1"})"); }},
        {"expiry as text", [&] { writeFile(file, R"({"accessToken":"token-1","expiresAt":"1e12"})"); }},
        {"over the size limit", [&] { writeFile(file, valid + std::string(ingest::tokenFileLimit, ' ')); }},
        {"a folder", [&] { fs::create_directory(file); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to a good token", [&] {
             writeFile(elsewhere, valid);
             fs::create_symlink(elsewhere, file);
         }},
    };
    // remove_all clears whatever the previous case left, whether a file, a folder, a FIFO or a
    // link.
    for (auto& c : cases) {
        fs::remove_all(file);
        c.make();
        // Each case fails: a missing file, text that is not JSON, wrong member types, a file past
        // tokenFileLimit, or something that is not a regular file, including a link to a valid
        // token.
        EXPECT_FALSE(deliver()) << c.name;
    }
    EXPECT_TRUE(seenSoFar().empty());

    // The same good token in place of the link is used.
    fs::remove_all(file);
    // The same text as a regular file is accepted, so the link failed for being a link.
    writeFile(file, valid);
    EXPECT_TRUE(deliver());
}

// Each token holds a control byte: CR LF forming a header line, LF, tab, 0x01, DEL or NUL.
TEST_F(Kivo3IngestTest, ATokenWithAControlCharacterIsNeverSent) {
    for (const std::string& token :
         {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\tb"), std::string("a\x01"),
          std::string("a\x7f"), std::string("a\0b", 3)}) {
        writeToken(token);
        // Printed as a JSON string so the control bytes show escaped.
        EXPECT_FALSE(deliver()) << json::serialize(json::value(token));
    }
    EXPECT_TRUE(seenSoFar().empty());
}

TEST_F(Kivo3IngestTest, TheTokenFollowsRedirectsOnlyWithinTheBackendsOrigin) {
    struct Case {
        const char* name;
        std::string location;
        bool delivered;
        // Where the last request went, and the Authorization it carried.
        std::string lastServer;
        std::string lastAuthorization;
    };
    auto otherPort = std::to_string(other.port());
    // A relative Location keeps the token; another port is another origin, so the header is
    // dropped; once dropped it stays off even back on the backend; a Location naming localhost
    // instead of the backend's host is not followed, so the last request is the first one.
    const std::vector<Case> cases{
        {"same origin", "/land", true, "backend", "Bearer token-1"},
        {"another port", other.url("/land"), true, "other", ""},
        {"away and back", other.url("/bounce"), true, "backend", ""},
        {"refused by the policy", "http://localhost:" + otherPort + "/land", false, "backend", "Bearer token-1"},
    };
    {
        std::lock_guard lock(mutex);
        // Every backend answer in this test is a 307.
        status = 307;
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        {
            std::lock_guard lock(mutex);
            location = c.location;
        }
        EXPECT_EQ(deliver(), c.delivered);
        auto requests = seenSoFar();
        ASSERT_FALSE(requests.empty());
        // The first request always goes to the backend and always carries the token.
        EXPECT_EQ(requests.front().authorization, "Bearer token-1");
        EXPECT_EQ(requests.back().server, c.lastServer);
        EXPECT_EQ(requests.back().authorization, c.lastAuthorization);
        // A 307 keeps the body.
        EXPECT_EQ(requests.back().body, json::value(*ingest::requestBody(simpleKivo())));
    }
}

// The server accepts but the delivery is cancelled after one connection is accepted, so the cancel
// lands mid-request and the result must be false.
TEST_F(Kivo3IngestTest, ACancelledDeliveryEndsFalse) {
    test::SilentServer silent;
    shared::writeBackendURL(silent.url(""));
    auto running = test::RunningTask<bool>::start(ingest::deliver(simpleKivo(), kNow));
    // Waiting for the accept makes sure the cancel interrupts a request in flight rather than one
    // not yet started.
    silent.waitAccepted(1);
    running.cancel();
    EXPECT_FALSE(running.value());
}

}  // namespace
}  // namespace kivo
