// The capture.* methods through the C functions, against the real shared store and, for uploads,
// a loopback server.

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/NativeReviewPreparation.h"
#include "TauriNativeBridge/NativeCapture.h"
#include "TauriNativeBridge/NativeHost.h"
#include "kivo_native.h"
#include "platform/core/Base64.h"
#include "platform/core/Uuid.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Folders.h"
#include "tests/bridge/CaptureFixture.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
namespace inbox = lib::Kivo3NativeInbox;
namespace defaults = lib::KivoSharedDefaults;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using test::errorValue;
using test::MessageLog;
using test::randomBytes;

// One mebibyte, 2^20 bytes. The tests use it both for file sizes and for the size of one
// capture.file piece: every piece before the last comes back exactly this long.
constexpr std::size_t kMiB = 1'048'576;
// The error for an index that names no staged file of the envelope. The expected objects are
// compared whole with EXPECT_EQ, so code and message must match the router's text exactly.
const object kNoSuchFile = errorValue("native_error", "The file doesn't exist.");
const object kIdentityChanged = errorValue("identity_changed", "The signed-in account changed.");
const object kNeedsHttps = errorValue("invalid_request", "Asset upload requires HTTPS.");
const object kUploadFailed = errorValue("upload_failed", "The file upload failed; its local copy is retained.");
// What an upload still in flight ends with when a change of identity cancels it; the Identity test
// checks for it.
const object kCancelled = errorValue("cancelled", "Operation cancelled.");

// Builds the text of the invalid_request error for a required key: missing("userId") gives
// "Missing userId.".
std::string missing(const std::string& key) { return "Missing " + key + "."; }

// A server for uploads: PUT /status/<n> answers n; PUT /hold answers only once released. It
// records what it received. Released and stopped before its state goes.
struct UploadServer {
    // One request as the server saw it, with the Content-Type header and the body as received.
    struct Received {
        std::string path, contentType, body;
    };
    // Guards received: the handlers append from the server's threads while the test reads the
    // vector from its own thread.
    std::mutex mutex;
    std::vector<Received> received;
    // While false, each /hold handler keeps its request open. The destructor's body sets it, and
    // that body runs before any member is destroyed, so a held handler can return before server
    // goes.
    std::atomic<bool> released{false};
    // Counts the /hold requests that have arrived. The counter goes up before the handler starts
    // waiting, so waitHolding can see a request that has not been answered yet.
    std::atomic<int> holding{0};
    // Declared last, so it is destroyed first. The handlers it runs still use mutex, received and
    // released, and those stay alive until it is gone.
    test::LoopbackServer server;

    UploadServer() {
        // Shared by both routes. It captures this, so it is only valid while the UploadServer
        // lives.
        auto record = [this](const httplib::Request& request) {
            std::lock_guard lock(mutex);
            received.push_back({request.path, request.get_header_value("Content-Type"), request.body});
        };
        // The digits in the path become the status: PUT /status/500 is recorded and answered with
        // 500.
        server.http().Put(R"(/status/(\d+))", [record](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.status = std::stoi(request.matches[1]);
            // Each 3xx reply carries a Location that points at a route answering 201. A client
            // that followed redirects would send a second PUT and show up in count();
            // UploadStatuses checks that no second PUT arrives.
            if (response.status / 100 == 3) response.set_header("Location", "/status/201");
        });
        server.http().Put("/hold", [this, record](const httplib::Request& request, httplib::Response& response) {
            record(request);
            ++holding;
            while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            response.status = 200;
        });
        server.start();
    }
    ~UploadServer() { released = true; }

    // The number of requests recorded so far, read under the lock.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    // Polls every 2 ms until n requests are held or test::patience runs out. ASSERT_GE inside a
    // void helper returns only from the helper, so the caller's test carries on after a failure.
    void waitHolding(int n) {
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (holding < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(holding.load(), n);
    }
};

// Each test gets a TemporaryHome, which is built before SetUp because it is a member. SetUp then
// puts the production router and new shared handlers in place, so no state is carried over from
// the previous test.
class CaptureMethodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::installProductionRouter();
        test::installFreshCaptureHandlers();
    }
    void TearDown() override {
        // The observer goes first. Identity installs one that captures its loop locals, and it
        // must not be called for messages handled while the main thread drains.
        MessageLog::instance().onMessage(nullptr);
        test::drainMain();
        MessageLog::instance().clear();
    }

    // When no id is given, ids are r1, r2, … from counter_. A caller can pass its own id, as the
    // message-limit test does, to control how long the reply is.
    std::string send(const std::string& method, const value& args = object{}, std::string id = {}) {
        if (id.empty()) {
            id = "r";
            id += std::to_string(++counter_);
        }
        test::sendRequest(id, method, args);
        return id;
    }
    // The final message of `id`, without its id.
    object finalOf(const std::string& id) {
        // Exactly one message is expected per id. A request that sent anything before its final
        // message would fail the size check.
        auto messages = MessageLog::instance().waitFinal(id);
        EXPECT_EQ(messages.size(), 1u) << id;
        auto message = messages.back();
        // The id is removed so the result is equal to objects built by result(), error() and
        // invalid(), which carry none.
        message.erase("id");
        return message;
    }
    object call(const std::string& method, const value& args = object{}) { return finalOf(send(method, args)); }
    // The result value; fails the test on an error.
    value resultOf(const std::string& method, const value& args = object{}) {
        auto message = call(method, args);
        // This is EXPECT, not ASSERT: on an error the test goes on, and the returned value is then
        // the error object.
        EXPECT_EQ(message.at("event"), "result") << method << ": " << boost::json::serialize(message);
        return message.at("value");
    }
    static object result(const value& v) { return {{"event", "result"}, {"value", v}}; }
    static object error(const object& e) { return {{"event", "error"}, {"value", e}}; }
    static object invalid(const std::string& key) { return error(errorValue("invalid_request", missing(key))); }

    // prepareDirectory runs on every call, so the folder exists again even after a test has
    // removed it or the whole container.
    static fs::path staging() {
        auto folder = defaults::sharedCapturesDirectory();
        EXPECT_TRUE(folder);
        lib::NativeReviewPreparation::prepareDirectory(*folder);
        return *folder;
    }
    // Stages one file with these bytes through the store's own stager.
    lib::Kivo3StagedFile stage(const std::string& name, const std::string& bytes) {
        auto source = home.root() / "sources" / name;
        fs::create_directories(source.parent_path());
        std::ofstream(source, std::ios::binary) << bytes;
        return lib::NativeReviewPreparation::stageFile(source, staging(), name, "public.data");
    }
    // Writes an envelope holding a capture with these staged files; returns its id.
    static std::string writeEnvelope(std::vector<lib::Kivo3StagedFile> files, std::optional<std::string> userId,
                                     std::string title = "Waiting", std::string id = platform::newUuidString()) {
        lib::NativeInboxEnvelope envelope;
        envelope.id = std::move(id);
        envelope.userId = std::move(userId);
        lib::Kivo3PendingKivo kivo;
        kivo.entityType = "note";
        kivo.title = std::move(title);
        kivo.files = std::move(files);
        envelope.capture = std::move(kivo);
        inbox::write(envelope);
        return envelope.id;
    }
    // Re-reads the envelope from disk and turns it back into JSON. A listing compared against this
    // sees the file as it stands after any claim the listing made.
    static object envelopeJSON(const std::string& id) {
        std::ifstream in(inbox::file(id), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return *lib::NativeInboxEnvelope::decode(text.str())->toJSON();
    }
    // Unlike CaptureTest::boot, this does not wait for the review scan; tests that need it call
    // settleReviewScans afterwards.
    static void boot() {
        test::onMain([] { kivo_native_boot(MessageLog::callback); });
    }
    // Counts the host's "queue" events since the log was last cleared, after pending notifications
    // have been delivered.
    static std::size_t queueEvents() {
        test::settleNotifications();
        std::size_t n = 0;
        for (auto& message : MessageLog::instance().messages("host"))
            if (message.at("event") == "queue") ++n;
        return n;
    }

    test::TemporaryHome home;

private:
    // Belongs to each test's fixture, so request ids start again at r1 in every test.
    int counter_ = 0;
};

// ---- arguments and identity

TEST_F(CaptureMethodsTest, RequiredTextsAreCheckedFirst) {
    // A user is stored so that only the argument check can fail. An empty, numeric or null value,
    // and an array, count as missing just as an absent key does.
    defaults::writeCaptureUserId("u1");
    struct Case {
        const char* method;
        object args;
        const char* key;
    } cases[] = {
        {"capture.pending", {}, "userId"},
        {"capture.pending", {{"userId", ""}}, "userId"},
        {"capture.pending", {{"userId", 5}}, "userId"},
        {"capture.ack", {{"deliveryId", nullptr}}, "deliveryId"},
        {"capture.fileInfo", {{"index", 0}}, "deliveryId"},
        {"capture.upload", {{"uploadUrl", "https://example.com"}, {"contentType", "a/b"}}, "deliveryId"},
        {"capture.asset", {{"deliveryId", array{}}}, "deliveryId"},
        {"capture.file", {{"deliveryId", ""}}, "deliveryId"},
        {"capture.roster", {{"userId", "u1"}, {"target", ""}}, "target"},
    };
    for (auto& c : cases) EXPECT_EQ(call(c.method, c.args), invalid(c.key)) << c.method << " " << boost::json::serialize(c.args);
    // An unknown method under capture. gets "unsupported" and not an argument error.
    EXPECT_EQ(call("capture.nothing"), error(errorValue("unsupported", "Unsupported native operation.")));
}

TEST_F(CaptureMethodsTest, IdentityChecks) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> given;
        bool accepted;
    } cases[] = {
        {"none stored, none given", std::nullopt, std::nullopt, true},
        {"none stored, one given", std::nullopt, "u1", false},
        {"one stored, none given", "u1", std::nullopt, false},
        {"same user", "u1", "u1", true},
        {"another user", "u1", "U1", false},
    };
    // Trace: for "one stored, none given", roster and snapshot fail with identity_changed. Pending
    // gets userId 7, which counts as missing, so it yields invalid("userId"). For "another user"
    // the ids differ only in case, and they are still refused.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing nullopt clears the stored user, so the "none stored" cases start with nothing.
        defaults::writeCaptureUserId(c.stored);
        object args{{"target", "people"}};
        if (c.given) args["userId"] = *c.given;
        auto expected = c.accepted ? result(nullptr) : error(kIdentityChanged);
        EXPECT_EQ(call("capture.roster", args), expected);
        EXPECT_EQ(call("capture.snapshot", args), expected);
        // The listing is strict: a user must be stored and given.
        bool listed = c.stored && c.stored == c.given;
        auto pending = call("capture.pending", c.given ? object{{"userId", *c.given}} : object{{"userId", 7}});
        if (listed) EXPECT_EQ(pending, result(array{}));
        else if (c.given) EXPECT_EQ(pending, error(kIdentityChanged));
        else EXPECT_EQ(pending, invalid("userId"));
    }
}

// A host that reads its queue on the queue event finds the new account stored: the identity's
// result comes first.
TEST_F(CaptureMethodsTest, AnIdentitysResultPrecedesItsQueueEvent) {
    // The host must be booted to receive events under the id "host". The clear drops whatever the
    // boot itself sent.
    boot();
    MessageLog::instance().clear();
    auto id = send("capture.identity", object{{"userId", "u1"}});
    MessageLog::instance().waitFinal(id);
    test::settleNotifications();
    std::vector<std::string> order;
    // all() returns messages in arrival order, so the expected vector shows the order the
    // identity's result and the queue event arrived in.
    for (auto& message : MessageLog::instance().all())
        order.emplace_back(std::string(message.at("id").as_string()) + " " + std::string(message.at("event").as_string()));
    EXPECT_EQ(order, (std::vector<std::string>{id + " result", "host queue"}));
}

TEST_F(CaptureMethodsTest, PendingListsOwnAndClaimsUnownedEnvelopes) {
    defaults::writeCaptureUserId("a");
    // The ids differ only in their last digit, so the listing returns unowned before own. The
    // foreign envelope is kept out of the listing altogether.
    auto unowned = writeEnvelope({}, std::nullopt, "Unowned", "00000000-0000-0000-0000-000000000001");
    auto own = writeEnvelope({}, "a", "Own", "00000000-0000-0000-0000-000000000002");
    auto foreign = writeEnvelope({}, "b", "Foreign", "00000000-0000-0000-0000-000000000003");
    // Saved before the listing, so the check below shows the foreign envelope was not rewritten.
    auto foreignBefore = envelopeJSON(foreign);

    auto listed = resultOf("capture.pending", object{{"userId", "a"}});
    // Read after the listing, so unowned's JSON already carries the claim, userId "a", and the
    // listing returned it in that claimed form.
    EXPECT_EQ(listed, (array{envelopeJSON(unowned), envelopeJSON(own)}));
    EXPECT_EQ(envelopeJSON(unowned).at("userId"), "a");
    EXPECT_EQ(envelopeJSON(foreign), foreignBefore);
}

TEST_F(CaptureMethodsTest, OpenRequestsAreConsumed) {
    // One read consumes both requests: the second read returns composer false and kivoId null.
    defaults::writePendingOpen();
    defaults::writePendingOpenKivo("kivo-7");
    EXPECT_EQ(resultOf("capture.openRequests"), (object{{"composer", true}, {"kivoId", "kivo-7"}}));
    EXPECT_EQ(resultOf("capture.openRequests"), (object{{"composer", false}, {"kivoId", nullptr}}));
}

// ---- mirrors

TEST_F(CaptureMethodsTest, RosterReplacesOneTargetsList) {
    // Two targets are stored up front. Each case may change only "people", and "other" must keep
    // Olga every time.
    defaults::writeRoster(lib::Kivo3RosterMirror{{{"other", {{"o", "Olga"}}}, {"people", {{"p", "Paul"}}}}});
    const object ada{{"id", "1"}, {"name", "Ada"}, {"role", "extra keys are ignored"}};
    struct Case {
        const char* name;
        value members;
        std::vector<lib::Kivo3RosterMember> stored;
    } cases[] = {
        {"a list", array{ada}, {{"1", "Ada"}}},
        {"a numeric id empties the list", array{ada, object{{"id", 2}, {"name", "Bo"}}}, {}},
        {"absent", nullptr, {}},
        {"not a list", object{}, {}},
    };
    // Each case replaces the people list whole. A member with a numeric id, a missing members key,
    // or members that is not an array each leave an empty list, and none of them is an error.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        object args{{"target", "people"}};
        if (!c.members.is_null()) args["members"] = c.members;
        EXPECT_EQ(call("capture.roster", args), result(nullptr));
        auto roster = defaults::readRoster();
        ASSERT_TRUE(roster);
        EXPECT_EQ(roster->membersByTarget.at("people"), c.stored);
        EXPECT_EQ(roster->membersByTarget.at("other"), (std::vector<lib::Kivo3RosterMember>{{"o", "Olga"}}));
    }

    auto before = defaults::readRoster();
    // A member without a name is an error, not an empty list: the call fails with native_error and
    // the stored roster stays unchanged.
    auto failed = call("capture.roster", object{{"target", "people"}, {"members", array{object{{"id", "1"}}}}});
    EXPECT_EQ(failed.at("value").at("code"), "native_error");
    EXPECT_EQ(defaults::readRoster(), before);
}

TEST_F(CaptureMethodsTest, SnapshotKeepsTheStepsBeforeAFailure) {
    const object item{{"id", "k1"}, {"title", "T"}, {"entityType", "note"}, {"status", "open"}, {"createdAt", 12}};
    const object destination{{"target", "t"}, {"id", "d1"}, {"name", "D"}};
    const object field{{"id", "f"},          {"label", "Title"},       {"submitKey", "title"},
                       {"valueType", "string"}, {"control", "text"},   {"surface", "content"},
                       {"required", true},     {"binding", {{"kind", "content"}, {"path", "title"}}}};
    const object type{{"id", "task"},
                      {"label", "Task"},
                      {"availability", {{"composer", "enabled"}}},
                      {"material", "text"},
                      {"form", {{"actionId", "task.create"}, {"fields", array{field}}}}};
    const object contract{{"schemaVersion", 1},
                          {"destinations", array{object{{"id", "d"}, {"label", "D"}, {"aliases", array{}}, {"entityTypes", array{type}}}}}};

    // Everything well formed: all four are stored.
    EXPECT_EQ(call("capture.snapshot", object{{"items", array{item}},
                                              {"connections", array{"c1", "c2"}},
                                              {"destinations", array{destination}},
                                              {"contract", contract}}),
              result(nullptr));
    ASSERT_EQ(defaults::readRecentSnapshot().size(), 1u);
    EXPECT_EQ(defaults::readRecentSnapshot()[0].createdAt, 12);
    // The cached destination keeps target, id and name from the argument, and its fourth field is
    // empty.
    EXPECT_EQ(defaults::readDestinationsCache(), (std::vector<lib::Kivo3DestinationMirror>{{"t", "d1", "D", {}}}));
    auto catalog = defaults::readCatalog();
    ASSERT_TRUE(catalog);
    // The catalog is keyed by the contract destination's id "d", not by the target "t" of the
    // destination list.
    EXPECT_EQ(catalog->typesByTarget.at("d").at(0).type, "task");

    // A contract that projects to nothing changes nothing; so do values of other shapes.
    EXPECT_EQ(call("capture.snapshot", object{{"contract", object{{"destinations", 5}}},
                                              {"items", object{}},
                                              {"connections", array{"c", 3}}}),
              result(nullptr));
    // Compared through toJSON, so any change to the stored catalog would show here.
    EXPECT_EQ(defaults::readCatalog()->toJSON(), catalog->toJSON());
    EXPECT_EQ(defaults::readRecentSnapshot().size(), 1u);

    // Items good, destinations malformed: items and connections are written, then the error.
    auto failed = call("capture.snapshot", object{{"items", array{item, item}},
                                                  {"connections", array{"c3"}},
                                                  {"destinations", array{object{{"target", "t"}}}},
                                                  {"contract", object{}}});
    EXPECT_EQ(failed.at("value").at("code"), "native_error");
    // Two items were sent, so the recent snapshot now has two entries even though the call failed
    // afterwards.
    EXPECT_EQ(defaults::readRecentSnapshot().size(), 2u);
    // The malformed destination list did not replace the cache, which still holds the single
    // destination from the first call.
    EXPECT_EQ(defaults::readDestinationsCache().size(), 1u);
    EXPECT_EQ(defaults::readCatalog()->toJSON(), catalog->toJSON());
    // Connections have no typed reader here. They are read raw from the defaults suite under their
    // storage key, where they sit as a StringList.
    auto connections = defaults::suite()->get(defaults::storageKey("connectionsMirror"));
    ASSERT_TRUE(connections);
    EXPECT_EQ(std::get<platform::StringList>(*connections).items, (std::vector<std::string>{"c3"}));
}

// ---- staged files

TEST_F(CaptureMethodsTest, FileInfoAndAssets) {
    defaults::writeCaptureUserId("u1");
    // Five bytes, so fileInfo must report byteSize 5.
    auto staged = stage("photo.png", "12345");
    auto id = writeEnvelope({staged}, "u1");

    EXPECT_EQ(resultOf("capture.fileInfo", object{{"deliveryId", id}, {"index", 0}}),
              (object{{"name", "photo.png"}, {"mimeType", staged.mimeType}, {"byteSize", 5}}));
    // A missing, fractional or textual index reads as -1.
    for (value index : {value(nullptr), value(0.5), value("0"), value(-1), value(1)}) {
        object args{{"deliveryId", id}};
        if (!index.is_null()) args["index"] = index;
        EXPECT_EQ(call("capture.fileInfo", args), error(kNoSuchFile)) << index;
        EXPECT_EQ(call("capture.file", args), error(kNoSuchFile)) << index;
    }
    // 0.0 is a whole number, so it is accepted as index 0.
    EXPECT_EQ(call("capture.fileInfo", object{{"deliveryId", id}, {"index", 0.0}}).at("event"), "result");

    // Assets: stored under the index's text; a value that is not text makes it empty.
    EXPECT_EQ(call("capture.asset", object{{"deliveryId", id}, {"index", 0}, {"asset", object{{"url", "https://cdn/x"}}}}),
              result(nullptr));
    // Index 3 has no staged file, yet the asset is accepted and stored under the key "3".
    EXPECT_EQ(call("capture.asset", object{{"deliveryId", id}, {"index", 3}, {"asset", object{{"size", 5}}}}),
              result(nullptr));
    auto listed = resultOf("capture.pending", object{{"userId", "u1"}});
    EXPECT_EQ(listed.at(0).at("uploadedAssets"), (object{{"0", object{{"url", "https://cdn/x"}}}, {"3", object{}}}));

    // The envelope still names the file, so the error now comes from the system failing to open
    // it, not from a bad index.
    fs::remove(staging() / staged.filename);
    EXPECT_EQ(call("capture.fileInfo", object{{"deliveryId", id}, {"index", 0}}),
              error(errorValue("native_error", "The file couldn't be opened because there is no such file.")));
}

TEST_F(CaptureMethodsTest, FileReadsOneMebibyteFromAnOffset) {
    // Exactly one piece long, so a read at offset 0 returns every byte but cannot yet report the
    // end.
    auto bytes = randomBytes(kMiB, 1);
    auto staged = stage("exact.bin", bytes);
    auto id = writeEnvelope({staged}, std::nullopt);
    auto expect = [&](std::string_view content, bool eof) {
        return result(object{{"base64", platform::base64Encode(content)},
                             {"eof", eof},
                             {"name", "exact.bin"},
                             {"mimeType", staged.mimeType}});
    };
    // Trace: offset 0 returns 1 MiB with eof false, and offset 1048576 then returns "" with eof
    // true. Offset 1048570 returns the last 6 bytes with eof true, because the read came up short.
    struct Case {
        const char* name;
        value offset;
        object expected;
    } cases[] = {
        {"absent", nullptr, expect(bytes, false)},
        {"0", 0, expect(bytes, false)},
        {"-5 reads as 0", -5, expect(bytes, false)},
        {"1.5 reads as 0", 1.5, expect(bytes, false)},
        {"the end", kMiB, expect("", true)},
        {"the end as 1048576.0", double(kMiB), expect("", true)},
        {"past the end", 5 * kMiB, expect("", true)},
        {"1048570", kMiB - 6, expect(std::string_view(bytes).substr(kMiB - 6), true)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        object args{{"deliveryId", id}, {"index", 0}};
        if (!c.offset.is_null()) args["offset"] = c.offset;
        EXPECT_EQ(call("capture.file", args), c.expected);
    }
    // An offset no file can have is an error of the system, not an empty read.
    auto far = call("capture.file", object{{"deliveryId", id}, {"index", 0}, {"offset", std::uint64_t(1) << 63}});
    EXPECT_EQ(far.at("value").at("code"), "native_error");
}

TEST_F(CaptureMethodsTest, WhatIsNotARegularFileIsRefusedByEveryReader) {
    // One message serves all three methods, so every reader checks the file's kind before it
    // reads.
    const object notAFile = error(errorValue("native_error", "The file can't be opened: only files can be read here."));
    struct Case {
        const char* kind;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        // Opening a FIFO for reading would wait for a writer forever.
        {"FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& path) { fs::create_directory(path); }},
    };
    for (auto& c : cases) {
        // The file is staged normally and then swapped at its staged path. The envelope's record
        // still names the same filename.
        auto staged = stage(std::string(c.kind) + ".bin", "x");
        fs::remove(staging() / staged.filename);
        c.make(staging() / staged.filename);
        auto id = writeEnvelope({staged}, std::nullopt);
        // The upload URL uses https, so the scheme check passes. Port 1 is never contacted: the
        // refusal must come before any connection.
        for (const char* method : {"capture.fileInfo", "capture.file", "capture.upload"}) {
            EXPECT_EQ(call(method, object{{"deliveryId", id}, {"index", 0}, {"uploadUrl", "https://127.0.0.1:1/x"},
                                          {"contentType", "a/b"}}),
                      notAFile)
                << c.kind << " " << method;
        }
    }
}

// ---- containment in the shared container

// A racer swaps a staged file for a link to a file outside the container and back, as fast as it
// can, while the host reads and uploads it: the outside file's bytes must never come out.
TEST_F(CaptureMethodsTest, AStagedFileSwappedForALinkIsNeverFollowed) {
    const std::string inside = "the staged bytes", secret = "bytes of a file outside the container";
    auto staged = stage("swapped.txt", inside);
    auto id = writeEnvelope({staged}, std::nullopt);
    auto outside = home.root() / "outside.txt";
    std::ofstream(outside) << secret;
    // target is the staged file, keep is a second name for it, and next is where each replacement
    // is built before it is renamed over target.
    const auto target = staging() / staged.filename, keep = staging() / ".keep", next = staging() / ".next";
    // The hard link keeps the staged inode reachable after a symlink has been renamed over target,
    // so the racer can put the real file back.
    ASSERT_EQ(::link(target.c_str(), keep.c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread racer([&] {
        while (!stop) {
            // Each rename puts the other kind in place in one step.
            if (::symlink(outside.c_str(), next.c_str()) == 0) ::rename(next.c_str(), target.c_str());
            // Linking keep to next and renaming it back restores the real file. rename replaces
            // target atomically, so a reader never finds the path missing.
            if (::link(keep.c_str(), next.c_str()) == 0) ::rename(next.c_str(), target.c_str());
            // Counts rounds, so the test can check that the racer really ran during the reads.
            ++swaps;
        }
    });
    // Declared after stop and racer, so it is destroyed first. The racer is stopped and joined
    // even when an ASSERT ends the test early.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, racer};

    const auto insideBase64 = platform::base64Encode(inside);
    std::size_t read = 0, refused = 0;
    for (int i = 0; i < 1000; ++i) {
        // Each read either returns the staged bytes or fails with native_error. Which one depends
        // on what stood at the path when it was opened.
        auto message = call("capture.file", object{{"deliveryId", id}, {"index", 0}});
        if (message.at("event") == "result") {
            EXPECT_EQ(std::string(message.at("value").at("base64").as_string()), insideBase64);
            ++read;
        } else {
            EXPECT_EQ(message.at("value").at("code"), "native_error");
            ++refused;
        }
    }
    // Started after the reads. Each upload's result is ignored: only the bodies the server
    // received are checked.
    UploadServer server;
    for (int i = 0; i < 100; ++i)
        call("capture.upload", object{{"deliveryId", id}, {"index", 0}, {"uploadUrl", server.server.url("/status/201")},
                                      {"contentType", "text/plain"}});
    // Held while iterating, because the server's threads append under the same mutex.
    std::lock_guard lock(server.mutex);
    for (auto& received : server.received) EXPECT_EQ(received.body, inside);
    // If the racer never swapped, the test would prove nothing, so at least one swap is required.
    EXPECT_GT(swaps.load(), 0);
    // Every one of the 1000 calls returned either a read or a refusal, and nothing else.
    EXPECT_EQ(read + refused, 1000u);
}

// Everything below `folder` by relative path: a file's contents, or what else stands there.
std::map<std::string, std::string> contentsBelow(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    // Links are reported, not read. The recursive iterator does not descend into a linked folder
    // by default.
    for (auto& entry : fs::recursive_directory_iterator(folder)) {
        auto name = fs::relative(entry.path(), folder).string();
        // Checked before is_directory, which follows links: a link to a folder would otherwise be
        // reported as a folder.
        if (entry.is_symlink()) contents[name] = "<link>";
        else if (entry.is_directory()) contents[name] = "<folder>";
        else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            contents[name] = text.str();
        }
    }
    return contents;
}

// A folder of the container that is a link leads outside it: every method that would go through
// it fails, and what it leads to is neither read, rewritten nor deleted.
TEST_F(CaptureMethodsTest, LinkedContainerFoldersAreRefused) {
    const object refused = error(errorValue("native_error", "You don't have permission to open the file."));
    // The group container of the shared suite. Each case replaces the root or one of its folders
    // with a link.
    const auto root = *platform::folders::groupContainer(defaults::suiteName());
    struct Case {
        const char* name;
        fs::path linked;
        bool inboxReachable;
    } cases[] = {
        {"the container root", root, false},
        {"NativeInbox", root / "NativeInbox", false},
        {"SharedCaptures", root / "SharedCaptures", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults::writeCaptureUserId("u1");
        // The staged bytes lie in SharedCaptures, so in every case the staged file sits at or
        // under the linked path.
        auto own = writeEnvelope({stage("secret.txt", "staged")}, "u1");
        // An unowned envelope, which a listing would claim and so rewrite.
        auto unowned = writeEnvelope({}, std::nullopt);
        // Confirms the inbox lies under root, so linking the root or NativeInbox really moves it
        // behind a link.
        ASSERT_EQ(inbox::directory(), root / "NativeInbox");
        auto elsewhere = home.root() / "elsewhere";
        // The real folder is moved out and a link put in its place. Every path still resolves to
        // the same contents, but only through a link.
        fs::rename(c.linked, elsewhere);
        fs::create_symlink(elsewhere, c.linked);
        auto before = contentsBelow(elsewhere);

        auto pending = call("capture.pending", object{{"userId", "u1"}});
        // When only SharedCaptures is linked, the inbox is still reached directly: own and the
        // claimed unowned envelope are listed. Reading their staged files still fails.
        if (c.inboxReachable) EXPECT_EQ(pending.at("value").as_array().size(), 2u);
        else EXPECT_EQ(pending, refused);
        const object staged{{"deliveryId", own}, {"index", 0}, {"uploadUrl", "https://127.0.0.1:1/x"}, {"contentType", "a/b"}};
        // ack is refused too, so it deletes nothing behind the link.
        for (const char* method : {"capture.file", "capture.fileInfo", "capture.upload", "capture.ack"})
            EXPECT_EQ(call(method, staged), refused) << method;
        // Nothing behind the link was read in a way that changed it, rewritten or removed.
        EXPECT_EQ(contentsBelow(elsewhere), before);

        fs::remove(c.linked);
        fs::remove_all(elsewhere);
        // The whole container is removed, so each case builds its files from an empty container.
        fs::remove_all(root);
    }
}

// ---- uploads

TEST_F(CaptureMethodsTest, UploadStatuses) {
    // 300,000 random bytes, so a truncated or reordered body would not compare equal.
    auto bytes = randomBytes(300'000, 2);
    auto staged = stage("clip.mov", bytes);
    auto id = writeEnvelope({staged}, std::nullopt);
    UploadServer server;
    struct Case {
        int status;
        object expected;
    } cases[] = {{201, result(nullptr)}, {300, error(kUploadFailed)}, {302, error(kUploadFailed)}, {500, error(kUploadFailed)}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Taken before each call, so each case checks its own single request.
        auto before = server.count();
        auto url = server.server.url("/status/" + std::to_string(c.status));
        EXPECT_EQ(call("capture.upload", object{{"deliveryId", id}, {"index", 0}, {"uploadUrl", url}, {"contentType", "video/quicktime"}}),
                  c.expected);
        // One request each: a redirect is not followed.
        ASSERT_EQ(server.count(), before + 1);
        std::lock_guard lock(server.mutex);
        // Each upload sends the whole file with the caller's content type, whatever the outcome.
        EXPECT_EQ(server.received.back().body, bytes);
        EXPECT_EQ(server.received.back().contentType, "video/quicktime");
    }
    // The staged file stays for another try.
    EXPECT_EQ(resultOf("capture.fileInfo", object{{"deliveryId", id}, {"index", 0}}).at("byteSize"), bytes.size());
}

TEST_F(CaptureMethodsTest, UploadRefusalsSendNothing) {
    auto id = writeEnvelope({stage("a.txt", "abc")}, std::nullopt);
    UploadServer server;
    auto port = std::to_string(server.server.port());
    using Text = std::optional<std::string>;
    // nullopt leaves the key out, so absent and empty values can be tried separately.
    auto upload = [&](const Text& url, const Text& contentType) {
        object args{{"deliveryId", id}, {"index", 0}};
        if (url) args["uploadUrl"] = *url;
        if (contentType) args["contentType"] = *contentType;
        return call("capture.upload", args);
    };
    // The loopback URL that passes the URL check in this home's default bundle. With it, the
    // content-type cases reach the content-type check.
    const auto good = server.server.url("/status/201");
    const object badType = error(errorValue("invalid_request", "Invalid contentType."));
    struct Case {
        const char* name;
        Text url, contentType;
        object expected;
    } cases[] = {
        {"no url", std::nullopt, "text/plain", invalid("uploadUrl")},
        {"not a url", "not a url", "text/plain", error(kNeedsHttps)},
        {"http elsewhere", "http://example.com/x", "text/plain", error(kNeedsHttps)},
        {"localhost", "http://localhost:" + port + "/status/201", "text/plain", error(kNeedsHttps)},
        {"ftp", "ftp://127.0.0.1:" + port + "/x", "text/plain", error(kNeedsHttps)},
        {"no content type", good, std::nullopt, invalid("contentType")},
        {"empty content type", good, "", invalid("contentType")},
        {"line break", good, "text/plain\r\nX-Injected: 1", badType},
        {"line feed", good, "text/plain\nX-Injected: 1", badType},
        {"NUL", good, std::string("text/plain\0x", 12), badType},
    };
    // Trace: "localhost" over http is refused by name even though the same server's own URL
    // passes. Any content type holding CR, LF or NUL gets "Invalid contentType.".
    for (auto& c : cases) EXPECT_EQ(upload(c.url, c.contentType), c.expected) << c.name;

    // Loopback over http passes only in the development channel.
    home.setBundle({{"BundleIdentifier", "app.kivo.test"}, {"KivoAppGroupIdentifier", "group.app.kivo.test"}});
    // The new bundle has no distribution channel, and the same loopback URL that passed above is
    // now refused.
    EXPECT_EQ(upload(server.server.url("/status/201"), "text/plain"), error(kNeedsHttps));
    // No case reached the server, not even the good-URL cases, which all failed on the content
    // type.
    EXPECT_EQ(server.count(), 0u);
}

// ---- the pending reply and the message limit

TEST_F(CaptureMethodsTest, PendingReplyNeverPassesTheMessageLimit) {
    defaults::writeCaptureUserId("u");
    const std::size_t limit = bridge::NativeHost::kMessageLimit;
    const std::string requestId = "big";
    // The length of the reply message holding these envelopes, as the router writes it.
    auto replyLength = [&](const array& envelopes) {
        return boost::json::serialize(object{{"id", requestId}, {"event", "result"}, {"value", envelopes}}).size();
    };
    // Writes once with an empty title to measure the overhead, then rewrites the same id with
    // messageLength minus overhead 'x' characters. 'x' needs no escaping, so the reply grows by
    // exactly that much; this requires messageLength ≥ overhead.
    auto envelopeOfLength = [&](const std::string& id, std::size_t messageLength) {
        writeEnvelope({}, "u", "", id);
        auto overhead = replyLength(array{envelopeJSON(id)});
        writeEnvelope({}, "u", std::string(messageLength - overhead, 'x'), id);
        EXPECT_EQ(replyLength(array{envelopeJSON(id)}), messageLength);
    };
    const std::string a = "00000000-0000-0000-0000-00000000000A", b = "00000000-0000-0000-0000-00000000000B",
                      c = "00000000-0000-0000-0000-00000000000C", d = "00000000-0000-0000-0000-00000000000D";
    // Trace: a fits and is listed. b exceeds the limit by one byte on its own and is skipped. c
    // fits beside a. d is exactly the limit and fits only once a and c are gone.
    envelopeOfLength(a, 12 * kMiB);
    envelopeOfLength(b, limit + 1);  // too large on its own, by one byte
    envelopeOfLength(c, 12 * kMiB);
    envelopeOfLength(d, limit);      // fits exactly, but not after a and c

    auto ids = [](const object& message) {
        std::vector<std::string> listed;
        for (auto& envelope : message.at("value").as_array()) listed.emplace_back(envelope.at("id").as_string());
        return listed;
    };
    // The id is fixed to "big", so the reply's length matches what replyLength measured.
    auto first = finalOf(send("capture.pending", object{{"userId", "u"}}, requestId));
    EXPECT_EQ(ids(first), (std::vector<std::string>{a, c}));
    // Acknowledging a and c removes them, so the next listing reaches d first.
    for (auto& id : {a, c}) EXPECT_EQ(call("capture.ack", object{{"deliveryId", id}}), result(nullptr));

    // The second request reuses "big". Without the clear, waitFinal would find two finals for that
    // id and the size check would fail.
    MessageLog::instance().clear();
    auto second = finalOf(send("capture.pending", object{{"userId", "u"}}, requestId));
    EXPECT_EQ(ids(second), (std::vector<std::string>{d}));
    // The envelope left out stays on disk.
    EXPECT_TRUE(fs::exists(inbox::file(b)));
}

// Bytes read through read() and its kin by every thread of this process so far.
std::uint64_t bytesRead() {
    // rchar counts bytes passed through read-like calls by the whole process, page-cache hits
    // included, so it measures what was read and not what came from disk.
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    // Reached only if the file gives no rchar line; the 0 then makes the byte checks meaningless,
    // so the test is failed here.
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

TEST_F(CaptureMethodsTest, AnEnvelopeFileOverTheMessageLimitIsNeverRead) {
    defaults::writeCaptureUserId("u");
    // First by name, so every listing meets it before the envelope behind it.
    const std::string huge = "00000000-0000-0000-0000-00000000000A";
    auto small = envelopeJSON(writeEnvelope({}, "u", "Small", "00000000-0000-0000-0000-00000000000B"));
    // 1 GiB of hole: nothing of it is on the disk.
    auto hugeFile = inbox::file(huge);
    std::ofstream(hugeFile).close();
    // A sparse 1 GiB: reading it would cost time and rchar, but no disk space.
    fs::resize_file(hugeFile, std::uintmax_t(1) << 30);

    auto before = bytesRead();
    // The oversized file is left out of the listing silently, and the small envelope behind it is
    // still returned.
    EXPECT_EQ(resultOf("capture.pending", object{{"userId", "u"}}), array{small});
    // fileInfo reports "File too large" with the path, judged from the file's size without reading
    // it.
    EXPECT_EQ(call("capture.fileInfo", object{{"deliveryId", huge}, {"index", 0}}),
              error(errorValue("native_error", "Cannot read " + hugeFile.string() + ": File too large")));
    // Less than one mebibyte read in all, so neither call read the huge file.
    EXPECT_LT(bytesRead() - before, kMiB);
    EXPECT_TRUE(fs::exists(hugeFile));
}

// Names that sort by their number, before the envelopes the tests name by letter.
std::string orderedId(int n) {
    // Twelve digits plus the terminating NUL. %012d pads with zeros: orderedId(7) ends in
    // "000000000007".
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012d", n);
    return "00000000-0000-0000-0000-" + std::string(digits);
}

// What one listing may read, as the host's reference states it.
constexpr std::size_t kListingFiles = 1'000;
constexpr std::uint64_t kListingBytes = 69'206'016;

// The inbox is read off the main thread: while a listing reads a hostile inbox (files as large as an
// envelope may be, none of them one) the host's other requests go on, and the listing reads no
// more than its bound of bytes, up to the last byte of it.
TEST_F(CaptureMethodsTest, PendingReadsAHostileInboxBoundedlyAndOffTheMainThread) {
    defaults::writeCaptureUserId("u");
    // Claimed first: its claim's notification holds the listing until the host has had its answer.
    auto unowned = writeEnvelope({}, std::nullopt, "First", "00000000-0000-0000-0000-000000000000");
    const auto unownedSize = fs::file_size(inbox::file(unowned));
    // Written out, not holes: every byte of them is read. With the claimed envelope before them
    // they fill the bound exactly.
    const std::uint64_t sizes[] = {inbox::envelopeLimit - unownedSize, inbox::envelopeLimit};
    ASSERT_EQ(unownedSize + sizes[0] + sizes[1], kListingBytes);
    for (int i = 0; i < 2; ++i) {
        std::ofstream out(inbox::file(orderedId(i + 1)), std::ios::binary);
        const std::string block(kMiB, 'x');
        // left shrinks by at most one block per pass, so the last write is short when the size is
        // not a whole number of mebibytes.
        for (std::uint64_t left = sizes[i]; left > 0; left -= std::min<std::uint64_t>(left, kMiB))
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, kMiB)));
    }
    // Not a byte of it fits: the listing stops before it.
    auto behind = envelopeJSON(writeEnvelope({}, "u", "Behind", orderedId(3)));
    // Any notifications from the writes above are delivered before the observer exists, so the
    // first it sees comes from the listing's claim.
    test::settleNotifications();
    std::promise<void> entered, answered;
    // Shared, so the observer can wait on it while the test thread later fulfils the promise.
    auto answeredFuture = answered.get_future().share();
    // Only the first notification blocks. Later ones pass through, so the listing is not held a
    // second time.
    std::once_flag once;
    std::atomic<bool> heldOut{false};
    auto& center = platform::NotificationCenter::defaultCenter();
    auto token = center.addObserver(std::string(inbox::inboxChanged), [&](const platform::Notification&) {
        std::call_once(once, [&] {
            entered.set_value();
            // Longer than the host waits for its answer: a listing on the main thread would hold
            // the answer until this wait ran out.
            if (answeredFuture.wait_for(2 * test::patience) != std::future_status::ready) heldOut = true;
        });
    });

    auto before = bytesRead();
    auto pending = send("capture.pending", object{{"userId", "u"}});
    // The listing is now held inside its claim's notification. Every request after this point runs
    // while it is stopped.
    ASSERT_EQ(entered.get_future().wait_for(test::patience), std::future_status::ready);
    auto status = send("login.status");
    // login.status must complete while the listing is held. heldOut stays false only if its answer
    // came before the observer's wait ran out.
    MessageLog::instance().waitFinal(status);
    EXPECT_FALSE(heldOut);
    // Releases the observer, and with it the listing.
    answered.set_value();
    auto listed = finalOf(pending);
    center.removeObserver(token);
    auto read = bytesRead() - before;
    // Only the claimed envelope: the fillers are not envelopes, and the bound was used up before
    // "behind".
    EXPECT_EQ(listed, result(array{envelopeJSON(unowned)}));
    // At least the bound, so the listing read every byte it was allowed to.
    EXPECT_GE(read, kListingBytes);
    // Other threads of the process read a little meanwhile; a file more would be 33 MiB.
    EXPECT_LT(read, kListingBytes + kMiB);

    // The next listing goes on past what this one passed over.
    EXPECT_EQ(resultOf("capture.pending", object{{"userId", "u"}}), (array{envelopeJSON(unowned), behind}));
}

// A listing that stopped at its bound of files asks the host to look again, and the next one goes
// on past what it passed over.
TEST_F(CaptureMethodsTest, APendingListingStoppedAtItsBoundAsksTheHostToLookAgain) {
    defaults::writeCaptureUserId("u");
    // Booted, so the host receives the queue event the stopped listing sends.
    boot();
    test::settleReviewScans();
    // The last file the first listing may open, and one behind the files it may not.
    int n = 0;
    // 999 empty files, which are not envelopes but still count toward the listing's bound of
    // files.
    for (; n < static_cast<int>(kListingFiles) - 1; ++n) std::ofstream(inbox::file(orderedId(n))).close();
    // The 1000th file in id order, and the last one the first listing may open.
    auto last = envelopeJSON(writeEnvelope({}, "u", "Last", orderedId(n++)));
    for (int i = 0; i < 200; ++i, ++n) std::ofstream(inbox::file(orderedId(n))).close();
    // An id beginning with F sorts after every orderedId, so this envelope is behind all 1199
    // files.
    auto behind = envelopeJSON(writeEnvelope({}, "u", "Behind them", "FFFFFFFF-0000-0000-0000-000000000000"));
    test::settleNotifications();
    MessageLog::instance().clear();

    // Trace: the listing opens files 0 to 999, returns "last", and stops before the 200 empty
    // files.
    EXPECT_EQ(resultOf("capture.pending", object{{"userId", "u"}}), array{last});
    EXPECT_EQ(queueEvents(), 1u);
    // "last" was never acknowledged, so it appears again. "behind" could only be reached by going
    // past the files the first listing left unopened.
    EXPECT_EQ(resultOf("capture.pending", object{{"userId", "u"}}), (array{last, behind}));
    // The log was not cleared, so the total is still one: the second listing, which reached the
    // end, sent no queue event.
    EXPECT_EQ(queueEvents(), 1u);
}

// The claims a listing makes are its own change: they wake the host once, however many.
TEST_F(CaptureMethodsTest, FiftyClaimsOfOneListingWakeTheHostOnce) {
    defaults::writeCaptureUserId("u");
    // 50 unowned envelopes with ordered ids, all claimed by the single listing below.
    for (int i = 0; i < 50; ++i) writeEnvelope({}, std::nullopt, "Unowned", orderedId(i));
    // The boot comes after the writes, and the clear below drops what they caused, so only the
    // listing's queue events are counted.
    boot();
    test::settleReviewScans();
    test::settleNotifications();
    MessageLog::instance().clear();

    auto listed = resultOf("capture.pending", object{{"userId", "u"}}).as_array();
    EXPECT_EQ(listed.size(), 50u);
    // Every listed envelope already carries the claiming user.
    for (auto& envelope : listed) EXPECT_EQ(envelope.at("userId"), "u");
    EXPECT_EQ(queueEvents(), 1u);
}

// A host that drains a large inbox, listing and acknowledging until nothing is left, is woken at most
// once by each listing, for its claims: never by each claim.
TEST_F(CaptureMethodsTest, DrainingALargeInboxWakesTheHostOncePerListingAtMost) {
    defaults::writeCaptureUserId("u");
    constexpr int captures = 1'500;
    for (int i = 0; i < captures; ++i) writeEnvelope({}, std::nullopt, "Capture " + std::to_string(i), orderedId(i));
    boot();
    test::settleReviewScans();
    test::settleNotifications();
    MessageLog::instance().clear();

    std::size_t listings = 0, drained = 0;
    for (;;) {
        auto listed = resultOf("capture.pending", object{{"userId", "u"}}).as_array();
        ++listings;
        // Caps the loop, so a listing that never empties cannot keep the test running forever.
        if (listed.empty() || listings > 100) break;
        for (auto& envelope : listed) {
            // Each acknowledgement removes the envelope, so the next listing starts with the ones
            // still waiting.
            EXPECT_EQ(call("capture.ack", object{{"deliveryId", envelope.at("id")}}), result(nullptr));
            ++drained;
        }
    }
    EXPECT_EQ(drained, static_cast<std::size_t>(captures));
    // Fifty a listing, and the last finds none.
    EXPECT_EQ(listings, captures / inbox::listingLimit + 1);
    // At most one event per full listing; the empty last listing claims nothing and may add none.
    EXPECT_LE(queueEvents(), captures / inbox::listingLimit);
}

// ---- the whole flow

TEST_F(CaptureMethodsTest, CaptureFlowFromStagingToAcknowledgement) {
    defaults::writeCaptureUserId("u1");
    // 1 MiB and 2.5 MiB of random bytes, so one file ends on a piece boundary and one does not.
    const std::string exact = randomBytes(kMiB, 3), larger = randomBytes(kMiB * 5 / 2, 4);
    auto staged = std::vector{stage("exact.bin", exact), stage("larger.pdf", larger)};
    // The capture is appended without a user, so the listing below claims it for u1.
    inbox::append(lib::NativeReviewPreparation::capture({"Two files"}, {}, staged), false);
    UploadServer server;

    auto listed = resultOf("capture.pending", object{{"userId", "u1"}}).as_array();
    ASSERT_EQ(listed.size(), 1u);
    std::string id(listed[0].at("id").as_string());
    EXPECT_EQ(listed[0].at("userId"), "u1");
    EXPECT_EQ(listed[0].at("capture").at("files").as_array().size(), 2u);

    const std::string* contents[] = {&exact, &larger};
    for (std::int64_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        std::string read;
        std::size_t calls = 0;
        for (;;) {
            // The offset is the number of bytes read so far, so each call continues where the last
            // one stopped.
            auto piece = resultOf("capture.file", object{{"deliveryId", id}, {"index", index}, {"offset", read.size()}});
            ++calls;
            auto decoded = platform::base64Decode(piece.at("base64").as_string());
            ASSERT_TRUE(decoded);
            EXPECT_EQ(piece.at("name").as_string(), staged[index].originalName);
            read += *decoded;
            if (piece.at("eof").as_bool()) break;
            // Every piece before the last must be a full mebibyte.
            ASSERT_EQ(decoded->size(), kMiB);
        }
        EXPECT_EQ(read, *contents[index]);
        // Trace: the 1 MiB file takes 1 MiB, then an empty piece with eof, so 2 calls. The 2.5 MiB
        // file takes 1 MiB, 1 MiB, then 0.5 MiB with eof true, so 3 calls.
        EXPECT_EQ(calls, index == 0 ? 2u : 3u);

        auto url = server.server.url("/status/201");
        EXPECT_EQ(call("capture.upload", object{{"deliveryId", id}, {"index", index}, {"uploadUrl", url},
                                                {"contentType", staged[index].mimeType}}),
                  result(nullptr));
        {
            std::lock_guard lock(server.mutex);
            EXPECT_EQ(server.received.back().body, *contents[index]);
            EXPECT_EQ(server.received.back().contentType, staged[index].mimeType);
        }
        // Stored under the index's text, "0" or "1", which the second listing shows in
        // uploadedAssets.
        EXPECT_EQ(call("capture.asset", object{{"deliveryId", id}, {"index", index}, {"asset", object{{"key", "k" + std::to_string(index)}}}}),
                  result(nullptr));
    }

    auto again = resultOf("capture.pending", object{{"userId", "u1"}});
    EXPECT_EQ(again.at(0).at("uploadedAssets"), (object{{"0", object{{"key", "k0"}}}, {"1", object{{"key", "k1"}}}}));

    // The acknowledgement removes the envelope and both staged files, as the checks below confirm.
    EXPECT_EQ(call("capture.ack", object{{"deliveryId", id}}), result(nullptr));
    EXPECT_EQ(resultOf("capture.pending", object{{"userId", "u1"}}), array{});
    EXPECT_FALSE(fs::exists(inbox::file(id)));
    for (auto& file : staged) EXPECT_FALSE(fs::exists(staging() / file.filename)) << file.filename;
    // Acknowledging again is no error.
    EXPECT_EQ(call("capture.ack", object{{"deliveryId", id}}), result(nullptr));
}

// ---- identity

TEST_F(CaptureMethodsTest, Identity) {
    // Trace: "no token", and "expiresAt as text" too, remove the token file and the four mirrors
    // even for the same user. A production bundle refuses a missing or wrong backendUrl with
    // environment_mismatch and leaves everything unchanged. A different user cancels the held
    // upload.
    struct Case {
        const char* name;
        bool production;
        object args;
        // Expected afterwards.
        std::optional<std::string> code;
        bool uploadCancelled;
        std::optional<std::string> user;
        bool tokenKept;
        bool mirrorsKept;
        bool queued;
    } cases[] = {
        {"same user with token", false, {{"userId", "u1"}, {"token", "t2"}, {"expiresAt", 1.9e9}},
         std::nullopt, false, "u1", true, true, true},
        {"another user", false, {{"userId", "u2"}, {"token", "t2"}, {"expiresAt", 1.9e9}},
         std::nullopt, true, "u2", true, true, true},
        {"no token", false, {{"userId", "u1"}, {"expiresAt", 1.9e9}}, std::nullopt, false, "u1", false, false, true},
        {"expiresAt as text", false, {{"userId", "u1"}, {"token", "t2"}, {"expiresAt", "1900000000"}},
         std::nullopt, false, "u1", false, false, true},
        {"sign-out", false, {}, std::nullopt, true, std::nullopt, false, false, false},
        {"production, wrong backend", true,
         {{"userId", "u2"}, {"token", "t2"}, {"expiresAt", 1.9e9}, {"backendUrl", "https://api.example.com"}},
         "environment_mismatch", false, "u1", true, true, false},
        {"production, no backend", true, {{"userId", "u2"}}, "environment_mismatch", false, "u1", true, true, false},
        {"production, its backend", true, {{"userId", "u2"}, {"backendUrl", "https://api.kivo.app/"}},
         std::nullopt, true, "u2", false, false, true},
    };
    // Gives each case its own staged file name.
    int counter = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new router for each case, so no upload still running from the previous case is
        // counted.
        test::installProductionRouter();
        MessageLog::instance().clear();
        boost::json::object bundle{{"BundleIdentifier", "app.kivo.test"},
                                   {"KivoDistributionChannel", "development"},
                                   {"KivoAppGroupIdentifier", "group.app.kivo.test"}};
        if (c.production) bundle["KivoBackendEnvironment"] = "production";
        // Set before boot. The production cases add KivoBackendEnvironment, which decides whether
        // backendUrl is checked.
        home.setBundle(bundle);
        boot();

        // Stored before: user u1, a token, the four mirrors.
        defaults::writeCaptureUserId("u1");
        defaults::writeSharedToken({"t1", 1.8e9});
        defaults::writeRoster(lib::Kivo3RosterMirror{{{"people", {{"p", "Paul"}}}}});
        defaults::writeConnectionsMirror({"c"});
        defaults::writeDestinationsCache({{"t", "d", "D", {}}});
        defaults::writeCatalog(lib::Kivo3CatalogMirror{{{"t", {}}}});
        // The path is taken before the identity call, so its removal can be checked afterwards.
        auto tokenFile = *defaults::sharedTokenURL();
        // All four mirrors exist before the call, so mirrorsKept false shows they were removed.
        for (const char* key : {"rosterCache", "catalogCache", "destinationsCache", "connectionsMirror"})
            ASSERT_TRUE(defaults::suite()->get(defaults::storageKey(key))) << key;
        auto id = writeEnvelope({stage("held" + std::to_string(counter++) + ".bin", "held")}, std::nullopt);

        // An upload of u1 in flight, held by the server.
        UploadServer server;
        auto upload = send("capture.upload", object{{"deliveryId", id}, {"index", 0}, {"uploadUrl", server.server.url("/hold")},
                                                    {"contentType", "a/b"}});
        // The upload is now held open at the server, so it is in flight when the identity call
        // arrives.
        server.waitHolding(1);
        // "unset" differs from every possible user, including none, so it shows whether the
        // upload's message arrived at all.
        std::optional<std::string> userWhenUploadEnded = "unset";
        // Records the stored user at the moment the upload's final message arrives, which shows
        // whether the cancellation came before the new user was stored.
        MessageLog::instance().onMessage([&](const object& message) {
            if (message.at("id").as_string() == upload) userWhenUploadEnded = defaults::captureUserId();
        });

        // Taken after boot, so only the identity call's own queue event is counted.
        auto queuedBefore = queueEvents();
        auto message = call("capture.identity", c.args);
        if (c.code) EXPECT_EQ(message.at("value").at("code").as_string(), *c.code);
        else EXPECT_EQ(message, result(nullptr));

        // Lets the work queued on the main thread by the identity call finish before its effects
        // are checked.
        test::drainMain();
        if (c.uploadCancelled) {
            auto messages = MessageLog::instance().messages(upload);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].at("value"), kCancelled);
            // Ended before the next user was stored.
            EXPECT_EQ(userWhenUploadEnded, "u1");
        } else {
            // When not cancelled, the upload is still held at the server and the host still
            // reports it running.
            test::onMain([&] { EXPECT_TRUE(bridge::NativeHost::shared().isRunning(upload)); });
        }
        EXPECT_EQ(defaults::captureUserId(), c.user);
        EXPECT_EQ(fs::exists(tokenFile), c.tokenKept);
        // The contents are checked only when the call succeeded; a refused call must leave the old
        // token in place.
        if (c.tokenKept && !c.code) {
            std::ifstream in(tokenFile);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(*lib::Kivo3SharedToken::fromJSON(boost::json::parse(text.str())), (lib::Kivo3SharedToken{"t2", 1.9e9}));
        }
        for (const char* key : {"rosterCache", "catalogCache", "destinationsCache", "connectionsMirror"})
            EXPECT_EQ(defaults::suite()->get(defaults::storageKey(key)).has_value(), c.mirrorsKept) << key;
        // Exactly one new queue event when the identity was accepted, none when refused.
        EXPECT_EQ(queueEvents() - queuedBefore, c.queued ? 1u : 0u);

        // Removed before server is released, so the final message of the held upload does not
        // reach the observer.
        MessageLog::instance().onMessage(nullptr);
        // Let the held upload end before its server goes.
        server.released = true;
        // For a cancelled upload this returns its earlier message at once; otherwise it waits
        // until the released request ends.
        MessageLog::instance().waitFinal(upload);
    }
}

}  // namespace
}  // namespace kivo
