/*
 * Tests the SQLite-backed defaults store, where each suite name is a domain kept as <name>.sqlite
 * under configHome()/kivo-defaults. Values keep their variant type when read back through a second
 * store's own connection. remove and take affect only their key, and names that cannot be a file
 * are refused. standard() follows the bundle identifier or falls back to KivoDesktop. Files are
 * created lazily with private modes, and broken storage reads as empty while being left untouched.
 * Threads and forked processes share a domain without losing writes, and exactly one process wins
 * a contended take.
 */
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Folders.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using platform::Bytes;
using platform::DefaultsValue;

// These mirror the store's on-disk layout so tests can inspect the files directly.
fs::path defaultsFolder() { return platform::folders::configHome() / "kivo-defaults"; }
fs::path domainFile(const std::string& name) { return defaultsFolder() / (name + ".sqlite"); }

// Variant equality treats NaN as unequal to itself and -0.0 as equal to 0.0, so doubles are
// compared by NaN-ness and sign bit; for example, -0.0 against 0.0 gives false because their sign
// bits differ.
bool sameValue(const DefaultsValue& a, const DefaultsValue& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<double>(&a)) {
        double y = std::get<double>(b);
        return (std::isnan(*x) && std::isnan(y)) || (*x == y && std::signbit(*x) == std::signbit(y));
    }
    return a == b;
}

TEST(SqliteUserDefaults, ValuesKeepTheirTypeThroughTheDatabase) {
    test::TemporaryHome home;
    std::string megabyte(1 << 20, '\0');
    // Multiplying by 7, which is odd, cycles through all 256 byte values as i wraps modulo 256, so
    // NUL and high bytes all occur.
    for (std::size_t i = 0; i < megabyte.size(); ++i) megabyte[i] = static_cast<char>(i * 7);
    // The cases cover integer bounds, special doubles, embedded NULs, non-UTF-8 text, bytes that
    // look like text, an empty key and a key containing a NUL.
    const std::pair<std::string, DefaultsValue> cases[] = {
        {"true", true},
        {"false", false},
        {"zero", std::int64_t{0}},
        {"one", std::int64_t{1}},
        {"int min", std::numeric_limits<std::int64_t>::min()},
        {"int max", std::numeric_limits<std::int64_t>::max()},
        {"whole double", 1.0},
        {"double", 1.5e-300},
        {"negative zero", -0.0},
        {"infinity", -std::numeric_limits<double>::infinity()},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"text", std::string("kivo")},
        {"empty text", std::string()},
        {"text with nul", std::string("a\0b", 3)},
        {"text not utf-8", std::string("\xff\xfe")},
        {"bytes", Bytes{std::string("\x00\x01\xff", 3)}},
        {"empty bytes", Bytes{}},
        {"list", platform::StringList{{"a", "", std::string("b\0c", 3), "\xff"}}},
        {"empty list", platform::StringList{}},
        {"bytes that look like text", Bytes{"kivo"}},
        {"megabyte", Bytes{megabyte}},
        {"", std::string("empty key")},
        {std::string("key\0nul", 7), std::int64_t{7}},
    };
    {
        // The writer lives only in this block, so it is gone before the reader opens the file.
        auto writer = platform::makeSqliteUserDefaultsStore()->suite("group.test");
        for (auto& [key, value] : cases) {
            // Writing a string first makes each case also an overwrite of a value of a different
            // type.
            writer->set(key, std::string("overwritten"));
            writer->set(key, value);
        }
    }
    // A second store has its own connection: what it reads came from the file.
    auto reader = platform::makeSqliteUserDefaultsStore()->suite("group.test");
    for (auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        auto read = reader->get(key);
        ASSERT_TRUE(read);
        EXPECT_TRUE(sameValue(*read, value)) << "index " << read->index() << " for " << value.index();
        auto* text = std::get_if<std::string>(&value);
        auto* bytes = std::get_if<Bytes>(&value);
        auto* flag = std::get_if<bool>(&value);
        // The typed getters answer only for their own stored type; for example, Bytes{"kivo"}
        // yields no string.
        EXPECT_EQ(reader->string(key), text ? std::optional(*text) : std::nullopt);
        EXPECT_EQ(reader->bytes(key), bytes ? std::optional(*bytes) : std::nullopt);
        EXPECT_EQ(reader->boolean(key), flag ? std::optional(*flag) : std::nullopt);
    }
    EXPECT_FALSE(reader->get("absent"));
    // Keys are case-sensitive: "text" exists but "Text" does not.
    EXPECT_FALSE(reader->get("Text"));
}

TEST(SqliteUserDefaults, RemoveAndTakeTouchOnlyTheirKey) {
    test::TemporaryHome home;
    auto store = platform::makeSqliteUserDefaultsStore();
    auto defaults = store->suite("group.test");
    defaults->set("a", std::string("A"));
    defaults->set("b", std::int64_t{2});
    defaults->set("c", Bytes{"C"});

    defaults->remove("a");
    // Removing an absent key is a no-op.
    defaults->remove("absent");
    EXPECT_FALSE(defaults->get("a"));

    auto taken = defaults->take("c");
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<Bytes>(*taken), Bytes{"C"});
    // take removes the key, so a second take finds nothing.
    EXPECT_FALSE(defaults->take("c"));
    EXPECT_FALSE(defaults->take("absent"));

    // A separate store confirms that the removals and the take reached the file.
    auto other = platform::makeSqliteUserDefaultsStore()->suite("group.test");
    EXPECT_FALSE(other->get("a"));
    EXPECT_FALSE(other->get("c"));
    EXPECT_EQ(other->get("b"), DefaultsValue(std::int64_t{2}));
}

TEST(SqliteUserDefaults, SuiteNamesThatCannotNameADomainAreRefused) {
    test::TemporaryHome home;
    auto store = platform::makeSqliteUserDefaultsStore();
    // Refused names are empty, "." or "..", contain a slash or NUL, or are longer than 240 bytes;
    // other dotted and non-ASCII names are accepted.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"a/b", false},
        {"../escape", false},
        {std::string("a\0b", 3), false},
        {std::string(241, 'x'), false},
        {std::string(240, 'x'), true},
        {"group.app.kivo3", true},
        {"...", true},
        {"a..b", true},
        {".hidden", true},
        {"Défauts", true},
    };
    for (auto& [name, accepted] : cases) {
        SCOPED_TRACE(name);
        auto suite = store->suite(name);
        ASSERT_EQ(suite != nullptr, accepted);
        if (!accepted) continue;
        suite->set("name", name);
        EXPECT_EQ(suite->string("name"), name);
        // An accepted name gets a domain file of exactly that name.
        EXPECT_TRUE(fs::is_regular_file(domainFile(name)));
    }
    // Each name is its own domain, and one name is one domain.
    EXPECT_EQ(store->suite("...")->string("name"), "...");
    // Asking twice for one name returns the very same suite object.
    EXPECT_EQ(store->suite("a..b"), store->suite("a..b"));
    // "../escape" was refused, so nothing was written outside the defaults folder.
    EXPECT_FALSE(fs::exists(platform::folders::configHome() / "escape.sqlite"));
}

TEST(SqliteUserDefaults, StandardIsTheBundleDomainElseKivoDesktop) {
    test::TemporaryHome home;
    auto store = platform::makeSqliteUserDefaultsStore();
    // With the default bundle, standard() is the app.kivo.test domain.
    store->standard()->set("k", std::string("bundle"));
    EXPECT_EQ(store->suite("app.kivo.test")->string("k"), "bundle");

    // A missing, empty, non-string or unusable identifier makes standard() write to KivoDesktop.
    for (auto keys : {boost::json::object{}, boost::json::object{{"BundleIdentifier", ""}},
                      boost::json::object{{"BundleIdentifier", 3}}, boost::json::object{{"BundleIdentifier", "a/b"}}}) {
        SCOPED_TRACE(boost::json::serialize(keys));
        home.setBundle(keys);
        store->standard()->set("k", std::string("desktop"));
        EXPECT_EQ(store->suite("KivoDesktop")->string("k"), "desktop");
        // The key is cleared so that the next case proves its own write.
        store->suite("KivoDesktop")->remove("k");
    }
    // None of the fallback writes touched the bundle domain.
    EXPECT_EQ(store->suite("app.kivo.test")->string("k"), "bundle");
}

TEST(SqliteUserDefaults, CreatesPrivateFilesOnlyOnFirstUse) {
    test::TemporaryHome home;
    auto defaults = platform::makeSqliteUserDefaultsStore()->suite("group.test");
    // Making a suite creates nothing; only the first read creates the folder and file.
    EXPECT_FALSE(fs::exists(platform::folders::configHome()));
    EXPECT_FALSE(defaults->get("k"));
    EXPECT_EQ(modeOf(defaultsFolder()), 0700u);
    EXPECT_EQ(modeOf(domainFile("group.test")), 0600u);
    defaults->set("k", true);
    // SQLite's WAL and shared-memory side files, when present, must be private too.
    for (const char* side : {"-wal", "-shm"}) {
        auto path = domainFile("group.test").string() + side;
        if (fs::exists(path)) { EXPECT_EQ(modeOf(path), 0600u) << path; }
    }
}

TEST(SqliteUserDefaults, UnusableStorageReadsNoneAndDropsWrites) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> breakIt;
    };
    // Each case breaks storage a different way: a path below a regular file, a file that is not a
    // database, and a folder where the file should be.
    const Case cases[] = {
        {"config home under a file",
         [](const fs::path& root) {
             // Creating any folder under a regular file fails, so the store cannot make its
             // folder.
             std::ofstream(root / "file") << "x";
             ::setenv("XDG_CONFIG_HOME", (root / "file" / "config").c_str(), 1);
         }},
        {"domain file not a database",
         [](const fs::path&) {
             fs::create_directories(defaultsFolder());
             std::ofstream(domainFile("group.test")) << std::string(4096, 'x');
         }},
        {"domain file is a folder", [](const fs::path&) { fs::create_directories(domainFile("group.test")); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryHome home;
        c.breakIt(home.root());
        auto defaults = platform::makeSqliteUserDefaultsStore()->suite("group.test");
        // A suite is still returned; every operation on it silently does nothing.
        ASSERT_TRUE(defaults);
        defaults->set("k", std::string("v"));
        EXPECT_FALSE(defaults->get("k"));
        EXPECT_FALSE(defaults->take("k"));
        defaults->remove("k");
        EXPECT_FALSE(defaults->string("k"));
    }
    // A broken file is left as it was for the user to recover.
    test::TemporaryHome home;
    // The second case is reused to check that the failed write left the corrupt file byte for byte
    // as it was.
    cases[1].breakIt(home.root());
    platform::makeSqliteUserDefaultsStore()->suite("group.test")->set("k", true);
    std::ifstream in(domainFile("group.test"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
}

TEST(SqliteUserDefaults, ThreadsOfOneProcessShareADomain) {
    test::TemporaryHome home;
    auto store = platform::makeSqliteUserDefaultsStore();
    std::vector<std::thread> threads;
    // Four threads each write and read 50 keys through one store, looking the suite up on every
    // call.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 50; ++i) {
                auto key = std::to_string(t) + "." + std::to_string(i);
                store->suite("group.test")->set(key, std::int64_t{i});
                store->suite("group.test")->get(key);
            }
        });
    for (auto& thread : threads) thread.join();
    // A fresh store must see all 200 values.
    auto defaults = platform::makeSqliteUserDefaultsStore()->suite("group.test");
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(defaults->get(std::to_string(t) + "." + std::to_string(i)), DefaultsValue(std::int64_t{i}));
}

// "p<child>.<i>", built by appending: g++ 12 warns falsely (-Wrestrict) on "literal" + string.
std::string childKey(int child, int i) {
    std::string key = "p";
    key += std::to_string(child);
    key += '.';
    key += std::to_string(i);
    return key;
}

TEST(SqliteUserDefaults, ProcessesWritingDifferentKeysLoseNone) {
    test::TemporaryHome home;
    constexpr int kProcesses = 8, kKeys = 40;
    // Every child opens the not yet existing domain at once, then writes its keys while the
    // others write theirs, a large value among them.
    auto codes = test::inProcesses(kProcesses, [](int child) {
        auto defaults = platform::makeSqliteUserDefaultsStore()->suite("group.test");
        for (int i = 0; i < kKeys; ++i) {
            defaults->set(childKey(child, i), std::int64_t{child * 1000 + i});
            // Halfway through, each child also writes a 256 KiB value, which holds the database
            // longer while the others write.
            if (i == kKeys / 2) defaults->set("big" + std::to_string(child), Bytes{std::string(256 * 1024, 'b')});
        }
        return 0;
    });
    // Every child must exit with 0.
    EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));
    auto defaults = platform::makeSqliteUserDefaultsStore()->suite("group.test");
    for (int child = 0; child < kProcesses; ++child) {
        for (int i = 0; i < kKeys; ++i)
            EXPECT_EQ(defaults->get(childKey(child, i)),
                      DefaultsValue(std::int64_t{child * 1000 + i}));
        EXPECT_EQ(defaults->bytes("big" + std::to_string(child)), Bytes{std::string(256 * 1024, 'b')});
    }
}

TEST(SqliteUserDefaults, OfProcessesTakingOneKeyExactlyOneGetsIt) {
    test::TemporaryHome home;
    auto defaults = platform::makeSqliteUserDefaultsStore()->suite("group.test");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        defaults->set("pendingOpenKivoId", std::string("kivo-") + std::to_string(round));
        // Six processes race to take the key; each returns 1 if it got this round's value, 0 if it
        // got nothing, or 2 if it got a stale or wrong value.
        auto codes = test::inProcesses(6, [round](int) {
            auto taken = platform::makeSqliteUserDefaultsStore()->suite("group.test")->take("pendingOpenKivoId");
            if (!taken) return 0;
            return std::get<std::string>(*taken) == "kivo-" + std::to_string(round) ? 1 : 2;
        });
        // Exactly one winner and five empty-handed processes also rule out any code of 2.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 1);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 5);
        // After the race, the key is gone from the domain.
        EXPECT_FALSE(defaults->get("pendingOpenKivoId"));
    }
}

}  // namespace
}  // namespace kivo
