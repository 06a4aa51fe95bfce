/*
 * Tests for the shared app-group defaults layer: each case sets bundle keys in a fresh
 * TemporaryHome, calls the shared read and write functions, and then checks the raw suite keys or
 * container files they left. The tests check several behaviours. The exact environment
 * "production" switches keys to a "production." prefix and folders to a Production subfolder. A
 * group identifier that cannot name a folder turns the suite off. Pending requests are consumed
 * once, even when a write races the read or several processes compete. Mirrors round-trip or read
 * as nothing. The token file stays private. RacingDefaults and OneSuiteStore replace the platform
 * store to inject a concurrent write, and the multi-process tests give every child its own
 * SQLite-backed store.
 */
#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Folders.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
namespace json = boost::json;
namespace shared = lib::KivoSharedDefaults;
using platform::Bytes;
using platform::DefaultsValue;
using Clock = std::chrono::system_clock;

// containerRoot and rawSuite default to this identifier, so the tests inspect the same suite and
// folder that shared code resolves from the bundle.
constexpr const char* kGroup = "group.app.kivo.test";

// The test bundle's keys with the given group identifier (none: absent) and environment.
json::object bundleKeys(std::optional<json::value> group = json::value(kGroup),
                        std::optional<json::value> environment = std::nullopt) {
    // The distribution channel is always development here, so whether production is on depends
    // only on the environment key.
    json::object keys{{"BundleIdentifier", "app.kivo.test"}, {"KivoDistributionChannel", "development"}};
    // A nullopt leaves the key out entirely, which differs from giving a value of the wrong type;
    // DefaultGroupWhenTheBundleGivesNoText tests both.
    if (group) keys["KivoAppGroupIdentifier"] = *group;
    if (environment) keys["KivoBackendEnvironment"] = *environment;
    return keys;
}

// Uses the one environment value that ProductionSwitchSeparatesKeysAndFolders finds switches
// production on.
json::object productionBundle() { return bundleKeys(json::value(kGroup), json::value("production")); }

// The folder shared::containerBase is expected to give outside production:
// dataHome/group-containers/<group>.
fs::path containerRoot(std::string_view group = kGroup) {
    return platform::folders::dataHome() / "group-containers" / group;
}

// Opens the suite straight from the platform store, bypassing shared code, so the tests see keys
// with their literal "production." prefix.
std::shared_ptr<platform::UserDefaults> rawSuite(std::string_view name = kGroup) {
    return platform::Platform::current().defaults->suite(name);
}

// Reads the whole file in binary mode so the token JSON can be parsed exactly as written.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets only the five required fields and leaves every optional empty, which the field count in
// RecentSnapshotKeepsTheFirst25 relies on. The half second checks that a fractional createdAt
// survives; n = 3 gives id "kivo-3" and createdAt 1700000003.5.
lib::Kivo3RecentSnapshotItem recentItem(int n) {
    lib::Kivo3RecentSnapshotItem item;
    item.id = "kivo-" + std::to_string(n);
    item.title = "Title " + std::to_string(n);
    item.entityType = "note";
    item.status = "open";
    item.createdAt = 1700000000.5 + n;
    return item;
}

// For each environment value, writes must land only under this run's prefix, and values seeded
// under the other prefix must come through untouched.
TEST(SharedDefaults, ProductionSwitchSeparatesKeysAndFolders) {
    struct Case {
        const char* name;
        std::optional<json::value> environment;
        bool on;
    };
    // Only the exact lowercase text counts; a case change, a space on either side, a number or a
    // missing key all leave production off.
    const Case cases[] = {
        {"production", json::value("production"), true},
        {"capitalised", json::value("Production"), false},
        {"leading space", json::value(" production"), false},
        {"trailing space", json::value("production "), false},
        {"number", json::value(1), false},
        {"absent", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home per case keeps folders and suites from one case out of the next.
        test::TemporaryHome home;
        home.setBundle(bundleKeys(json::value(kGroup), c.environment));
        // Production keys carry the "production." prefix and development keys carry none; seeding
        // under the other prefix shows the two namespaces never read or overwrite each other.
        const std::string mine = c.on ? "production." : "";
        const std::string other = c.on ? "" : "production.";
        auto raw = rawSuite();
        raw->set(other + "tauri.captureUserId", std::string("other-user"));
        raw->set(other + "backendURL", std::string("https://other.test"));

        EXPECT_EQ(shared::isProduction(), c.on);
        shared::writeCaptureUserId("user-1");
        shared::writeBackendURL("https://backend.test/");
        shared::writePendingOpenKivo("kivo-1");

        EXPECT_EQ(raw->string(mine + "tauri.captureUserId"), "user-1");
        EXPECT_EQ(shared::captureUserId(), "user-1");
        // In production the URL passed in is not stored: both the raw key and the read give the
        // fixed origin. Development keeps the given text verbatim, trailing slash included.
        EXPECT_EQ(raw->string(mine + "backendURL"), c.on ? "https://api.kivo.app" : "https://backend.test/");
        EXPECT_EQ(shared::readBackendURL(), c.on ? "https://api.kivo.app" : "https://backend.test/");
        EXPECT_EQ(raw->string(mine + "pendingOpenKivoId"), "kivo-1");
        EXPECT_EQ(raw->string(other + "tauri.captureUserId"), "other-user");
        EXPECT_EQ(raw->string(other + "backendURL"), "https://other.test");
        // The pending request must not leak into the other namespace.
        EXPECT_FALSE(raw->get(other + "pendingOpenKivoId"));

        // Writing nullopt removes the key instead of storing an empty value, and only on this
        // side.
        shared::writeCaptureUserId(std::nullopt);
        EXPECT_FALSE(raw->get(mine + "tauri.captureUserId"));
        EXPECT_EQ(raw->string(other + "tauri.captureUserId"), "other-user");

        // Production adds a Production subfolder under the group container.
        const fs::path base = c.on ? containerRoot() / "Production" : containerRoot();
        EXPECT_EQ(shared::containerBase(), base);
        EXPECT_EQ(shared::sharedCapturesDirectory(), base / "SharedCaptures");
        // Asking for the staging directory creates it on disk.
        EXPECT_TRUE(fs::is_directory(base / "SharedCaptures"));
        EXPECT_EQ(shared::sharedTokenURL(), base / "shared-token.json");
        // A caller-given base also gets Production appended in production.
        EXPECT_EQ(shared::sharedTokenURL(fs::path("/given")),
                  c.on ? fs::path("/given/Production/shared-token.json") : fs::path("/given/shared-token.json"));
        // In development no Production folder may appear as a side effect.
        if (!c.on) { EXPECT_FALSE(fs::exists(containerRoot() / "Production")); }
    }
}

// A group value that is not JSON text falls back to defaultGroupIdentifier for both the suite and
// the container.
TEST(SharedDefaults, DefaultGroupWhenTheBundleGivesNoText) {
    const std::pair<const char*, std::optional<json::value>> cases[] = {
        {"absent", std::nullopt},
        {"number", json::value(7)},
        {"list", json::value(json::array{kGroup})},
    };
    for (const auto& [name, group] : cases) {
        SCOPED_TRACE(name);
        test::TemporaryHome home;
        home.setBundle(bundleKeys(group));
        EXPECT_EQ(shared::suiteName(), shared::defaultGroupIdentifier);
        shared::writeCaptureUserId("user-1");
        EXPECT_EQ(rawSuite(shared::defaultGroupIdentifier)->string("tauri.captureUserId"), "user-1");
        EXPECT_EQ(shared::sharedTokenURL(), containerRoot(shared::defaultGroupIdentifier) / "shared-token.json");
    }
}

// These identifiers are text but cannot be a folder name: empty, with a slash, ".", "..", or with
// an embedded NUL (kept by passing length 9). suiteName still reports them, yet no suite,
// container or token location exists, in development or production.
TEST(SharedDefaults, IdentifierThatCannotNameAContainerMeansNone) {
    const std::string identifiers[] = {"", "group/app", ".", "..", std::string("group\0app", 9)};
    for (bool production : {false, true}) {
        for (const auto& identifier : identifiers) {
            SCOPED_TRACE(identifier + (production ? " (production)" : ""));
            test::TemporaryHome home;
            // The explicit size keeps the embedded NUL in the JSON string.
            home.setBundle(bundleKeys(json::value(json::string_view(identifier.data(), identifier.size())),
                                      production ? std::optional(json::value("production")) : std::nullopt));
            EXPECT_EQ(shared::suiteName(), identifier);
            EXPECT_FALSE(shared::suite());
            EXPECT_FALSE(shared::containerBase());
            EXPECT_FALSE(shared::sharedTokenURL());

            // Without a suite, writes are skipped and reads give nothing.
            shared::writeCaptureUserId("user-1");
            shared::writePendingOpenKivo("kivo-1");
            shared::writePendingOpen();
            shared::writeRecentSnapshot({recentItem(1)});
            shared::writeRoster({{{"t", {{"m", "M"}}}}});
            EXPECT_FALSE(shared::captureUserId());
            EXPECT_FALSE(shared::consumePendingOpenKivo());
            EXPECT_FALSE(shared::consumePendingOpen());
            EXPECT_TRUE(shared::readRecentSnapshot().empty());
            EXPECT_FALSE(shared::readRoster());
            // The fixed production origin is still reported with no suite at all; development
            // gives none.
            EXPECT_EQ(shared::readBackendURL(), production ? std::optional<std::string>("https://api.kivo.app") : std::nullopt);

            // No token file anywhere, and the staging folder sits beside the inbox.
            shared::writeSharedToken({"token", 1e9});
            shared::clearSharedToken();
            auto inbox = lib::Kivo3NativeInbox::directory();
            // Without a container the staging folder falls back to a sibling of the native inbox
            // directory, and is created there.
            EXPECT_EQ(shared::sharedCapturesDirectory(), inbox.parent_path() / "SharedCaptures");
            EXPECT_TRUE(fs::is_directory(inbox.parent_path() / "SharedCaptures"));
            EXPECT_FALSE(fs::exists(inbox.parent_path() / "shared-token.json"));
        }
    }
}

// An empty group together with a bundle path ending in Share.appex gives neither a container nor
// an inbox, so no staging folder can be named.
TEST(SharedDefaults, NoStagingFolderWhenNeitherContainerNorInbox) {
    test::TemporaryHome home;
    // An app extension without a container has no inbox folder either.
    home.setBundle(bundleKeys(json::value("")), home.root() / "Share.appex");
    EXPECT_FALSE(shared::sharedCapturesDirectory());
}

// Development accepts any value, including none or empty. Production accepts only the exact
// origin, with any number of slashes before or after it, and rejects an added path, a case change,
// whitespace, http, empty, a lone slash and none.
TEST(SharedDefaults, AcceptsBackendURL) {
    const std::string origin = "https://api.kivo.app";
    struct Case {
        std::optional<std::string> value;
        bool production;
        bool accepted;
    };
    const Case cases[] = {
        {std::nullopt, false, true},
        {"https://anything.test/path", false, true},
        {"", false, true},
        {origin, true, true},
        {origin + "/", true, true},
        {origin + "///", true, true},
        {"/" + origin, true, true},
        {"//" + origin + "//", true, true},
        {origin + "/v1", true, false},
        {"https://API.kivo.app", true, false},
        {"HTTPS://api.kivo.app", true, false},
        {" " + origin, true, false},
        {origin + " ", true, false},
        {origin + "/ ", true, false},
        {"http://api.kivo.app", true, false},
        {"", true, false},
        {"/", true, false},
        {std::nullopt, true, false},
    };
    // One home serves every case, and the bundle is reset each time, because checking a URL writes
    // nothing.
    test::TemporaryHome home;
    for (const auto& c : cases) {
        // Quotes in the trace make empty and space-padded values visible.
        SCOPED_TRACE((c.value ? "\"" + *c.value + "\"" : "none") + (c.production ? " in production" : ""));
        home.setBundle(c.production ? productionBundle() : bundleKeys());
        EXPECT_EQ(shared::acceptsBackendURL(c.value), c.accepted);
    }
}

// The latest write replaces the earlier one, and consuming both returns the value and removes it,
// so a second consume finds nothing.
TEST(SharedDefaults, PendingOpenKivoIsConsumedOnce) {
    test::TemporaryHome home;
    EXPECT_FALSE(shared::consumePendingOpenKivo());
    shared::writePendingOpenKivo("kivo-1");
    shared::writePendingOpenKivo("kivo-2");
    EXPECT_EQ(shared::consumePendingOpenKivo(), "kivo-2");
    EXPECT_FALSE(shared::consumePendingOpenKivo());

    // A value that is not text is no request, and stays.
    rawSuite()->set("pendingOpenKivoId", std::int64_t{42});
    EXPECT_FALSE(shared::consumePendingOpenKivo());
    EXPECT_EQ(rawSuite()->get("pendingOpenKivoId"), DefaultsValue(std::int64_t{42}));
}

// The time is stored as a double of seconds. Here that is 1700000000.123456 s, and the read-back
// may differ from the written time by at most one microsecond.
TEST(SharedDefaults, PendingOpenTimeIsConsumedOnce) {
    test::TemporaryHome home;
    EXPECT_FALSE(shared::consumePendingOpen());
    EXPECT_FALSE(rawSuite()->get("pendingQuickCaptureRequestAt"));

    const auto at = Clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
    shared::writePendingOpen(at);
    EXPECT_TRUE(std::holds_alternative<double>(*rawSuite()->get("pendingQuickCaptureRequestAt")));
    auto read = shared::consumePendingOpen();
    ASSERT_TRUE(read);
    EXPECT_LE(std::chrono::abs(*read - at), std::chrono::microseconds(1));
    EXPECT_FALSE(shared::consumePendingOpen());
}

// Every stored value yields a time and the key is always removed. Numbers and booleans count as
// seconds. Text, data and lists read as the epoch, and so do values the clock's duration cannot
// hold: NaN, both infinities, 1e300 and int64 max seconds.
TEST(SharedDefaults, PendingOpenTimeOfAnyStoredValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // What each stored value reads as, in seconds since 1970; the key is removed in every case.
    const std::pair<DefaultsValue, double> cases[] = {
        {12.5, 12.5},
        {-3.0, -3.0},
        {std::int64_t{7}, 7},
        {true, 1},
        {false, 0},
        {std::string("12"), 0},
        {Bytes{"12"}, 0},
        {platform::StringList{{"12"}}, 0},
        // Beyond what the clock can hold, or no number at all.
        {nan, 0},
        {inf, 0},
        {-inf, 0},
        {1e300, 0},
        {std::numeric_limits<std::int64_t>::max(), 0},
    };
    test::TemporaryHome home;
    for (const auto& [stored, seconds] : cases) {
        // The variant index labels the case in failure output.
        SCOPED_TRACE(stored.index());
        rawSuite()->set("pendingQuickCaptureRequestAt", stored);
        auto read = shared::consumePendingOpen();
        ASSERT_TRUE(read);
        // The expectation goes through the same double-to-clock cast, so 12.5 becomes exactly 12.5
        // s and 0 becomes the epoch.
        EXPECT_EQ(*read, Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))));
        EXPECT_FALSE(rawSuite()->get("pendingQuickCaptureRequestAt"));
    }
}

// A suite in which another process writes `key` anew right after the first read or take of it.
class RacingDefaults final : public platform::UserDefaults {
public:
    // The key to race on and the value the simulated other process writes, once.
    RacingDefaults(std::string key, DefaultsValue newer) : key_(std::move(key)), newer_(std::move(newer)) {}
    // The read happens before the race, so the caller gets the older value while storage already
    // holds the newer one.
    std::optional<DefaultsValue> get(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto value = find(key);
        race(key);
        return value;
    }
    void set(std::string_view key, const DefaultsValue& value) override {
        std::lock_guard lock(mutex_);
        values_[std::string(key)] = value;
    }
    void remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        values_.erase(std::string(key));
    }
    // The key is erased first and the newer value written after, like a write landing between take
    // and return. A consumer that reads with get and later calls remove would erase that newer
    // value instead.
    std::optional<DefaultsValue> take(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto value = find(key);
        values_.erase(std::string(key));
        race(key);
        return value;
    }
    // Inspects storage without triggering the race, for assertions after the consume.
    std::optional<DefaultsValue> stored(std::string_view key) {
        std::lock_guard lock(mutex_);
        return find(key);
    }

private:
    // The race fires at most once, and only for the configured key, so later reads see a stable
    // state.
    void race(std::string_view key) {
        if (key != key_ || raced_) return;
        raced_ = true;
        values_[key_] = newer_;
    }
    std::optional<DefaultsValue> find(std::string_view key) {
        auto found = values_.find(std::string(key));
        return found == values_.end() ? std::nullopt : std::optional(found->second);
    }
    // Guards values_ and raced_, because every override takes it.
    std::mutex mutex_;
    std::string key_;
    DefaultsValue newer_;
    bool raced_ = false;
    std::map<std::string, DefaultsValue> values_;
};

// Hands out the same suite for any name and no standard suite, so shared code uses the racing
// suite whatever group it resolves.
class OneSuiteStore final : public platform::UserDefaultsStore {
public:
    explicit OneSuiteStore(std::shared_ptr<platform::UserDefaults> suite) : suite_(std::move(suite)) {}
    std::shared_ptr<platform::UserDefaults> standard() override { return nullptr; }
    std::shared_ptr<platform::UserDefaults> suite(std::string_view) override { return suite_; }

private:
    std::shared_ptr<platform::UserDefaults> suite_;
};

// For both kinds of request, the newer value must either be returned or still be stored after the
// consume; dropping it fails the test.
TEST(SharedDefaults, RequestWrittenWhileConsumingIsNotLost) {
    test::TemporaryHome home;
    {
        auto racing = std::make_shared<RacingDefaults>("pendingOpenKivoId", std::string("kivo-newer"));
        // Swaps the home's defaults store so shared code reaches the racing suite.
        home->defaults = std::make_shared<OneSuiteStore>(racing);
        racing->set("pendingOpenKivoId", std::string("kivo-older"));
        auto consumed = shared::consumePendingOpenKivo();
        // The newer request is either the one returned or still waiting.
        EXPECT_TRUE(consumed == "kivo-newer" || racing->stored("pendingOpenKivoId") == DefaultsValue(std::string("kivo-newer")))
            << consumed.value_or("none");
    }
    {
        auto racing = std::make_shared<RacingDefaults>("pendingQuickCaptureRequestAt", 200.0);
        home->defaults = std::make_shared<OneSuiteStore>(racing);
        racing->set("pendingQuickCaptureRequestAt", 100.0);
        auto consumed = shared::consumePendingOpen();
        ASSERT_TRUE(consumed);
        EXPECT_TRUE(*consumed == Clock::time_point(std::chrono::seconds(200)) ||
                    racing->stored("pendingQuickCaptureRequestAt") == DefaultsValue(200.0));
    }
}

// Of 26 items only the first 25 are kept in the mirror. Item 3 fills every optional field to show
// each one round-trips.
TEST(SharedDefaults, RecentSnapshotKeepsTheFirst25) {
    test::TemporaryHome home;
    home.setBundle(productionBundle());
    std::vector<lib::Kivo3RecentSnapshotItem> items;
    for (int i = 0; i < 26; ++i) items.push_back(recentItem(i));
    items[3].bodySnippet = "body";
    items[3].scheduledDate = "2025-01-02";
    items[3].remoteProvider = "provider";
    items[3].remoteUrl = "https://remote.test/3";
    items[3].pendingTarget = "target";

    shared::writeRecentSnapshot(items);
    // In production the snapshot lives under the prefixed key and is stored as data.
    EXPECT_TRUE(rawSuite()->bytes("production.recentKivoesSnapshot"));
    EXPECT_EQ(shared::readRecentSnapshot(), std::vector(items.begin(), items.begin() + 25));

    shared::writeRecentSnapshot({items.begin(), items.begin() + 2});
    EXPECT_EQ(shared::readRecentSnapshot(), std::vector(items.begin(), items.begin() + 2));
    // Absent optionals are left out, not written as null.
    auto stored = json::parse(rawSuite()->bytes("production.recentKivoesSnapshot")->data).as_array();
    // recentItem fills five fields, so five keys show that the empty optionals were left out.
    EXPECT_EQ(stored.at(0).as_object().size(), 5u);

    shared::writeRecentSnapshot({});
    // An empty list is stored as "[]" rather than having its key removed, and reads back empty.
    EXPECT_EQ(rawSuite()->bytes("production.recentKivoesSnapshot"), Bytes{"[]"});
    EXPECT_TRUE(shared::readRecentSnapshot().empty());
}

// Any defect (one item missing a field, broken JSON, an object instead of an array, or text
// instead of data) makes the whole mirror read as empty or none.
TEST(SharedDefaults, UnreadableMirrorsReadAsNothing) {
    const std::string goodItem = R"({"id":"a","title":"t","entityType":"note","status":"open","createdAt":1})";
    const std::pair<const char*, DefaultsValue> stored[] = {
        {"one item lacks status", Bytes{"[" + goodItem + R"(,{"id":"b","title":"t","entityType":"note","createdAt":1}])"}},
        {"not JSON", Bytes{"[{"}},
        {"object, not array", Bytes{goodItem}},
        {"text, not data", std::string("[" + goodItem + "]")},
    };
    test::TemporaryHome home;
    for (const auto& [name, value] : stored) {
        SCOPED_TRACE(name);
        // The same bad value goes under all three mirror keys at once.
        for (auto key : {"recentKivoesSnapshot", "destinationsCache", "rosterCache"}) rawSuite()->set(key, value);
        EXPECT_TRUE(shared::readRecentSnapshot().empty());
        EXPECT_TRUE(shared::readDestinationsCache().empty());
        EXPECT_FALSE(shared::readRoster());
        // Nothing is repaired.
        EXPECT_EQ(rawSuite()->get("recentKivoesSnapshot"), value);
    }
    // The same item as well-formed data reads as one item, so the failures above come from the
    // defects alone.
    rawSuite()->set("recentKivoesSnapshot", Bytes{"[" + goodItem + "]"});
    ASSERT_EQ(shared::readRecentSnapshot().size(), 1u);
}

// Each mirror round-trips. clearAppGroupMirrors then removes only the four mirror keys of the
// current namespace and leaves everything else.
TEST(SharedDefaults, MirrorsRoundTripAndSignOutClearsFour) {
    test::TemporaryHome home;
    home.setBundle(productionBundle());
    EXPECT_FALSE(shared::readRoster());
    EXPECT_TRUE(shared::readDestinationsCache().empty());
    EXPECT_FALSE(shared::readObjectContractSnapshot());

    const std::vector<lib::Kivo3DestinationMirror> destinations{{"tasks", "d1", "Inbox", std::nullopt},
                                                               {"tasks", "d2", "Work", "d1"}};
    const lib::Kivo3RosterMirror roster{{{"tasks", {{"u1", "Ann"}, {"u2", "Bo"}}}, {"mail", {}}}};
    shared::writeDestinationsCache(destinations);
    shared::writeRoster(roster);
    shared::writeConnectionsMirror({"c1", "c2"});
    shared::writeRecentSnapshot({recentItem(1)});
    shared::writeCaptureUserId("user-1");
    // The text does not matter, because production stores the fixed origin.
    shared::writeBackendURL("ignored");
    shared::writePendingOpenKivo("kivo-1");
    auto raw = rawSuite();
    raw->set("production.catalogCache", Bytes{"{}"});
    // The object contract is read back verbatim as data; the length 11 keeps the NUL and the
    // trailing byte.
    raw->set("production.objectContractCache", Bytes{std::string("not json \0\xff", 11)});
    // The same keys of the other namespace must survive.
    for (auto key : {"destinationsCache", "catalogCache", "rosterCache", "connectionsMirror"}) raw->set(key, Bytes{"x"});

    EXPECT_EQ(shared::readDestinationsCache(), destinations);
    EXPECT_EQ(shared::readRoster(), roster);
    // A mirror that cannot be written as JSON leaves the earlier one in place.
    shared::writeRoster({{{"tasks", {{"u1", "\xff"}}}}});
    EXPECT_EQ(shared::readRoster(), roster);
    EXPECT_EQ(raw->get("production.connectionsMirror"), DefaultsValue(platform::StringList{{"c1", "c2"}}));
    EXPECT_EQ(shared::readObjectContractSnapshot(), std::string("not json \0\xff", 11));

    // After the clear, the snapshot, object contract, user id, backend URL and pending request all
    // remain.
    shared::clearAppGroupMirrors();
    for (auto key : {"destinationsCache", "catalogCache", "rosterCache", "connectionsMirror"}) {
        EXPECT_FALSE(raw->get(std::string("production.") + key)) << key;
        EXPECT_EQ(raw->get(key), DefaultsValue(Bytes{"x"})) << key;
    }
    EXPECT_FALSE(shared::readRoster());
    EXPECT_EQ(shared::readRecentSnapshot().size(), 1u);
    EXPECT_TRUE(shared::readObjectContractSnapshot());
    EXPECT_EQ(shared::captureUserId(), "user-1");
    EXPECT_TRUE(raw->get("production.backendURL"));
    EXPECT_TRUE(raw->get("production.pendingOpenKivoId"));
}

// The token file is JSON with exactly the accessToken and expiresAt fields. The file is mode 0600
// in a 0700 folder, a second write replaces it, and clearing removes it, with Production applied
// the same way as for other paths.
TEST(SharedDefaults, TokenFileIsPrivateAndHoldsTwoKeys) {
    for (bool production : {false, true}) {
        SCOPED_TRACE(production ? "production" : "development");
        test::TemporaryHome home;
        home.setBundle(production ? productionBundle() : bundleKeys());
        const fs::path file = production ? containerRoot() / "Production" / "shared-token.json"
                                         : containerRoot() / "shared-token.json";
        shared::clearSharedToken();  // nothing there: nothing happens

        shared::writeSharedToken({"secret-token", 1700000123.25});
        auto text = contentsOf(file);
        EXPECT_EQ(json::parse(text), json::parse(R"({"accessToken":"secret-token","expiresAt":1700000123.25})")) << text;
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(modeOf(file.parent_path()), 0700u);

        shared::writeSharedToken({"newer", 1});
        EXPECT_EQ(json::parse(contentsOf(file)).at("accessToken"), "newer");
        shared::clearSharedToken();
        EXPECT_FALSE(fs::exists(file));

        // A given folder is created, private, with every missing parent.
        const fs::path given = home.root() / "a" / "b";
        shared::writeSharedToken({"given", 2}, given);
        const fs::path inGiven = production ? given / "Production" / "shared-token.json" : given / "shared-token.json";
        EXPECT_TRUE(fs::is_regular_file(inGiven));
        EXPECT_EQ(modeOf(given), 0700u);
        EXPECT_EQ(modeOf(inGiven.parent_path()), 0700u);
        // A single entry in the folder means the write left no temporary file behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(inGiven.parent_path()), fs::directory_iterator{}), 1);
    }
}

// When a new token cannot be written, the previous file is removed rather than left in place for
// the wrong account.
TEST(SharedDefaults, TokenThatCannotBeReplacedIsRemoved) {
    test::TemporaryHome home;
    const fs::path file = containerRoot() / "shared-token.json";

    // Tokens that JSON cannot carry.
    for (const lib::Kivo3SharedToken& unwritable :
         {lib::Kivo3SharedToken{"next-account", std::numeric_limits<double>::quiet_NaN()},
          lib::Kivo3SharedToken{"next-\xff", 2e9}}) {
        shared::writeSharedToken({"previous-account", 1e9});
        ASSERT_TRUE(fs::exists(file));
        shared::writeSharedToken(unwritable);
        EXPECT_FALSE(fs::exists(file)) << unwritable.accessToken;
    }

    // A write the file system refuses (no room for the new file).
    shared::writeSharedToken({"previous-account", 1e9});
    ASSERT_TRUE(fs::exists(file));
    // In a child process the file size limit is set to zero so any write fails. SIGXFSZ is ignored
    // so the write reports an error instead of the signal ending the process.
    auto codes = test::inProcesses(1, [](int) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{0, 0};
        // Returning 2 makes a failed setrlimit show up as an unexpected exit code.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        shared::writeSharedToken({"next-account", 2e9});
        return 0;
    });
    EXPECT_EQ(codes, std::vector<int>{0});
    // Both the old token and any temporary file must be gone, leaving the container empty.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(containerRoot()), fs::directory_iterator{}), 0)
        << "a temporary file was left behind";
}

// Six processes each rewrite one shared key 40 times and add a data key every round. The parent
// then checks the last value of each shared key and all 240 child keys through its own connection.
TEST(SharedDefaults, ProcessesWritingOneSuiteLoseNoKey) {
    test::TemporaryHome home;
    home->defaults = platform::makeSqliteUserDefaultsStore();
    constexpr int kProcesses = 6;
    constexpr int kRounds = 40;
    auto codes = test::inProcesses(kProcesses, [](int child) {
        // Each child opens its own store instead of reusing the connection inherited from the
        // parent.
        platform::Platform::current().defaults = platform::makeSqliteUserDefaultsStore();
        for (int round = 0; round < kRounds; ++round) {
            const std::string n = std::to_string(round);
            switch (child) {
            case 0: shared::writeCaptureUserId("user-" + n); break;
            case 1: shared::writeBackendURL("https://backend.test/" + n); break;
            case 2: shared::writePendingOpenKivo("kivo-" + n); break;
            case 3: shared::writeRoster({{{"tasks", {{"u" + n, "Member " + n}}}}}); break;
            case 4: shared::writeDestinationsCache({{"tasks", "d" + n, "Name " + n, std::nullopt}}); break;
            case 5: shared::writeConnectionsMirror({"c" + n}); break;
            }
            // For example, child 3 in round 17 writes "child3.17" holding the data "17".
            shared::suite()->set("child" + std::to_string(child) + "." + n, Bytes{n});
        }
        return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));

    // What the children wrote, read from the file by a connection of our own.
    const std::string last = std::to_string(kRounds - 1);
    EXPECT_EQ(shared::captureUserId(), "user-" + last);
    EXPECT_EQ(shared::readBackendURL(), "https://backend.test/" + last);
    EXPECT_EQ(shared::consumePendingOpenKivo(), "kivo-" + last);
    EXPECT_EQ(shared::readRoster(), (lib::Kivo3RosterMirror{{{"tasks", {{"u" + last, "Member " + last}}}}}));
    EXPECT_EQ(shared::readDestinationsCache(),
              (std::vector<lib::Kivo3DestinationMirror>{{"tasks", "d" + last, "Name " + last, std::nullopt}}));
    // The connections mirror is stored as a string list.
    EXPECT_EQ(shared::suite()->get("connectionsMirror"), DefaultsValue(platform::StringList{{"c" + last}}));
    for (int child = 0; child < kProcesses; ++child)
        for (int round = 0; round < kRounds; ++round) {
            const std::string key = "child" + std::to_string(child) + "." + std::to_string(round);
            // Data that happens to be text still reads back as data.
            EXPECT_EQ(shared::suite()->get(key), DefaultsValue(Bytes{std::to_string(round)})) << key;
        }
    // Both cache mirrors are stored as data, not text.
    EXPECT_TRUE(std::holds_alternative<Bytes>(*shared::suite()->get("rosterCache")));
    EXPECT_TRUE(std::holds_alternative<Bytes>(*shared::suite()->get("destinationsCache")));
}

// Four processes race to consume one request of each kind, and exactly one process may get each.
// Bit 0 marks the right id, bit 1 the right time and 4 any wrong value, so a child that won both
// returns 3.
TEST(SharedDefaults, OnlyOneProcessConsumesARequest) {
    test::TemporaryHome home;
    home->defaults = platform::makeSqliteUserDefaultsStore();
    shared::writePendingOpenKivo("kivo-1");
    shared::writePendingOpen(Clock::time_point(std::chrono::seconds(1000)));
    auto codes = test::inProcesses(4, [](int) {
        platform::Platform::current().defaults = platform::makeSqliteUserDefaultsStore();
        int got = 0;
        if (auto id = shared::consumePendingOpenKivo()) got |= *id == "kivo-1" ? 1 : 4;
        if (auto at = shared::consumePendingOpen()) got |= *at == Clock::time_point(std::chrono::seconds(1000)) ? 2 : 4;
        return got;
    });
    int kivoes = 0, times = 0;
    for (int code : codes) {
        // Any bit beyond the low two means a child read a wrong value.
        EXPECT_EQ(code & ~3, 0) << code;
        kivoes += code & 1;
        times += (code >> 1) & 1;
    }
    EXPECT_EQ(kivoes, 1);
    EXPECT_EQ(times, 1);
    // Both keys are gone once the race is over.
    EXPECT_FALSE(shared::suite()->get("pendingOpenKivoId"));
    EXPECT_FALSE(shared::suite()->get("pendingQuickCaptureRequestAt"));
}

}  // namespace
}  // namespace kivo
