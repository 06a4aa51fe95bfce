// The Services entry: another program's selection becomes one inbox envelope that asks for review.

#include "tests/bridge/CaptureFixture.h"

#include "platform/clipboard/Pasteboard.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/dbus/Services.h"
#include "platform/files/FileMove.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/FileSizeCap.h"
#include "tests/support/StagingGate.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace inbox = lib::Kivo3NativeInbox;
namespace shared_defaults = lib::KivoSharedDefaults;

// A pasteboard item with a single representation.
platform::PasteboardItem item(const std::string& type, const std::string& data) {
    return platform::PasteboardItem{{{type, data}}};
}

// Every file below `folder`.
std::set<fs::path> filesBelow(const fs::path& folder) {
    std::set<fs::path> files;
    std::error_code error;
    // A walk error stops it without failing, so a missing folder gives an empty set; callers
    // compare before-and-after snapshots.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (!it->is_directory()) files.insert(it->path());
    return files;
}

bool contains(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

class ServicesEntry : public CaptureTest {
protected:
    // The user id is written before boot so envelopes carry "user-1".
    ServicesEntry() {
        shared_defaults::writeCaptureUserId("user-1");
        boot();
    }

    // Returns none on success, otherwise the text meant for the user.
    std::optional<std::string> deliver(std::vector<platform::PasteboardItem> selection) {
        return home->services->deliver(std::move(selection));
    }

    // Dereferences without a check; it is only valid when the bundle has an app group.
    static fs::path staging() { return *shared_defaults::sharedCapturesDirectory(); }
};

TEST_F(ServicesEntry, ATextSelectionBecomesOneReviewEnvelopeAndWakesTheHost) {
    EXPECT_EQ(deliver({item(platform::pasteboard_type::string, "hello")}), std::nullopt);

    auto envelopes = inbox::pending();
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_TRUE(envelopes[0].review);
    EXPECT_EQ(envelopes[0].userId, "user-1");
    ASSERT_TRUE(envelopes[0].capture);
    EXPECT_EQ(envelopes[0].capture->entityType, "note");
    EXPECT_FALSE(envelopes[0].mutation);

    // Waits for two host events; the test checks that both are there but not their order.
    MessageLog::instance().waitCount("host", 2);
    auto events = hostEvents();
    EXPECT_TRUE(contains(events, "capture"));
    EXPECT_TRUE(contains(events, "queue"));
}

TEST_F(ServicesEntry, NothingUsableLeavesInboxAndStagingAsTheyWere) {
    auto before = filesBelow(home.root());
    // An unknown type yields the user-facing text, and no file appears anywhere under home.
    EXPECT_EQ(deliver({item("com.example.unknown", "?")}), "There was nothing to kivo in that selection.");
    EXPECT_EQ(filesBelow(home.root()), before);
    EXPECT_TRUE(inbox::pending().empty());
    EXPECT_TRUE(hostEvents().empty());
}

TEST_F(ServicesEntry, AnInboxThatCannotBeWrittenTakesTheStagedFilesWithIt) {
    auto source = home.root() / "report.txt";
    std::ofstream(source) << "quarterly figures";
    auto folder = inbox::directory();
    // A file replaces the inbox folder, and the same append is called directly to learn the exact
    // failure text, which deliver must then return unchanged.
    fs::remove_all(folder);
    std::ofstream(folder) << "in the way";
    std::string writeFailure;
    try {
        inbox::append(lib::Kivo3PendingKivo{}, true);
    } catch (const std::exception& failure) {
        writeFailure = failure.what();
    }
    ASSERT_FALSE(writeFailure.empty());

    EXPECT_EQ(deliver({item(platform::pasteboard_type::fileUrl, "file://" + source.string())}), writeFailure);
    // The staged copy is removed along with the failed write, while the source file stays.
    EXPECT_TRUE(filesBelow(staging()).empty());
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(hostEvents().empty());
}

TEST_F(ServicesEntry, ASelectionTooLargeForTheInboxIsRefusedBeforeAnyFileIsCopied) {
    auto source = home.root() / "report.txt";
    std::ofstream(source) << "quarterly figures";
    // Static so that the captureless lambda can reach it.
    static std::atomic<int> copies{0};
    lib::setStagingCopyGateForTesting([] { ++copies; });
    auto before = filesBelow(home.root());
    // writeLimit characters of text alone push the envelope past the limit, so the refusal must
    // come before the file is copied.
    EXPECT_EQ(deliver({item(platform::pasteboard_type::fileUrl, "file://" + source.string()),
                       item(platform::pasteboard_type::string, std::string(inbox::writeLimit, 'x'))}),
              std::string(inbox::tooLargeText));
    // Cleared so later tests copy without the counter.
    lib::setStagingCopyGateForTesting(nullptr);
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(filesBelow(home.root()), before);
    EXPECT_TRUE(hostEvents().empty());
}

TEST_F(ServicesEntry, WithoutAStagingFolderNothingIsWritten) {
    // An extension's bundle without a group has neither container nor inbox.
    home.setBundle({{"BundleIdentifier", "app.kivo.test"}, {"KivoAppGroupIdentifier", ""}}, home.root() / "Share.appex");
    ASSERT_FALSE(shared_defaults::sharedCapturesDirectory());
    auto before = filesBelow(home.root());
    EXPECT_EQ(deliver({item(platform::pasteboard_type::string, "hello")}),
              std::string(platform::PlatformError::file(platform::file_error::writeNoPermission).what()));
    EXPECT_EQ(filesBelow(home.root()), before);
}

TEST_F(ServicesEntry, AFileIsCopiedAsLargeAsItReportsWithItsHolesKept) {
    // A sparse file: a few bytes at each end of a large hole.
    constexpr off_t hole = off_t{256} << 20;
    FileSizeCap cap(2 * hole);
    auto sparse = home.root() / "sparse.bin";
    {
        platform::files::Fd fd{::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        ASSERT_EQ(::pwrite(fd.fd, "head", 4, 0), 4);
        // Writing at offset hole makes the size hole + 4, which is 268,435,460.
        ASSERT_EQ(::pwrite(fd.fd, "tail", 4, hole), 4);
    }
    EXPECT_EQ(deliver({item(platform::pasteboard_type::fileUrl, platform::fileUrl(sparse.string()))}), std::nullopt);
    auto staged = filesBelow(staging());
    ASSERT_EQ(staged.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(staged.begin()->c_str(), &info), 0);
    EXPECT_EQ(info.st_size, hole + 4);
    // st_blocks counts 512-byte units, so less than 1 MiB allocated means the hole stayed
    // unwritten.
    EXPECT_LT(info.st_blocks * 512, 1 << 20) << "the hole was written out";
    // Acknowledged so that the later pending check starts empty.
    for (auto& envelope : inbox::pending()) inbox::acknowledge(envelope.id);

    // It reports size 0 and reads as 256 GiB: refused once past what a pseudo-file may hold.
    EXPECT_EQ(deliver({item(platform::pasteboard_type::fileUrl, "file:///proc/self/pagemap")}),
              std::string(platform::PlatformError::file(platform::file_error::readUnknown).what()));
    // The refusal happens before anything stays in staging or the inbox.
    EXPECT_TRUE(filesBelow(staging()).empty());
    EXPECT_TRUE(inbox::pending().empty());
}

TEST_F(ServicesEntry, TheCopyLeavesTheMainActorFreeWhileTheRequestWaits) {
    installProductionRouter();
    auto source = home.root() / "large.bin";
    std::ofstream(source) << "pretend this is large";
    StagingGate gate;
    auto delivered = std::async(std::launch::async, [&] {
        return deliver({item(platform::pasteboard_type::fileUrl, platform::fileUrl(source.string()))});
    });
    // Delivery is now held inside the file copy.
    ASSERT_TRUE(gate.waitHeld());

    // The main actor still answers while the copy is held, with no envelope yet because none has
    // been written.
    EXPECT_EQ(callAnew("probe", "capture.pending", boost::json::object{{"userId", "user-1"}}),
              resultMessage(boost::json::array{}));
    // A zero wait only polls, showing that delivery is still blocked.
    EXPECT_EQ(delivered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.release();
    EXPECT_EQ(delivered.get(), std::nullopt);
    auto envelopes = inbox::pending();
    ASSERT_EQ(envelopes.size(), 1u);
    ASSERT_TRUE(envelopes[0].capture);
    EXPECT_EQ(envelopes[0].capture->files.size(), 1u);
}

TEST_F(ServicesEntry, ASelectionSentOverTheSessionBusIsCaptured) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    home->services = platform::makeDbusServices();
    // Booted again so the D-Bus services replace the default ones.
    boot();
    auto busName = home->services->busName();
    if (!busName) GTEST_SKIP() << "the Services entry is not published on this bus";

    // busctl's asasas takes three string arrays: "1 hello" is a one-element array, and each "0" is
    // an empty one.
    auto command = "busctl --user call '" + *busName +
                   "' /app/kivo/Services app.kivo.Services KivoSelection asasas 1 hello 0 0 >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);

    auto envelopes = inbox::pending();
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_TRUE(envelopes[0].review);
    ASSERT_TRUE(envelopes[0].capture);
    MessageLog::instance().waitCount("host", 2);
    auto events = hostEvents();
    EXPECT_TRUE(contains(events, "capture"));
    EXPECT_TRUE(contains(events, "queue"));
}

}  // namespace
}  // namespace kivo::test
