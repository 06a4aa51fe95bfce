// The capture intent as the host runs it from its transport values: attachments opened from their
// paths and staged, their names and types, and dates across the whole range the parser takes.

#include "TauriNativeBridge/NativeIntents.h"
#include "platform/core/Url.h"
#include "platform/files/FileMove.h"
#include "platform/intents/CaptureBounds.h"
#include "tests/intents/IntentFixture.h"
#include "tests/support/FileSizeCap.h"
#include "tests/support/StagingGate.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <future>
#include <optional>
#include <stop_token>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using platform::intents::IntentError;

class IntentDispatch : public IntentTest {
protected:
    // Runs the capture intent titled "Milk" with `values` besides; its failure is thrown.
    static platform::intents::IntentResult capture(object values) {
        values["title"] = "Milk";
        return run(bridge::NativeIntents::shared().run("KivoIntent", std::move(values), {}));
    }

    // The invalid-value failure with which the capture of `values` ends; none when it went through.
    static std::optional<IntentError> refusal(object values) {
        try {
            capture(std::move(values));
        } catch (const IntentError& error) {
            EXPECT_EQ(error.kind, IntentError::Kind::invalidValue);
            return error;
        }
        ADD_FAILURE() << "the run went through";
        return std::nullopt;
    }

    // The one kivo the inbox holds.
    static lib::Kivo3PendingKivo written() {
        auto all = envelopes();
        EXPECT_EQ(all.size(), 1u);
        return all.size() == 1 && all[0].capture ? *all[0].capture : lib::Kivo3PendingKivo{};
    }

    fs::path source(const std::string& name, const std::string& contents) {
        auto path = home.root() / "sources" / name;
        fs::create_directories(path.parent_path());
        writeFile(path, contents);
        return path;
    }
};

TEST_F(IntentDispatch, AttachmentsAreStagedWithTheirNamesAndTypes) {
    struct Case {
        std::string file;
        object extra;
        std::string originalName;
        std::string mimeType;
    };
    const Case cases[] = {
        {"report.pdf", {}, "report.pdf", "application/pdf"},
        {"notes", {{"name", "Notes.TXT"}}, "Notes.TXT", "text/plain"},
        {"a.bin", {{"contentType", "text/plain; charset=utf-8"}}, "a.bin", "text/plain"},
        {"b.bin", {{"contentType", "IMAGE/PNG"}}, "b.bin", "image/png"},
        {"c.txt", {{"contentType", "application/x-foo-bar"}}, "c.txt", "application/x-foo-bar"},
        // A name that tells no type, or names no file, leaves the type to the file's own name.
        {"d.pdf", {{"name", ""}}, "attachment", "application/pdf"},
        {"e.pdf", {{"name", "."}}, "attachment", "application/pdf"},
        {"f.pdf", {{"name", ".."}}, "attachment", "application/pdf"},
        {"g.pdf", {{"name", "Report"}}, "Report", "application/pdf"},
        // Not UTF-8: it travels as a file URL and is recorded with the bytes replaced.
        {"caf\xE9.txt", {{"url", true}}, "caf\uFFFD.txt", "text/plain"},
    };
    array files;
    for (auto& c : cases) {
        auto path = source(c.file, "contents of " + c.file);
        object file = c.extra;
        if (file.contains("url")) file["url"] = platform::fileUrl(path.string());
        else file["path"] = path.string();
        files.push_back(std::move(file));
    }
    EXPECT_EQ(capture({{"attachments", files}}).dialog, "Caught \u201CMilk\u201D.");

    auto kivo = written();
    ASSERT_EQ(kivo.files.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].originalName);
        EXPECT_EQ(kivo.files[i].originalName, cases[i].originalName);
        EXPECT_EQ(kivo.files[i].mimeType, cases[i].mimeType);
        EXPECT_EQ(readFile(stagingFolder() / kivo.files[i].filename), "contents of " + cases[i].file);
    }
}

TEST_F(IntentDispatch, LargeAndEndlessFilesAreCopiedAsTheyReport) {
    // A sparse file keeps its hole; a pseudo-file that never ends is left out like any file that
    // cannot be copied.
    constexpr off_t hole = off_t{256} << 20;
    FileSizeCap cap(2 * hole);
    auto sparse = home.root() / "sparse.bin";
    {
        platform::files::Fd fd{::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        ASSERT_EQ(::pwrite(fd.fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd.fd, "tail", 4, hole), 4);
    }
    capture({{"attachments", array{object{{"path", "/proc/self/pagemap"}}, object{{"path", sparse.string()}}}}});

    auto kivo = written();
    ASSERT_EQ(kivo.files.size(), 1u);
    EXPECT_EQ(kivo.files[0].originalName, "sparse.bin");
    EXPECT_EQ(stagedNames(), std::vector<std::string>{kivo.files[0].filename});
    struct stat info {};
    ASSERT_EQ(::stat((stagingFolder() / kivo.files[0].filename).c_str(), &info), 0);
    EXPECT_EQ(info.st_size, hole + 4);
    EXPECT_LT(info.st_blocks * 512, 1 << 20) << "the hole was written out";
}

TEST_F(IntentDispatch, WhatIsNoFileIsRefusedBeforeAnythingIsWritten) {
    auto fifo = home.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto folder = home.root() / "folder";
    fs::create_directories(folder);
    auto file = source("fine.txt", "fine");
    struct Case {
        object attachment;
        std::string says;
    };
    const Case cases[] = {
        // Opened, it would block until a writer came.
        {{{"path", fifo.string()}}, "only files can be read here"},
        {{{"path", folder.string()}}, "only files can be read here"},
        {{{"path", (home.root() / "missing").string()}}, "no such file"},
        {{{"path", "sources/fine.txt"}}, "sources/fine.txt is not an absolute path."},
        {{{"url", "https://example.com/fine.txt"}}, "is not a file URL."},
        {{{"path", file.string()}, {"contentType", "plain"}}, "\u201Cplain\u201D is not a MIME type."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.says);
        if (auto error = refusal({{"attachments", array{c.attachment}}})) {
            EXPECT_EQ(error->parameter, "attachments");
            EXPECT_NE(std::string(error->what()).find(c.says), std::string::npos) << error->what();
        }
        EXPECT_TRUE(envelopes().empty());
        EXPECT_TRUE(stagedNames().empty());
    }
}

TEST_F(IntentDispatch, AttachmentsAreOpenedOneAtATimeAndBoundedInNumber) {
    auto path = source("many.txt", "one of many");
    auto openNow = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    array files;
    for (int i = 0; i < 200; ++i) files.push_back(object{{"path", path.string()}});
    auto before = openNow();
    std::size_t whileCopying = 0;
    {
        // Held at the first copy: every file has been checked, none is being held open.
        StagingGate gate;
        auto running = std::async(std::launch::async, [&] { return capture({{"attachments", files}}); });
        ASSERT_TRUE(gate.waitHeld());
        whileCopying = openNow();
        gate.release();
        EXPECT_EQ(running.get().dialog, "Caught \u201CMilk\u201D.");
    }
    EXPECT_LT(whileCopying, before + 20);
    EXPECT_EQ(written().files.size(), 200u);
    for (auto& envelope : envelopes()) lib::Kivo3NativeInbox::acknowledge(envelope.id);

    // One file more than a run takes: refused before anything is written.
    files.clear();
    for (std::size_t i = 0; i <= platform::intents::maxCaptureItems; ++i) files.push_back(object{{"path", path.string()}});
    auto error = refusal({{"attachments", files}});
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Give at most 100,000 files for Attachments.");
    EXPECT_TRUE(envelopes().empty());
    EXPECT_TRUE(stagedNames().empty());
}

TEST_F(IntentDispatch, ARunWhoseCallerHasGoneWritesNothing) {
    // Gone while the capture copies its files: what it staged goes with it.
    auto path = source("large.bin", "pretend this is large");
    std::stop_source abandoned;
    StagingGate gate;
    object values{{"title", "Milk"}, {"attachments", array{object{{"path", path.string()}}, object{{"path", path.string()}}}}};
    auto running = std::async(std::launch::async, [&] {
        return run(bridge::NativeIntents::shared().run("KivoIntent", values, abandoned.get_token()));
    });
    ASSERT_TRUE(gate.waitHeld());
    abandoned.request_stop();
    gate.release();
    EXPECT_THROW(running.get(), platform::CancellationError);
    EXPECT_TRUE(envelopes().empty());
    EXPECT_TRUE(stagedNames().empty());

    // A change is not queued once its caller has gone.
    lib::KivoSharedDefaults::writeRecentSnapshot({{"k1", "Plan", "task", "new", 0, {}, {}, {}, {}, {}}});
    EXPECT_THROW(run(bridge::NativeIntents::shared().run("DeleteKivoIntent", {{"target", "k1"}}, abandoned.get_token())),
                 platform::CancellationError);
    EXPECT_TRUE(envelopes().empty());
}

TEST_F(IntentDispatch, DatesAreReadAcrossTheWholeRangeInUtc) {
    const std::pair<std::string, std::string> cases[] = {
        {"2300-01-01T00:00:00Z", "2300-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T18:59:59-05:00", "9999-12-31T23:59:59Z"},
        {"0000-01-01T00:00:00-01:00", "0000-01-01T01:00:00Z"},
        // The fraction never rounds the seconds up, before 1970 either.
        {"2026-12-10T11:00:59.999+05:30", "2026-12-10T05:30:59Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
    };
    for (auto& [given, stored] : cases) {
        SCOPED_TRACE(given);
        capture({{"when", given}});
        EXPECT_EQ(written().scheduledDateIso, stored);
        for (auto& envelope : envelopes()) lib::Kivo3NativeInbox::acknowledge(envelope.id);
    }
    // Past either end of the years written with four digits once in UTC.
    for (const char* invalid : {"soon", "2026-02-30T00:00:00Z", "10000-01-01T00:00:00Z", "9999-12-31T23:59:59-05:00",
                                "0000-01-01T00:00:00+01:00"}) {
        SCOPED_TRACE(invalid);
        if (auto error = refusal({{"when", invalid}})) {
            EXPECT_STREQ(error->what(), "Give When as an RFC 3339 date and time.");
        }
    }
    EXPECT_TRUE(envelopes().empty());
}

}  // namespace
}  // namespace kivo::test
