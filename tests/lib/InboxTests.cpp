/*
 * Unit tests for the native inbox: how its folder is chosen, which files a listing returns and
 * claims, what append writes and posts, how staged files, asset records and acknowledgements are
 * checked, and how the review-launch marker is written and read. Most tests build their input by
 * hand. `place` writes encoded envelopes straight into the folder, so no id is generated and
 * nothing is posted. `Notifications` records what the inbox posts in this process and through the
 * distributed center. Each test gets its own temporary home from the `InboxTest` fixture, so
 * folders and shared defaults start empty.
 */
#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "Lib/NativeReviewPreparation.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Uuid.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/files/Folders.h"
#include "tests/support/FileSizeCap.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::lib {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
namespace inbox = Kivo3NativeInbox;
using platform::PlatformError;
namespace file_error = platform::file_error;

// Runs `action` and answers the domain and code of the PlatformError it throws.
template <class F>
std::pair<std::string, long> errorOf(F&& action) {
    // Only PlatformError is caught; any other exception leaves this helper and fails the test.
    try {
        action();
    } catch (const PlatformError& error) {
        return {error.domain, error.code};
    }
    // Reached only when `action` returns normally, so a call that should have failed compares
    // unequal to any real domain and code.
    return {"", 0};
}

// Pairs a code with the file error domain, so a comparison with errorOf checks both at once.
std::pair<std::string, long> fileError(long code) { return {file_error::domain, code}; }

// Each listed name gets originalName "original-<name>" and type text/plain, which the staged-file
// test checks against.
Kivo3PendingKivo capture(std::vector<std::string> files = {}) {
    Kivo3PendingKivo kivo;
    kivo.id = "kivo-1";
    kivo.entityType = "note";
    kivo.title = "Buy milk";
    kivo.createdAt = 1700000000.5;
    for (auto& name : files) kivo.files.push_back({name, "original-" + name, "text/plain"});
    return kivo;
}

// An envelope with a chosen id, put straight into the inbox folder.
NativeInboxEnvelope place(const std::string& id, std::optional<std::string> userId = std::nullopt,
                          std::vector<std::string> files = {}) {
    // The envelope is built by hand rather than through append, so its id, owner and files are
    // exactly what the test asks for.
    NativeInboxEnvelope envelope;
    envelope.id = id;
    envelope.userId = std::move(userId);
    envelope.capture = capture(std::move(files));
    // Named id + ".json", the same path inbox::file gives for that id.
    writeFile(inbox::directory() / (id + ".json"), envelope.encode());
    return envelope;
}

// Fractional seconds since the clock's epoch, e.g. 1700000000 s plus 250 ms gives 1700000000.25.
double secondsOf(inbox::Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Ids that sort by their number.
std::string orderedId(int n) {
    // Twelve digits plus the terminator; "%012d" zero-pads, so 7 becomes "000000000007" and sorts
    // before 10's "000000000010".
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012d", n);
    // The prefix makes a 36-character id in the 8-4-4-4-12 form, which inbox::file accepts.
    return "00000000-0000-4000-8000-" + std::string(digits);
}

// Keeps listing order, so tests compare whole listings as vectors of ids.
std::vector<std::string> ids(const std::vector<NativeInboxEnvelope>& envelopes) {
    std::vector<std::string> out;
    for (auto& e : envelopes) out.push_back(e.id);
    return out;
}

// Records every inbox notification, in-process ones as they come and distributed ones from the
// model's own thread.
class Notifications {
public:
    Notifications() {
        for (auto name : {inbox::inboxChanged, inbox::reviewRequested}) {
            local_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                std::string(name), [this](const platform::Notification& n) {
                    EXPECT_FALSE(n.object.has_value());
                    localNames.push_back(n.name);
                }));
        }
        // The sentinel is observed only through the distributed center, where settledDistributed
        // posts it.
        for (auto name : {inbox::inboxChanged, inbox::reviewRequested, sentinel}) {
            distributed_.push_back(platform::DistributedNotificationCenter::defaultCenter().addObserver(
                std::string(name), std::nullopt, [this](const platform::Notification& n) {
                    // Distributed posts arrive on another thread and share distributedPosts with
                    // settledDistributed, so both take mutex_.
                    std::lock_guard lock(mutex_);
                    distributedPosts.emplace_back(n.name, n.object.value_or("<none>"));
                    // Wakes a settledDistributed that is waiting for its sentinel.
                    changed_.notify_all();
                }));
        }
    }
    // Observers are removed only after the sentinel round trip, so no distributed callback can
    // still run on a destroyed object.
    ~Notifications() {
        // Nothing may still be on its way to this object once it is gone.
        settledDistributed();
        for (auto token : local_) platform::NotificationCenter::defaultCenter().removeObserver(token);
        for (auto token : distributed_) platform::DistributedNotificationCenter::defaultCenter().removeObserver(token);
    }

    // Every distributed post made so far: delivery is in order, so once a sentinel posted now has
    // arrived, so has everything before it.
    std::vector<std::pair<std::string, std::string>> settledDistributed() {
        // The object "end" marks this post as the sentinel sent from here.
        platform::DistributedNotificationCenter::defaultCenter().post(sentinel, "end");
        std::unique_lock lock(mutex_);
        // Waits at most test::patience; the test's own posts came before the sentinel, so they are
        // recorded by the time it is last.
        bool arrived = changed_.wait_for(lock, test::patience, [&] {
            return !distributedPosts.empty() && distributedPosts.back().first == sentinel;
        });
        // On a timeout the test fails, but whatever did arrive is still returned.
        EXPECT_TRUE(arrived);
        auto out = distributedPosts;
        // Removes the sentinel only when it is the last entry; after a timeout the last entry is a
        // real post and stays.
        if (arrived) out.pop_back();
        // Cleared so the next call reports only later posts: two calls in a row and the second
        // answers empty.
        distributedPosts.clear();
        return out;
    }

    // Appended by the local observers; tests clear it to watch a later step alone.
    std::vector<std::string> localNames;

private:
    static constexpr std::string_view sentinel = "InboxTestSentinel";
    // Tokens returned by addObserver, kept so the destructor can remove each observer.
    std::vector<std::uint64_t> local_, distributed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> distributedPosts;
};

class InboxTest : public ::testing::Test {
protected:
    // The group container the "container" case of FolderLayoutAndFallbacks resolves to, under the
    // temporary home.
    fs::path container() { return home.root() / ".local/share/group-containers/group.app.kivo.test"; }
    // Dereferenced without a check: the shared defaults must give a staging folder for these
    // tests.
    fs::path staging() { return *KivoSharedDefaults::sharedCapturesDirectory(); }

    test::TemporaryHome home;
};

TEST_F(InboxTest, FolderLayoutAndFallbacks) {
    const std::string extensionError = "The Kivo shared container is unavailable. Check the extension's signing and App Group.";
    // One bundle setup and the folder it must give, or the extension error.
    struct Case {
        const char* what;
        boost::json::object keys;
        const char* bundlePath;
        const char* expected;  // below the data home; null: the extension error
    };
    // A group identifier gives group-containers/<group>, and "production" inserts Production;
    // without one, the bundle identifier is used, then KivoDesktop; inside a .appex with no
    // container, every call fails.
    const Case cases[] = {
        {"container", {{"BundleIdentifier", "app.kivo.test"}, {"KivoAppGroupIdentifier", "group.app.kivo.test"}}, "",
         "group-containers/group.app.kivo.test/NativeInbox"},
        {"production container",
         {{"KivoAppGroupIdentifier", "group.app.kivo.test"}, {"KivoBackendEnvironment", "production"}}, "",
         "group-containers/group.app.kivo.test/Production/NativeInbox"},
        {"extension with a container", {{"KivoAppGroupIdentifier", "group.app.kivo.test"}}, "/Apps/Share.appex",
         "group-containers/group.app.kivo.test/NativeInbox"},
        {"no container: Application Support", {{"BundleIdentifier", "app.kivo.test"}, {"KivoAppGroupIdentifier", ""}},
         "/Apps/Kivo", "app.kivo.test/NativeInbox"},
        {"no container, production",
         {{"BundleIdentifier", "app.kivo.test"}, {"KivoAppGroupIdentifier", ""}, {"KivoBackendEnvironment", "production"}},
         "", "app.kivo.test/Production/NativeInbox"},
        {"no container, no identifier", {{"KivoAppGroupIdentifier", "a/b"}}, "", "KivoDesktop/NativeInbox"},
        {"no container, extension", {{"KivoAppGroupIdentifier", ""}}, "/Apps/Share.appex", nullptr},
        {"no container, inside an extension", {{"KivoAppGroupIdentifier", ""}}, "/Apps/Share.appex/Contents/MacOS",
         nullptr},
    };
    auto data = home.root() / ".local/share";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the bundle keys and path for this case only, so cases do not leak into each
        // other.
        home.setBundle(c.keys, c.bundlePath);
        if (c.expected) {
            // The folder is answered as a path below the data home and exists as a directory, with
            // nothing pending in it.
            EXPECT_EQ(inbox::directory(), data / c.expected);
            EXPECT_TRUE(fs::is_directory(data / c.expected));
            EXPECT_TRUE(inbox::pending().empty());
            continue;
        }
        // Checks the domain, code 1 and message; a call that returns normally fails the test.
        auto expectError = [&](auto&& action) {
            try {
                action();
                ADD_FAILURE() << "no error";
            } catch (const PlatformError& error) {
                EXPECT_EQ(error.domain, "KivoNativeInbox");
                EXPECT_EQ(error.code, 1);
                EXPECT_EQ(error.what(), extensionError);
            }
        };
        // Every call that needs the folder throws the same error.
        expectError([] { inbox::directory(); });
        expectError([] { inbox::append(capture(), true); });
        expectError([] { inbox::pending("A"); });
        expectError([] { inbox::acknowledge(orderedId(1)); });
        expectError([] { inbox::markReviewLaunch(); });
        // Taking the marker answers false instead of throwing.
        EXPECT_FALSE(inbox::takeReviewLaunch());
    }
}

TEST_F(InboxTest, AFolderThatCannotBeMadeFailsAndNothingIsPosted) {
    // A regular file where NativeInbox would go makes creating the folder fail.
    fs::create_directories(container());
    writeFile(container() / "NativeInbox", "a file in the way");
    Notifications notes;
    // Both listing and append fail with a POSIX error.
    EXPECT_EQ(errorOf([] { inbox::pending(); }).first, "POSIX");
    EXPECT_EQ(errorOf([] { inbox::append(capture(), true); }).first, "POSIX");
    EXPECT_TRUE(notes.localNames.empty());
    EXPECT_TRUE(notes.settledDistributed().empty());
    // The file that blocked the folder is left as it was.
    EXPECT_EQ(readFile(container() / "NativeInbox"), "a file in the way");
}

// Every file below `folder` with its contents.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    // Relative path to contents, regular files only, so two calls compare as a before and after
    // snapshot.
    std::map<std::string, std::string> files;
    for (auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    return files;
}

// Writers, the marker and the stager go through a linked container folder no more than the
// readers do.
TEST_F(InboxTest, ALinkedContainerFolderIsNeitherWrittenNorReadThrough) {
    // The marker is written with this time, so takeReviewLaunch would accept it if it read through
    // a link.
    const auto now = inbox::Clock::now();
    auto source = home.root() / "source.txt";
    writeFile(source, "to stage");
    // Which folder is replaced by a link, and which of the two sides must refuse.
    struct Case {
        const char* name;
        const char* linked;  // below the container
        bool inboxRefused, stagingRefused;
    } cases[] = {
        {"container root", "", true, true},
        {"NativeInbox", "NativeInbox", true, false},
        {"SharedCaptures", "SharedCaptures", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(container() / "NativeInbox");
        fs::create_directories(container() / "SharedCaptures");
        // A fresh marker in every case, so a false from takeReviewLaunch means it refused, not
        // that the marker was missing or stale.
        writeFile(container() / "NativeInbox" / ".review-launch", std::to_string(secondsOf(now)));
        // container() / "" ends in a separator and has an empty filename; parent_path then names
        // the container itself.
        auto linked = (container() / c.linked).lexically_normal();
        if (linked.filename().empty()) linked = linked.parent_path();
        auto elsewhere = home.root() / "elsewhere";
        // The real folder moves aside and a link takes its place, so its contents stay reachable
        // through the link.
        fs::rename(linked, elsewhere);
        fs::create_symlink(elsewhere, linked);
        auto before = filesBelow(elsewhere);

        Notifications notes;
        // Inbox writers refuse a linked folder with readNoPermission, not a POSIX error.
        const auto refused = fileError(file_error::readNoPermission);
        if (c.inboxRefused) {
            EXPECT_EQ(errorOf([] { inbox::append(capture(), true); }), refused);
            EXPECT_EQ(errorOf([] { inbox::markReviewLaunch(); }), refused);
            // The marker is neither read nor taken through the link.
            EXPECT_FALSE(inbox::takeReviewLaunch(std::nullopt, now));
            EXPECT_TRUE(notes.localNames.empty());
        }
        // Called bare in every case, so neither may throw; the snapshot below shows they wrote
        // nothing through the link either.
        KivoSharedDefaults::writeSharedToken({"token", 2e9});
        KivoSharedDefaults::clearSharedToken();
        if (c.stagingRefused) {
            // Preparing a linked staging folder fails with the capture error domain, and staging
            // into it with writeNoPermission.
            EXPECT_EQ(errorOf([&] { NativeReviewPreparation::prepareDirectory(staging()); }).first,
                      NativeReviewPreparation::captureErrorDomain);
            EXPECT_EQ(errorOf([&] { NativeReviewPreparation::stageFile(source, staging(), std::nullopt, "public.data"); }),
                      fileError(file_error::writeNoPermission));
        }
        // Nothing below the real folder was written, changed or removed.
        EXPECT_EQ(filesBelow(elsewhere), before);

        // Removes the link, the moved folder and the container, so the next case starts from fresh
        // folders.
        fs::remove(linked);
        fs::remove_all(elsewhere);
        fs::remove_all(container());
    }
}

TEST_F(InboxTest, ListsTheFiftySmallestNamesAndIgnoresOtherFiles) {
    std::vector<std::string> all;
    // Random ids have no order, so the sort gives the expected listing order.
    for (int i = 0; i < 60; ++i) all.push_back(place(platform::newUuidString()).id);
    std::sort(all.begin(), all.end());
    auto folder = inbox::directory();
    // Other files, all sorting before every envelope.
    writeFile(folder / ".review-launch", "1700000000.0");
    // A copy of a real envelope, whose name ends in ".acknowledged" rather than ".json", is never
    // listed.
    fs::copy_file(folder / (all[0] + ".json"), folder / ("00000000-0000-4000-8000-000000000000.json.acknowledged"));
    writeFile(folder / "00000000-0000-4000-8000-000000000001.txt", "{}");
    writeFile(folder / ".00000000-0000-4000-8000-000000000002.json.Ab12Cd", "partial");
    writeFile(folder / ".json", "{}");

    // None of the other files counts, so the listing is the first 50 of the 60 envelopes in name
    // order.
    EXPECT_EQ(ids(inbox::pending()), std::vector<std::string>(all.begin(), all.begin() + 50));
}

TEST_F(InboxTest, UnreadableFilesAreSkippedNotCountedAndLeftAlone) {
    auto folder = inbox::directory();
    // Not JSON, no id, a review that is not a boolean, and an id that does not match the file
    // name.
    std::map<std::string, std::string> bad = {
        {orderedId(0), "not json"},
        {orderedId(1), R"({"review":false})"},
        {orderedId(2), R"({"id":")" + orderedId(2) + R"(","review":"yes"})"},
        // A valid envelope under another id's name.
        {orderedId(3), R"({"id":")" + orderedId(99) + R"(","review":false})"},
    };
    for (auto& [id, text] : bad) writeFile(folder / (id + ".json"), text);
    // A folder named like an envelope is skipped.
    fs::create_directory(folder / (orderedId(4) + ".json"));
    // Reading a FIFO would wait for a writer, so the listing finishing at all shows it was not
    // opened for reading.
    ASSERT_EQ(::mkfifo((folder / (orderedId(5) + ".json")).c_str(), 0600), 0);
    // A device never ends: it must not be read at all.
    if (fs::exists("/dev/zero")) fs::create_symlink("/dev/zero", folder / (orderedId(6) + ".json"));

    std::vector<std::string> good;
    // 51 envelopes numbered 10 to 60, all after the bad names; the bad ones do not use up the 50
    // places.
    for (int i = 10; i < 61; ++i) good.push_back(place(orderedId(i)).id);
    std::vector<std::string> first50(good.begin(), good.begin() + 50);

    EXPECT_EQ(ids(inbox::pending()), first50);
    // Listing for a user gives the same 50, since unowned envelopes are claimed and returned.
    EXPECT_EQ(ids(inbox::pending("A")), first50);
    // Claims rewrite only good envelopes; each bad file is byte for byte as it was.
    for (auto& [id, text] : bad) EXPECT_EQ(readFile(folder / (id + ".json")), text);
    // The envelope with a mismatched id is not copied or moved to its own id's name.
    EXPECT_FALSE(fs::exists(folder / (orderedId(99) + ".json")));
}

TEST_F(InboxTest, ListingForAUserClaimsUnownedAndSkipsOtherUsers) {
    place(orderedId(1));
    place(orderedId(2), "A");
    auto others = place(orderedId(3), "B");
    // Kept to show that B's file is byte for byte unchanged after A lists.
    auto othersText = readFile(inbox::file(others.id));
    place(orderedId(4));

    Notifications notes;
    auto listed = inbox::pending("A");
    EXPECT_EQ(ids(listed), (std::vector<std::string>{orderedId(1), orderedId(2), orderedId(4)}));
    // Unowned envelopes come back already owned by A.
    for (auto& e : listed) EXPECT_EQ(e.userId, "A");
    for (int n : {1, 4}) {
        // The claims are written to disk, not only applied to the returned copies.
        auto onDisk = NativeInboxEnvelope::decode(readFile(inbox::file(orderedId(n))));
        ASSERT_TRUE(onDisk);
        EXPECT_EQ(onDisk->userId, "A");
    }
    EXPECT_EQ(readFile(inbox::file(others.id)), othersText);
    // The claims are the listing's own change: told once, and only to this process.
    EXPECT_EQ(notes.localNames, std::vector<std::string>{std::string(inbox::inboxChanged)});
    EXPECT_EQ(notes.settledDistributed().size(), 0u);
}

TEST_F(InboxTest, FiftyClaimsOfOneListingAreOneChange) {
    // Fifty unowned envelopes, all within one listing.
    for (int i = 0; i < 50; ++i) place(orderedId(i));

    Notifications notes;
    auto listing = inbox::listPending("A");
    EXPECT_EQ(listing.envelopes.size(), 50u);
    // claimed counts the envelopes this listing took from nobody.
    EXPECT_EQ(listing.claimed, 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(NativeInboxEnvelope::decode(readFile(inbox::file(orderedId(i))))->userId, "A");
    EXPECT_EQ(notes.localNames, std::vector<std::string>{std::string(inbox::inboxChanged)});
    EXPECT_EQ(notes.settledDistributed().size(), 0u);

    // Nothing left to claim: nothing changed.
    notes.localNames.clear();
    // All are A's now, so a second listing claims none and posts nothing.
    EXPECT_EQ(inbox::listPending("A").claimed, 0u);
    EXPECT_TRUE(notes.localNames.empty());
}

// A claim that cannot be written ends the listing; the claims made before it stay, and are told
// once all the same.
TEST_F(InboxTest, AListingThatFailsPartWayTellsItsClaimsOnce) {
    place(orderedId(1));
    place(orderedId(2));
    NativeInboxEnvelope large;
    large.id = orderedId(3);
    large.capture = capture();
    // A 64 KiB title makes this envelope larger than the size cap below.
    large.capture->title = std::string(64 * 1024, 'x');
    writeFile(inbox::file(large.id), large.encode());
    auto largeText = readFile(inbox::file(large.id));

    Notifications notes;
    {
        // The cap lasts only for this block, so the checks after it read and write without it.
        test::FileSizeCap cap(16 * 1024, false);
        // Rewriting the large envelope as A's fails with EFBIG, and the listing throws it.
        EXPECT_EQ(errorOf([] { inbox::listPending("A"); }), (std::pair<std::string, long>{"POSIX", EFBIG}));
    }
    // Envelopes 1 and 2 come before 3 in name order, so their claims were written before the
    // failure and stay.
    for (int n : {1, 2}) EXPECT_EQ(NativeInboxEnvelope::decode(readFile(inbox::file(orderedId(n))))->userId, "A");
    // The envelope whose claim failed keeps its old text.
    EXPECT_EQ(readFile(inbox::file(large.id)), largeText);
    EXPECT_EQ(notes.localNames, std::vector<std::string>{std::string(inbox::inboxChanged)});
    EXPECT_EQ(notes.settledDistributed().size(), 0u);
    // Nothing is left of the write that failed.
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(inbox::directory())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // Only the three envelopes remain: no temporary file from the failed write is left in the
    // folder.
    EXPECT_EQ(names, (std::vector<std::string>{orderedId(1) + ".json", orderedId(2) + ".json", orderedId(3) + ".json"}));
}

TEST_F(InboxTest, OtherUsersDoNotHideOwnEnvelopesAndTheWalkStopsAtFifty) {
    // Sixty envelopes of B sort before all of A's.
    for (int i = 0; i < 60; ++i) place(orderedId(i), "B");
    for (int i = 100; i < 150; ++i) place(orderedId(i), "A");
    place(orderedId(200));  // behind fifty of A's: must not be claimed

    // B's sixty do not use up the fifty places, so A still gets its envelopes 100 to 149.
    auto listed = inbox::pending("A");
    ASSERT_EQ(listed.size(), 50u);
    EXPECT_EQ(listed.front().id, orderedId(100));
    EXPECT_EQ(listed.back().id, orderedId(149));
    // Envelope 200 is still unowned: the walk stopped after fifty of A's and never claimed it.
    EXPECT_FALSE(NativeInboxEnvelope::decode(readFile(inbox::file(orderedId(200))))->userId);
}

// A file of `size` bytes that takes no room on disk: all of it a hole.
void placeSparse(const fs::path& path, std::uint64_t size) {
    // Created or truncated to empty, so the size set below is all hole.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate writes no data, so the file reads as zero bytes from its first byte
    // on.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Each listing looks at a bounded part of the inbox, whatever it makes of what it looks at. What it
// passes over is not read again until it changes, so each listing gets further, and envelopes
// behind any number of unreadable or foreign files are reached.
TEST_F(InboxTest, EachListingIsBoundedAndTheNextGoesOnPastWhatItPassedOver) {
    // Ids are handed out in order, so every file below sorts before A's envelopes 100 to 104.
    auto folder = inbox::directory();
    int count = 0;
    auto next = [&] { return orderedId(count++); };
    std::map<std::string, std::string> junk;
    // Six empty files, then six that are not JSON.
    for (int i = 0; i < 6; ++i) junk[next()] = "";
    for (int i = 0; i < 6; ++i) junk[next()] = "not json";
    // Each begins as an envelope and goes on past half of what a listing may read.
    for (int i = 0; i < 4; ++i) junk[next()] = R"({"id":")" + std::string(300 * 1024, 'x');
    for (auto& [id, text] : junk) writeFile(folder / (id + ".json"), text);
    // As large as an envelope may be, and nothing of it an envelope from its first byte on.
    std::vector<std::string> sparse;
    for (int i = 0; i < 3; ++i) {
        sparse.push_back(next());
        // Three sparse files of envelopeLimit - 1 bytes each, with ids 16 to 18.
        placeSparse(folder / (sparse.back() + ".json"), inbox::envelopeLimit - 1);
    }
    std::vector<std::string> others;
    // Five envelopes of B, ids 19 to 23.
    for (int i = 0; i < 5; ++i) others.push_back(place(next(), "B").id);
    std::vector<std::string> mine;
    // A's five, ids 100 to 104, alternately unowned and already A's.
    for (int i = 0; i < 5; ++i) mine.push_back(place(orderedId(100 + i), i % 2 ? std::optional<std::string>("A") : std::nullopt).id);

    // At most 8 files and 700 KiB per listing, against 24 files ahead of A's.
    const inbox::ListingBounds bounds{8, 700 * 1024};
    inbox::Listing listing;
    int calls = 0;
    do {
        SCOPED_TRACE(testing::Message() << "listing " << calls);
        // Each listing must keep within both bounds.
        listing = inbox::listPending("A", bounds);
        EXPECT_LE(listing.filesRead, bounds.files);
        EXPECT_LE(listing.bytesRead, bounds.bytes);
        if (listing.cut) {
            // A listing that stops early has passed over at least one file, which is how the next
            // one gets further.
            EXPECT_GT(listing.passedOver, 0u);
        }
    } while (listing.cut && ++calls < 20);
    ASSERT_FALSE(listing.cut);
    EXPECT_EQ(ids(listing.envelopes), mine);
    // calls above 1 means at least two listings were cut short before one finished.
    EXPECT_GT(calls, 1);

    // Now only A's envelopes are read: the others are recognised without being read.
    listing = inbox::listPending("A", bounds);
    EXPECT_EQ(ids(listing.envelopes), mine);
    // Only A's five files are read now: the 24 passed over earlier are known without reading.
    EXPECT_EQ(listing.filesRead, mine.size());
    EXPECT_FALSE(listing.cut);
    // Passing over a file leaves it as it was; the sparse file keeps its full size.
    for (auto& [id, text] : junk) EXPECT_EQ(readFile(folder / (id + ".json")), text);
    EXPECT_EQ(fs::file_size(folder / (sparse[0] + ".json")), inbox::envelopeLimit - 1);

    // A file that changes is looked at again: one made an envelope, and one of B's left to nobody.
    auto repaired = junk.begin()->first;
    // orderedId(0), once an empty file, now an unowned envelope.
    place(repaired);
    // B's first envelope, id 19, rewritten with no owner.
    place(others[0]);
    listing = inbox::listPending("A", bounds);
    std::vector<std::string> expected{repaired, others[0]};
    expected.insert(expected.end(), mine.begin(), mine.end());
    // Both changed files are read again and claimed; ids 0 and 19 sort before A's 100 to 104.
    EXPECT_EQ(ids(listing.envelopes), expected);
    // B's other envelopes are there for B.
    listing = inbox::listPending("B", bounds);
    // B gets ids 20 to 23: id 19 is A's now.
    EXPECT_EQ(ids(listing.envelopes), std::vector<std::string>(others.begin() + 1, others.end()));
}

TEST_F(InboxTest, AppendWritesTheEnvelopeAndSignals) {
    struct Case {
        bool review;
        std::optional<std::string> user;
        std::optional<std::string> kivoId;
    };
    // The second case has an empty but present id, which append keeps as it is; only an absent id
    // is generated.
    for (const auto& c : {Case{true, "A", std::nullopt}, Case{false, std::nullopt, ""}, Case{true, std::nullopt, "mine"}}) {
        SCOPED_TRACE(testing::Message() << "review " << c.review << " user " << c.user.value_or("-"));
        // The stored capture user becomes the envelope's userId.
        KivoSharedDefaults::writeCaptureUserId(c.user);
        auto kivo = capture();
        kivo.id = c.kivoId;
        auto before = kivo;
        std::error_code ignored;
        // Empties the folder, so the listing shows only this case's append.
        for (auto& entry : fs::directory_iterator(inbox::directory())) fs::remove(entry.path(), ignored);

        Notifications notes;
        inbox::append(kivo, c.review);
        // append leaves its argument as it was, even when it generates an id.
        EXPECT_EQ(kivo, before);

        auto listed = inbox::pending();
        ASSERT_EQ(listed.size(), 1u);
        const auto& envelope = listed[0];
        EXPECT_EQ(envelope.id.size(), 36u);
        // The envelope id is a 36-character UUID in upper case.
        EXPECT_EQ(envelope.id, [&] { auto up = envelope.id; for (auto& ch : up) ch = std::toupper(ch); return up; }());
        EXPECT_EQ(envelope.review, c.review);
        EXPECT_EQ(envelope.userId, c.user);
        EXPECT_FALSE(envelope.mutation);
        EXPECT_FALSE(envelope.uploadedAssets);
        ASSERT_TRUE(envelope.capture && envelope.capture->id);
        if (c.kivoId) {
            EXPECT_EQ(*envelope.capture->id, *c.kivoId);
        } else {
            const auto& id = *envelope.capture->id;
            ASSERT_EQ(id.size(), 5u + 36u);
            EXPECT_EQ(id.substr(0, 5), "kivo-");
            // A generated capture id is "kivo-" plus a UUID with no upper-case hex letters.
            EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
        }
        auto raw = boost::json::parse(readFile(inbox::file(envelope.id))).as_object();
        // Without a capture user, userId is left out of the JSON, not written as null.
        EXPECT_EQ(raw.contains("userId"), c.user.has_value());

        // inboxChanged first, then reviewRequested only when review was asked for.
        std::vector<std::string> expected = {std::string(inbox::inboxChanged)};
        if (c.review) expected.emplace_back(inbox::reviewRequested);
        EXPECT_EQ(notes.localNames, expected);
        std::vector<std::pair<std::string, std::string>> distributed;
        // Distributed posts carry the app group identifier as their object.
        for (auto& name : expected) distributed.emplace_back(name, "group.app.kivo.test");
        EXPECT_EQ(notes.settledDistributed(), distributed);
    }
}

TEST_F(InboxTest, AppendedMutationAsksForNoReview) {
    KivoSharedDefaults::writeCaptureUserId("A");
    Kivo3PendingMutation mutation;
    mutation.kivoId = "kivo-7";
    mutation.kind = Kivo3PendingMutation::Kind::remove;
    mutation.createdAt = 1700000000;
    Notifications notes;
    // This append takes no review flag: mutation envelopes never ask for a review.
    inbox::append(mutation);

    auto listed = inbox::pending();
    ASSERT_EQ(listed.size(), 1u);
    // The mutation is stored as given, and the envelope has no capture.
    EXPECT_EQ(listed[0].mutation, mutation);
    EXPECT_FALSE(listed[0].capture);
    EXPECT_FALSE(listed[0].review);
    EXPECT_EQ(listed[0].userId, "A");
    EXPECT_EQ(notes.localNames, std::vector<std::string>{std::string(inbox::inboxChanged)});
}

TEST_F(InboxTest, FileNamesOnlyFromUuids) {
    auto folder = container() / "NativeInbox";
    const std::string refused[] = {
        "", "../x", "x/y", "not-a-uuid", "{00000000-0000-4000-8000-000000000001}",
        "00000000-0000-4000-8000-00000000001",  "00000000-0000-4000-8000-0000000000011",
        "00000000+0000-4000-8000-000000000001", "0000000g-0000-4000-8000-000000000001",
        "../00000000-0000-4000-8000-00000001", std::string("00000000-0000-4000-8000-00000000000\0", 36),
    };
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        // Each of the four calls refuses a name that is not a UUID, with readInvalidFileName.
        EXPECT_EQ(errorOf([&] { inbox::file(id); }), fileError(file_error::readInvalidFileName));
        EXPECT_EQ(errorOf([&] { inbox::stagedFile(id, 0); }), fileError(file_error::readInvalidFileName));
        EXPECT_EQ(errorOf([&] { inbox::recordAsset(id, 0, {}); }), fileError(file_error::readInvalidFileName));
        EXPECT_EQ(errorOf([&] { inbox::acknowledge(id); }), fileError(file_error::readInvalidFileName));
    }
    // A refusal comes before any folder is made.
    EXPECT_FALSE(fs::exists(folder));
    // Lower-case hex is accepted and the name kept as given.
    EXPECT_EQ(inbox::file("abcdef00-0000-4000-8000-00000000000a"), folder / "abcdef00-0000-4000-8000-00000000000a.json");
}

TEST_F(InboxTest, AStagedFileIsARegularFileInsideTheStagingFolderReachedWithoutLinks) {
    auto root = staging();
    auto outside = home.root() / "outside.txt";
    writeFile(outside, "secret");
    writeFile(root / "ok.txt", "fine");
    fs::create_directory(root / "sub");
    writeFile(root / "sub" / "x", "nested");
    // A FIFO inside the staging folder, refused like a directory.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink(outside, root / "link-out");
    fs::create_symlink(root / "ok.txt", root / "link-in");
    fs::create_symlink(root / "sub" / "x", root / "link-sub");
    fs::create_symlink(home.root() / "nowhere", root / "link-dangling");

    struct Case {
        std::string name;
        std::optional<std::string> contents;  // none: refused with `code`
        long code = 0;
    };
    const Case cases[] = {
        {"ok.txt", "fine"},
        {"missing.txt", std::nullopt, file_error::readNoSuchFile},
        {"../outside.txt", std::nullopt, file_error::readNoPermission},
        {"sub/x", std::nullopt, file_error::readNoPermission},
        {"", std::nullopt, file_error::readNoPermission},
        {".", std::nullopt, file_error::readNoPermission},
        {"..", std::nullopt, file_error::readNoPermission},
        {std::string("ok.txt\0/../../outside.txt", 25), std::nullopt, file_error::readNoPermission},
        // A link is never a staged file, wherever it leads: staging writes none.
        {"link-in", std::nullopt, file_error::readNoPermission},
        {"link-out", std::nullopt, file_error::readNoPermission},
        {"link-sub", std::nullopt, file_error::readNoPermission},
        {"link-dangling", std::nullopt, file_error::readNoPermission},
        {"sub", std::nullopt, file_error::readUnsupportedScheme},
        {"fifo", std::nullopt, file_error::readUnsupportedScheme},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new envelope per case, with the case's name as its only file, at index 0.
        auto id = place(orderedId(++n), std::nullopt, {c.name}).id;
        if (c.contents) {
            auto staged = inbox::stagedFile(id, 0);
            char buffer[64];
            // Reads at most 64 bytes from the start of the opened file.
            auto got = ::pread(staged.file.fd, buffer, sizeof buffer, 0);
            // A failed read counts as empty, so it fails as a content mismatch rather than using a
            // negative length.
            EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), *c.contents);
            EXPECT_EQ(staged.record.filename, c.name);
            EXPECT_EQ(staged.record.originalName, "original-" + c.name);
        } else {
            EXPECT_EQ(errorOf([&] { inbox::stagedFile(id, 0); }), fileError(c.code));
        }
    }
    // The file outside the staging folder is untouched.
    EXPECT_EQ(readFile(outside), "secret");
}

TEST_F(InboxTest, StagedFileChecksOwnerRangeAndEnvelope) {
    KivoSharedDefaults::writeCaptureUserId("A");
    auto mine = place(orderedId(1), "A", {"a.txt", "b.txt"}).id;
    auto theirs = place(orderedId(2), "B", {"a.txt"}).id;
    auto unowned = place(orderedId(3), std::nullopt, {"a.txt"}).id;
    // A mutation envelope has no capture files, so index 0 does not exist in it.
    NativeInboxEnvelope mutation{orderedId(4), "A", false, std::nullopt, Kivo3PendingMutation{}, std::nullopt};
    writeFile(inbox::file(mutation.id), mutation.encode());
    // A file that is not a whole envelope.
    writeFile(inbox::file(orderedId(5)), "{");
    writeFile(staging() / "a.txt", "a");
    writeFile(staging() / "b.txt", "b");

    EXPECT_EQ(inbox::stagedFile(mine, 1).record.filename, "b.txt");
    EXPECT_EQ(inbox::stagedFile(unowned, 0).record.filename, "a.txt");
    // Indexes outside 0 and 1 and a mutation give noSuchFile; another user's envelope gives
    // readNoPermission; a missing one readNoSuchFile; a broken one coderReadCorrupt.
    const std::pair<std::function<void()>, long> cases[] = {
        {[&] { inbox::stagedFile(mine, -1); }, file_error::noSuchFile},
        {[&] { inbox::stagedFile(mine, 2); }, file_error::noSuchFile},
        {[&] { inbox::stagedFile(mutation.id, 0); }, file_error::noSuchFile},
        {[&] { inbox::stagedFile(theirs, 0); }, file_error::readNoPermission},
        {[&] { inbox::stagedFile(orderedId(9), 0); }, file_error::readNoSuchFile},
        {[&] { inbox::stagedFile(orderedId(5), 0); }, file_error::coderReadCorrupt},
    };
    for (const auto& [action, code] : cases) EXPECT_EQ(errorOf(action), fileError(code)) << code;

    // With no capture user, an envelope owned by A is refused but an unowned one is still staged.
    KivoSharedDefaults::writeCaptureUserId(std::nullopt);
    EXPECT_EQ(errorOf([&] { inbox::stagedFile(mine, 0); }), fileError(file_error::readNoPermission));
    EXPECT_NO_THROW(inbox::stagedFile(unowned, 0));
}

TEST_F(InboxTest, RecordAssetStoresByIndexAndReplaces) {
    auto id = place(orderedId(1), "B", {"a.txt", "b.txt"}).id;
    Notifications notes;
    // Index 2 is past the two files, yet it is stored under the key "2".
    inbox::recordAsset(id, 2, {{"assetId", "x"}});
    inbox::recordAsset(id, 0, {{"assetId", "first"}, {"url", "https://a"}});
    // Recording index 0 again replaces its whole map, so "url" from the first record is gone.
    inbox::recordAsset(id, 0, {{"assetId", "second"}});

    auto stored = NativeInboxEnvelope::decode(readFile(inbox::file(id)));
    ASSERT_TRUE(stored && stored->uploadedAssets);
    std::map<std::string, std::map<std::string, std::string>> expected = {
        {"0", {{"assetId", "second"}}}, {"2", {{"assetId", "x"}}}};
    EXPECT_EQ(*stored->uploadedAssets, expected);
    // Recording assets does not claim: the owner stays B.
    EXPECT_EQ(stored->userId, "B");
    // Each of the three records posts inboxChanged once.
    EXPECT_EQ(notes.localNames.size(), 3u);
    EXPECT_EQ(errorOf([] { inbox::recordAsset(orderedId(2), 0, {}); }), fileError(file_error::readNoSuchFile));
}

TEST_F(InboxTest, AcknowledgeDeletesTheEnvelopeAndItsStagedFiles) {
    KivoSharedDefaults::writeCaptureUserId("A");
    auto root = staging();
    auto victim = root.parent_path() / "victim.txt";
    writeFile(victim, "keep me");
    writeFile(root / "a.txt", "a");
    writeFile(root / "c.txt", "c");
    // Names a missing file and one outside the staging folder next to two real staged files.
    auto id = place(orderedId(1), "A", {"a.txt", "missing.txt", "../victim.txt", "c.txt"}).id;
    auto path = inbox::file(id);

    inbox::acknowledge(id);
    EXPECT_FALSE(fs::exists(path));
    // No ".acknowledged" file is left once it completes.
    EXPECT_FALSE(fs::exists(path.string() + ".acknowledged"));
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "c.txt"));
    // The "../victim.txt" name does not reach outside the staging folder.
    EXPECT_EQ(readFile(victim), "keep me");
    // A second acknowledge of the same id does not throw.
    EXPECT_NO_THROW(inbox::acknowledge(id));  // gone: acknowledged before
}

TEST_F(InboxTest, AcknowledgeRefusalsLeaveTheEnvelope) {
    KivoSharedDefaults::writeCaptureUserId("A");
    writeFile(staging() / "a.txt", "a");
    auto unowned = place(orderedId(1), std::nullopt, {"a.txt"}).id;
    auto theirs = place(orderedId(2), "B", {"a.txt"}).id;
    writeFile(inbox::file(orderedId(3)), "[]");

    // Unlike stagedFile, acknowledge refuses an unowned envelope while a capture user is set.
    EXPECT_EQ(errorOf([&] { inbox::acknowledge(unowned); }), fileError(file_error::readNoPermission));
    EXPECT_EQ(errorOf([&] { inbox::acknowledge(theirs); }), fileError(file_error::readNoPermission));
    // "[]" is JSON but no envelope, so it is refused as corrupt.
    EXPECT_EQ(errorOf([&] { inbox::acknowledge(orderedId(3)); }), fileError(file_error::coderReadCorrupt));
    for (int n : {1, 2, 3}) EXPECT_TRUE(fs::exists(inbox::file(orderedId(n))));
    // A refused acknowledge removes no staged file either.
    EXPECT_TRUE(fs::exists(staging() / "a.txt"));

    // Without a capture user, only unowned envelopes can be acknowledged.
    KivoSharedDefaults::writeCaptureUserId(std::nullopt);
    inbox::acknowledge(unowned);
    EXPECT_FALSE(fs::exists(inbox::file(unowned)));
    EXPECT_FALSE(fs::exists(staging() / "a.txt"));
}

TEST_F(InboxTest, AcknowledgeCompletesOverALeftoverAcknowledgedFile) {
    KivoSharedDefaults::writeCaptureUserId("A");
    writeFile(staging() / "a.txt", "a");
    auto id = place(orderedId(1), "A", {"a.txt"}).id;
    auto leftover = inbox::file(id).string() + ".acknowledged";
    // A leftover as if an earlier acknowledgement had stopped part way.
    writeFile(leftover, "an interrupted acknowledgement");

    // The leftover does not stop the acknowledgement: the envelope, the leftover and the staged
    // file all go.
    inbox::acknowledge(id);
    EXPECT_FALSE(fs::exists(inbox::file(id)));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(staging() / "a.txt"));
    EXPECT_TRUE(inbox::pending("A").empty());
}

TEST_F(InboxTest, ReviewLaunchMarker) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // now is 1700000000.25 seconds, which the marker ages below are measured from.
    const inbox::Clock::time_point now{seconds(1700000000) + milliseconds(250)};
    auto folder = home.root() / "marker";
    fs::create_directories(folder);
    auto marker = folder / ".review-launch";
    // Fixed notation through to_chars, e.g. 1699999999.25 for one second before now.
    auto text = [](double value) {
        char buffer[64];
        return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr);
    };

    struct Case {
        const char* what;
        std::optional<inbox::Clock::time_point> markedAt;  // written by markReviewLaunch
        std::string raw;                                   // else written as it stands
        bool expected;
    };
    // Anything younger than 60 seconds and not in the future counts; exactly 60 does not.
    // "1.69999999e9" is 1699999990, 10.25 s old, so it counts.
    const Case cases[] = {
        {"30 seconds old", now - seconds(30), "", true},
        {"just now", now, "", true},
        {"exactly 60 seconds old", now - seconds(60), "", false},
        {"in the future", now + seconds(5), "", false},
        {"whole seconds", std::nullopt, "1699999990.0", true},
        {"exponent notation", std::nullopt, "1.69999999e9", true},
        {"a plus sign", std::nullopt, "+" + text(secondsOf(now) - 1), true},
        {"leading space", std::nullopt, " " + text(secondsOf(now) - 1), false},
        {"trailing line break", std::nullopt, text(secondsOf(now) - 1) + "\n", false},
        {"not a number", std::nullopt, "yesterday", false},
        {"empty", std::nullopt, "", false},
        {"nan", std::nullopt, "nan", false},
        {"infinity", std::nullopt, "-inf", false},
        {"out of range", std::nullopt, "1e400", false},
        {"hexadecimal", std::nullopt, "0x1p30", false},
        {"NUL inside", std::nullopt, std::string("1699999990\0.0", 13), false},
        {"oversized", std::nullopt, "1699999990." + std::string(60, '0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.markedAt) inbox::markReviewLaunch(folder, *c.markedAt);
        else writeFile(marker, c.raw);
        EXPECT_EQ(inbox::takeReviewLaunch(folder, now), c.expected);
        // The marker is gone after every take, whether it counted or not.
        EXPECT_FALSE(fs::exists(marker));
    }
    // Nothing is left, so another take answers false.
    EXPECT_FALSE(inbox::takeReviewLaunch(folder, now));  // none left

    // A marker that cannot be read is not deleted; one that is a link is not read through.
    auto elsewhere = home.root() / "elsewhere";
    writeFile(elsewhere, text(secondsOf(now) - 1));
    fs::create_symlink(elsewhere, marker);
    // A marker that is a link is not read, so a fresh time behind it does not count.
    EXPECT_FALSE(inbox::takeReviewLaunch(folder, now));
    // The link is not deleted either.
    EXPECT_TRUE(fs::is_symlink(marker));
    fs::remove(marker);
    fs::create_directory(marker);
    EXPECT_FALSE(inbox::takeReviewLaunch(folder, now));
    // A directory in the marker's place is refused and left where it is.
    EXPECT_TRUE(fs::is_directory(marker));
    // The file behind the link was never changed.
    EXPECT_EQ(readFile(elsewhere), text(secondsOf(now) - 1));
}

TEST_F(InboxTest, ReviewLaunchMarkerText) {
    using namespace std::chrono;
    auto folder = inbox::directory();
    // Whole seconds end in ".0", half a second in ".5", and the clock's epoch is "0.0".
    const std::pair<inbox::Clock::time_point, std::string> cases[] = {
        {inbox::Clock::time_point{seconds(1700000000)}, "1700000000.0"},
        {inbox::Clock::time_point{seconds(1700000000) + milliseconds(500)}, "1700000000.5"},
        {inbox::Clock::time_point{}, "0.0"},
    };
    for (const auto& [time, expected] : cases) {
        inbox::markReviewLaunch(std::nullopt, time);
        EXPECT_EQ(readFile(folder / ".review-launch"), expected);
    }
    // Any moment reads back exactly.
    inbox::Clock::time_point odd{nanoseconds(1700000000123456789)};
    inbox::markReviewLaunch(std::nullopt, odd);
    auto written = readFile(folder / ".review-launch");
    double back = 0;
    std::from_chars(written.data(), written.data() + written.size(), back);
    // Reading the text back gives exactly the double that secondsOf gives.
    EXPECT_EQ(back, secondsOf(odd)) << written;
    // No exponent, space or line break, which takeReviewLaunch would refuse.
    EXPECT_EQ(written.find_first_of("e \n"), std::string::npos);
    // One second later the marker still counts, and takeReviewLaunch reads it back.
    EXPECT_TRUE(inbox::takeReviewLaunch(std::nullopt, odd + seconds(1)));
}

}  // namespace
}  // namespace kivo::lib
