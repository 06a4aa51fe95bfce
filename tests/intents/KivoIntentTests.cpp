// The capture intent: what lands in the inbox and the staging folder, what is delivered, and
// what the user is told.

#include "Kivo3Intents/KivoIntent.h"
#include "platform/core/PlatformError.h"
#include "tests/intents/IntentFixture.h"
#include "tests/support/LoopbackServer.h"

#include <boost/json/parse.hpp>

#include <chrono>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <regex>

namespace kivo::test {
namespace {

using intents::KivoAppEntity;
using intents::KivoDestinationEntity;
using intents::KivoIntent;
using lib::Kivo3PendingKivo;
using platform::intents::IntentFile;
using namespace std::chrono_literals;

// An awaitable that completes at once with `accepted`; the recording delivery in CaptureIntent
// hands back false through it.
platform::Awaitable<bool> answer(bool accepted) { co_return accepted; }

// Sets the process's zone for one scope.
class ZoneScope {
public:
    // Keeps any earlier TZ for the destructor, and calls tzset so the C library's local-time
    // conversions use the new zone at once.
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        // With no TZ on entry, the variable is removed rather than set, which returns the process
        // to its unset state.
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// Each test gets a fresh TemporaryHome from IntentTest, so the inbox, the staging folder and
// `delivered` all start empty.
class CaptureIntent : public IntentTest {
protected:
    // The intent with a delivery that records what it is given.
    KivoIntent intent(std::string title) {
        KivoIntent made;
        made.title = std::move(title);
        // The closure captures `this`, so the intent must not outlive the fixture. Every kivo
        // handed over is appended, which is why looping tests clear `delivered` before each
        // capture.
        made.deliver = [this](const Kivo3PendingKivo& kivo) {
            delivered.push_back(kivo);
            return answer(false);
        };
        return made;
    }

    // Runs `made`; expects one envelope that asks for no review and that was delivered once, and
    // returns its kivo.
    Kivo3PendingKivo capture(const KivoIntent& made, const std::string& dialog) {
        EXPECT_EQ(run(made.perform()).dialog, dialog);
        auto written = envelopes();
        EXPECT_EQ(written.size(), 1u);
        // Returns an empty kivo instead of indexing a missing envelope, so the caller's checks
        // fail rather than the test crashing.
        if (written.size() != 1 || !written[0].capture) return {};
        EXPECT_FALSE(written[0].review);
        // Exactly one delivery, equal to the written capture, is expected.
        EXPECT_EQ(delivered, std::vector<Kivo3PendingKivo>{*written[0].capture});
        return *written[0].capture;
    }

    // An attachment whose `bytes` are read from a file of their own.
    IntentFile attachment(std::string name, const std::string& bytes, std::optional<std::string> type) {
        // Each attachment reads from its own numbered source file (source-1, source-2, …), so
        // attachments with the same name can carry different bytes.
        auto path = home.root() / ("source-" + std::to_string(++sources));
        writeFile(path, bytes);
        // Opening is deferred: the path is opened fresh each time the intent calls this, when it
        // stages the file.
        auto open = [path] { return platform::files::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); };
        return {std::move(name), std::move(open), std::move(type), std::nullopt};
    }

    std::vector<Kivo3PendingKivo> delivered;
    int sources = 0;
};

TEST_F(CaptureIntent, ABlankTitleWritesNothing) {
    using Title = std::optional<std::string>;
    // An absent title and one of only white space (U+3000 included) both count as blank. The
    // attachment shows that a blank title stages nothing either.
    for (const Title& title : {Title(), Title(" \n\t\u3000 ")}) {
        auto made = intent("");
        made.title = title;
        made.attachments = {attachment("photo.png", "bytes", "public.png")};
        EXPECT_EQ(run(made.perform()).dialog, "There was nothing to kivo.");
    }
    EXPECT_TRUE(envelopes().empty());
    EXPECT_TRUE(stagedNames().empty());
    EXPECT_TRUE(delivered.empty());
}

TEST_F(CaptureIntent, AppAndDestinationDecideRoutingTypeAndAnswer) {
    const KivoDestinationEntity work{"gcal::cal-1", "gcal", "cal-1", "acct-1", "Work"};
    struct Case {
        const char* name;
        std::optional<KivoAppEntity> app;
        std::optional<KivoDestinationEntity> destination;
        std::optional<std::string> type;
        // The expected kivo's routing fields.
        std::string entityType;
        bool autoRoute;
        std::optional<std::string> target, destinationName, destinationId, parentId;
        std::string dialog;
    };
    // Only an app key other than the inbox's ("kivo3" or "inbox", matched exactly, so "Kivo3"
    // counts as another app) turns on autoRoute, makes task the default type and adds "for <app
    // name>" to the dialog. A destination supplies name, id and parent id, and its name overrides
    // the app's. An explicit type wins over the default.
    const Case cases[] = {
        {"nothing chosen", {}, {}, {}, "note", false, {}, {}, {}, {}, "Caught \u201CMilk\u201D."},
        {"the inbox", KivoAppEntity{"kivo3", "Inbox"}, {}, {}, "note", false, "kivo3", "Inbox", {}, {},
         "Caught \u201CMilk\u201D."},
        {"the inbox's other name", KivoAppEntity{"inbox", "Inbox"}, {}, {}, "note", false, "inbox", "Inbox", {}, {},
         "Caught \u201CMilk\u201D."},
        {"another app", KivoAppEntity{"gcal", "Gcal"}, {}, {}, "task", true, "gcal", "Gcal", {}, {},
         "Caught \u201CMilk\u201D for Gcal."},
        {"the inbox's key in another case", KivoAppEntity{"Kivo3", "Kivo3"}, {}, {}, "task", true, "Kivo3", "Kivo3", {},
         {}, "Caught \u201CMilk\u201D for Kivo3."},
        {"a destination without an app", {}, work, {}, "note", false, {}, "Work", "cal-1", "acct-1",
         "Caught \u201CMilk\u201D."},
        {"an app and its destination", KivoAppEntity{"gcal", "Gcal"}, work, {}, "task", true, "gcal", "Work", "cal-1",
         "acct-1", "Caught \u201CMilk\u201D for Gcal."},
        {"a type chosen for a routed capture", KivoAppEntity{"gcal", "Gcal"}, {}, "note", "note", true, "gcal", "Gcal",
         {}, {}, "Caught \u201CMilk\u201D for Gcal."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        auto made = intent("  Milk \n");
        made.app = c.app;
        made.destination = c.destination;
        made.type = c.type;
        auto before = std::chrono::system_clock::now();
        auto kivo = capture(made, c.dialog);
        // Acknowledging the envelope clears the inbox, so the next case's capture again finds
        // exactly one envelope.
        lib::Kivo3NativeInbox::acknowledge(envelopes().at(0).id);

        // The id is "kivo-" followed by a lowercase UUID.
        const std::regex lowerUuid("kivo-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}");
        EXPECT_TRUE(std::regex_match(kivo.id.value_or(""), lowerUuid));
        double seconds = std::chrono::duration<double>(before.time_since_epoch()).count();
        // createdAt is in seconds since the epoch and must lie between one second before the run
        // and sixty seconds after it. A start at 1000.4 allows 999.4 through 1060.4.
        EXPECT_GE(kivo.createdAt, seconds - 1);
        EXPECT_LE(kivo.createdAt, seconds + 60);
        // Every field the table does not name stays absent.
        Kivo3PendingKivo expected;
        // The id and createdAt cannot be predicted, so they are copied from the result, and the
        // equality check then covers every other field.
        expected.id = kivo.id;
        expected.createdAt = kivo.createdAt;
        expected.entityType = c.entityType;
        expected.title = "Milk";
        expected.autoRoute = c.autoRoute;
        expected.destinationTarget = c.target;
        expected.destinationName = c.destinationName;
        expected.destinationId = c.destinationId;
        expected.destinationParentId = c.parentId;
        EXPECT_EQ(kivo, expected);
    }
}

TEST_F(CaptureIntent, NotesAreTrimmedAndBlankNotesLeftOut) {
    // Trimming touches only the ends, so the blank line between the two lines survives. Notes that
    // are absent or only white space leave the description absent.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {" \n  ", std::nullopt},
        {"  first line\n\nsecond line \n", "first line\n\nsecond line"},
    };
    for (const auto& [notes, description] : cases) {
        auto made = intent("Milk");
        made.notes = notes;
        delivered.clear();
        EXPECT_EQ(capture(made, "Caught \u201CMilk\u201D.").description, description) << notes.value_or("(none)");
        lib::Kivo3NativeInbox::acknowledge(envelopes().at(0).id);
    }
}

TEST_F(CaptureIntent, ModifiersAreCopiedAndTheDateWrittenInUtc) {
    // Half past five in the morning UTC.
    ZoneScope zone("Asia/Kolkata");
    auto when = std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(2026) / 12 / 10) + 5h + 30min);
    auto made = intent("Milk");
    made.priority = "high";
    made.status = "In Progress";
    // Only the entity's member id "m-7" becomes assigneeId, not the prefixed "gcal::m-7".
    made.assignee = intents::KivoAssigneeEntity{"gcal::m-7", "gcal", "m-7", "Ada"};
    made.when = when;
    auto kivo = capture(made, "Caught \u201CMilk\u201D.");
    EXPECT_EQ(kivo.priority, "high");
    EXPECT_EQ(kivo.status, "In Progress");
    EXPECT_EQ(kivo.assigneeId, "m-7");
    EXPECT_EQ(kivo.scheduledDateIso, "2026-12-10T05:30:00Z");
}

TEST_F(CaptureIntent, AttachmentsAreStagedUnderFreshNamesWithTheirMimeTypes) {
    auto made = intent("Milk");
    // The explicit length 9 keeps the bytes after the embedded NUL, so the check covers a binary
    // copy made whole.
    const std::string contents[] = {std::string("\x89PNG\0data", 9), "first", "second", "raw"};
    // Type mapping: public.png gives image/png and public.plain-text gives text/plain. An absent
    // or unrecognized type gives an empty MIME type. The two notes.txt attachments share a name.
    made.attachments = {
        attachment("photo.png", contents[0], "public.png"),
        attachment("notes.txt", contents[1], std::nullopt),
        attachment("notes.txt", contents[2], "public.plain-text"),
        attachment("data.bin", contents[3], "com.example.unknown"),
    };
    auto kivo = capture(made, "Caught \u201CMilk\u201D.");
    ASSERT_EQ(kivo.files.size(), 4u);
    const std::pair<std::string, std::string> expected[] = {
        {"photo.png", "image/png"}, {"notes.txt", ""}, {"notes.txt", "text/plain"}, {"data.bin", ""}};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kivo.files.size(); ++i) {
        const auto& file = kivo.files[i];
        SCOPED_TRACE(file.filename);
        EXPECT_EQ(file.originalName, expected[i].first);
        EXPECT_EQ(file.mimeType, expected[i].second);
        // A staged name is an uppercase UUID, a hyphen and the original name, with its dots
        // escaped for the regex. Two files named notes.txt therefore still get distinct staged
        // names.
        EXPECT_TRUE(std::regex_match(file.filename, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}-" +
                                                               std::regex_replace(expected[i].first,
                                                                                  std::regex("\\."), "\\."))));
        EXPECT_EQ(readFile(stagingFolder() / file.filename), contents[i]);
        // Staged copies are readable and writable by the owner only.
        EXPECT_EQ(modeOf(stagingFolder() / file.filename), 0600u);
        names.push_back(file.filename);
    }
    std::sort(names.begin(), names.end());
    // The staging folder holds exactly the files the kivo lists, nothing more.
    EXPECT_EQ(stagedNames(), names);
}

TEST_F(CaptureIntent, AnAttachmentNameNamesOneFileInTheStagingFolder) {
    // Only the last path component is kept, and trailing slashes are dropped. A name that is
    // empty, is only "..", is only a slash or contains a NUL becomes "attachment".
    const std::pair<std::string, std::string> cases[] = {
        {"../../outside.txt", "outside.txt"},
        {"folder/inner.txt/", "inner.txt"},
        {"", "attachment"},
        {"..", "attachment"},
        {"/", "attachment"},
        {std::string("a\0b", 3), "attachment"},
    };
    auto made = intent("Milk");
    for (const auto& [name, staged] : cases) made.attachments.push_back(attachment(name, "bytes", std::nullopt));
    auto kivo = capture(made, "Caught \u201CMilk\u201D.");
    ASSERT_EQ(kivo.files.size(), std::size(cases));
    for (std::size_t i = 0; i < kivo.files.size(); ++i) {
        EXPECT_EQ(kivo.files[i].originalName, cases[i].second);
        // substr(37) skips the 36-character UUID and its hyphen, leaving the name that was kept.
        EXPECT_EQ(kivo.files[i].filename.substr(37), cases[i].second);
    }
    EXPECT_EQ(stagedNames().size(), std::size(cases));
    // The "../../" name wrote nothing outside the staging folder.
    EXPECT_FALSE(std::filesystem::exists(home.root() / "outside.txt"));
}

TEST_F(CaptureIntent, AStagingFolderThatIsALinkReceivesNothing) {
    auto outside = home.root() / "outside";
    std::filesystem::create_directories(outside);
    auto folder = stagingFolder();
    // The staging folder is replaced by a symlink to a folder outside it. The capture is still
    // written, but with no files, and the link's target stays empty.
    std::filesystem::remove(folder);
    std::filesystem::create_directory_symlink(outside, folder);
    auto made = intent("Milk");
    made.attachments = {attachment("photo.png", "bytes", "public.png")};
    EXPECT_TRUE(capture(made, "Caught \u201CMilk\u201D.").files.empty());
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(CaptureIntent, AFailedInboxWriteFailsTheRunAndKeepsTheStagedFiles) {
    // With a file where the inbox folder belongs, the write throws PlatformError. The staged copy
    // is left in place, and nothing is delivered.
    blockInbox();
    auto made = intent("Milk");
    made.attachments = {attachment("photo.png", "bytes", "public.png")};
    EXPECT_THROW(run(made.perform()), platform::PlatformError);
    auto staged = stagedNames();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(staged[0].ends_with("-photo.png"));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(CaptureIntent, NotesTooLargeForTheInboxFailTheRunBeforeAnythingIsStaged) {
    auto made = intent("Milk");
    // Notes of writeLimit bytes already exceed the inbox's limit. The size is checked before
    // staging, so the attachment is never copied.
    made.notes = std::string(lib::Kivo3NativeInbox::writeLimit, 'x');
    made.attachments = {attachment("photo.png", "bytes", "public.png")};
    try {
        run(made.perform());
        ADD_FAILURE() << "the capture was written";
    } catch (const platform::PlatformError& error) {
        // The text the intent's failure shows.
        EXPECT_EQ(error.what(), lib::Kivo3NativeInbox::tooLargeText);
    }
    EXPECT_TRUE(envelopes().empty());
    EXPECT_TRUE(stagedNames().empty());
    EXPECT_TRUE(delivered.empty());
}

TEST_F(CaptureIntent, WithoutAReplacementTheKivoIsPostedToTheBackend) {
    std::mutex mutex;
    std::vector<boost::json::value> bodies;
    LoopbackServer backend;
    // The handler runs on the server's thread, so bodies are recorded under the mutex.
    backend.http().Post("/api/kivo3/kivoes", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        bodies.push_back(boost::json::parse(request.body));
        response.status = 201;
    });
    backend.start();
    lib::KivoSharedDefaults::writeBackendURL(backend.url());
    auto expiresAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    // The token expires 3600 seconds from now.
    lib::KivoSharedDefaults::writeSharedToken({"token-1", expiresAt});

    auto made = intent("Milk");
    // With no delivery set, the intent posts the kivo to the backend URL using the shared token.
    made.deliver = nullptr;
    EXPECT_EQ(run(made.perform()).dialog, "Caught \u201CMilk\u201D.");
    auto written = envelopes();
    ASSERT_EQ(written.size(), 1u);
    // Locking before reading keeps this read ordered with the handler's write.
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1u);
    // The posted body carries the same id as the envelope written to the inbox.
    EXPECT_EQ(bodies[0].at("id"), boost::json::value(*written[0].capture->id));
    EXPECT_EQ(bodies[0].at("title"), "Milk");
}

}  // namespace
}  // namespace kivo::test
