/*
 * Tests how a pasteboard selection is turned into a pending kivo note and a set of staged file
 * copies. Each fixture test writes items to an in-memory pasteboard, calls prepare against a
 * staging folder under a temporary home, then checks the note's text fields, the copied files and
 * the preparation's staged list. Failure tests also check that anything staged before an error is
 * removed again, so the folder is left empty. Helpers build small images, TIFF bytes and
 * web-archive property lists for the image, rich-text and archive paths.
 */
#include "Lib/NativeReviewPreparation.h"
#include "Lib/StagedName.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/clipboard/PropertyList.h"
#include "platform/clipboard/RichText.h"
#include "platform/core/Json.h"
#include "platform/core/PlatformError.h"
#include "platform/types/Image.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::lib {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
using platform::PasteboardItem;
using platform::PlatformError;
namespace pasteboard_type = platform::pasteboard_type;

// A 1x1 GIF.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                       "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       43);

// A 1x1 grey TIFF, uncompressed.
std::string tinyTiff() {
    // Builds the header (8 bytes), then a 2-byte entry count, nine 12-byte entries and a 4-byte
    // zero terminator. The last entry offset is 8 + 2 + 9 * 12 + 4 = 122, exactly where the single
    // pixel byte appended at the end lands.
    std::string out("II*\0\x08\0\0\0", 8);
    // Writes the low byte first, so every number in the buffer is little-endian.
    auto put16 = [&](unsigned v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8); };
    auto put32 = [&](unsigned v) { put16(v & 0xFFFF), put16(v >> 16); };
    const std::vector<std::pair<unsigned, unsigned>> tags = {
        {256, 1}, {257, 1}, {258, 8}, {259, 1}, {262, 1}, {273, 8 + 2 + 9 * 12 + 4}, {277, 1}, {278, 1}, {279, 1}};
    put16(static_cast<unsigned>(tags.size()));
    // Each entry is tag (2) + type (2) + count (4) + value (4) = 12 bytes, matching the 9 * 12
    // used in the offset above.
    for (auto [tag, value] : tags) {
        put16(tag);
        put16(4);  // LONG
        put32(1);
        put32(value);
    }
    put32(0);
    out += '\x80';
    return out;
}

std::string pngOf(std::uint32_t width, std::uint32_t height) {
    // Four bytes per pixel, all set to 0x7F. The product is taken in size_t so a large width times
    // height cannot wrap in 32-bit arithmetic.
    platform::Bitmap bitmap{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x7F)};
    return *platform::encodePng(bitmap);
}

PasteboardItem item(std::vector<std::pair<std::string, std::string>> representations) {
    return PasteboardItem{std::move(representations)};
}
PasteboardItem textItem(std::string text) { return item({{pasteboard_type::string, std::move(text)}}); }
// A copied link: the URL and the same text.
PasteboardItem linkItem(std::string link) { return item({{pasteboard_type::url, link}, {pasteboard_type::string, link}}); }
PasteboardItem fileItem(const fs::path& path) {
    return item({{pasteboard_type::fileUrl, "file://" + path.string()}});
}

// Matches an uppercase version-4 UUID, a dash, then captures the rest. Tests use the captured part
// to read the name a staged file kept.
const std::regex kStagedName("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}-(.*)");

// The part of a staged name after its UUID, or "" when it is not one.
std::string afterUuid(const std::string& filename) {
    std::smatch match;
    return std::regex_match(filename, match, kStagedName) ? match[1].str() : "";
}

class ReviewPreparationTest : public ::testing::Test {
protected:
    // Returns an empty list when the staging folder was never created, so failure tests can assert
    // "nothing staged" whether or not prepare got as far as making the folder.
    std::vector<std::string> staging() const {
        std::vector<std::string> names;
        if (fs::exists(root))
            for (auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
        return names;
    }

    // Does not clear the pasteboard; looping tests call clearContents themselves before each case.
    Kivo3PendingKivo prepare(std::vector<PasteboardItem> items) {
        pasteboard->writeItems(std::move(items));
        return preparation.prepare(*pasteboard, root);
    }

    // The error `prepare` reports; fails the test when it succeeds.
    PlatformError prepareFailure(std::vector<PasteboardItem> items) {
        try {
            prepare(std::move(items));
        } catch (const PlatformError& error) {
            // A thrown error must leave the preparation with no staged paths, i.e. it rolled back
            // whatever it had copied.
            EXPECT_TRUE(preparation.staged.empty());
            return error;
        }
        ADD_FAILURE() << "prepare succeeded";
        // Placeholder returned only after the failure is recorded, so the caller's checks still
        // have an object to compare.
        return PlatformError("", 0, "");
    }

    test::TemporaryHome home;
    // Not created in SetUp: prepare is expected to make it, which lets a test block its creation
    // by putting a file at "group".
    fs::path root = home.root() / "group" / "SharedCaptures";
    fs::path sources = home.root() / "sources";
    std::shared_ptr<platform::Pasteboard> pasteboard = platform::makeModelPasteboard();
    NativeReviewPreparation preparation;

    void SetUp() override { fs::create_directories(sources); }
};

// ---- The note built from texts and links

struct NoteCase {
    const char* name;
    std::vector<PasteboardItem> items;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> url;
};

TEST_F(ReviewPreparationTest, BuildsTheNoteFromTextsAndLinks) {
    // 120 repetitions give 240 code points but 120 characters, so these cases show the 120 limit
    // counts user-perceived characters, not code points or bytes.
    std::string thumbs;  // a thumb with a skin-tone modifier: two code points, one character
    for (int i = 0; i < 120; ++i) thumbs += "\U0001F44D\U0001F3FD";
    // A text becomes the title only when it is a single line of at most 120 characters; otherwise
    // the title is empty and the text goes to description. With two links the first becomes url
    // and the second the title. Several texts and later links are joined by blank lines in order.
    const std::vector<NoteCase> cases = {
        {"short text", {textItem("Buy milk")}, "Buy milk", std::nullopt, std::nullopt},
        {"line break", {textItem("Buy\nmilk")}, "", "Buy\nmilk", std::nullopt},
        {"carriage return and line feed", {textItem("Buy\r\nmilk")}, "", "Buy\r\nmilk", std::nullopt},
        {"120 characters", {textItem(std::string(120, 'a'))}, std::string(120, 'a'), std::nullopt, std::nullopt},
        {"121 characters", {textItem(std::string(121, 'a'))}, "", std::string(121, 'a'), std::nullopt},
        {"120 emoji with modifiers", {textItem(thumbs)}, thumbs, std::nullopt, std::nullopt},
        {"121 emoji with modifiers", {textItem(thumbs + "\U0001F44D\U0001F3FD")}, "",
         thumbs + "\U0001F44D\U0001F3FD", std::nullopt},
        {"link as URL and the same text", {linkItem("https://kivo.test/a")}, "", std::nullopt,
         "https://kivo.test/a"},
        {"two links", {linkItem("https://kivo.test/a"), linkItem("https://kivo.test/b")}, "https://kivo.test/b",
         std::nullopt, "https://kivo.test/a"},
        {"text and link trimmed",
         {textItem(" \t Buy milk \n"), item({{pasteboard_type::url, "\n https://kivo.test/a \u3000"}})}, "Buy milk",
         std::nullopt, "https://kivo.test/a"},
        {"text equal to the trimmed link dropped",
         {item({{pasteboard_type::url, " https://kivo.test/a "}}), textItem("https://kivo.test/a\n")}, "",
         std::nullopt, "https://kivo.test/a"},
        {"Unicode spaces trimmed", {textItem("\u00A0\u2003Buy milk\u2029\u0085")}, "Buy milk", std::nullopt,
         std::nullopt},
        {"texts and later links joined",
         {textItem("one"), linkItem("https://kivo.test/a"), textItem("two"), linkItem("https://kivo.test/b")}, "",
         "one\n\ntwo\n\nhttps://kivo.test/b", "https://kivo.test/a"},
        {"plain-text type when no UTF-8 text", {item({{"public.plain-text", "plain"}})}, "plain", std::nullopt,
         std::nullopt},
        {"UTF-8 text before plain text", {item({{"public.plain-text", "plain"}, {pasteboard_type::string, "utf8"}})},
         "utf8", std::nullopt, std::nullopt},
        {"broken UTF-8 repaired", {textItem("caf\xC3")}, "caf\uFFFD", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard->clearContents();
        // A fresh preparation per case shadows the fixture member, so staged paths never carry
        // over between cases.
        NativeReviewPreparation preparation;
        pasteboard->writeItems(c.items);
        auto kivo = preparation.prepare(*pasteboard, root);
        EXPECT_EQ(kivo.title, c.title);
        EXPECT_EQ(kivo.description, c.description);
        EXPECT_EQ(kivo.url, c.url);
        EXPECT_TRUE(kivo.files.empty());
    }
}

TEST_F(ReviewPreparationTest, NoteCarriesOnlyItsOwnFields) {
    auto before = std::chrono::system_clock::now();
    auto kivo = prepare({textItem("line\nbreak"), linkItem("https://kivo.test/")});
    auto json = kivo.toJSON();
    ASSERT_TRUE(json);
    std::set<std::string> keys;
    for (auto& member : *json) keys.insert(member.key());
    // The JSON must hold exactly these seven keys; any extra or missing field fails the set
    // comparison.
    EXPECT_EQ(keys, (std::set<std::string>{"id", "entityType", "title", "description", "url", "files", "createdAt"}));
    // The id is "kivo-" followed by a lowercase version-4 UUID.
    EXPECT_TRUE(std::regex_match(*kivo.id, std::regex("kivo-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(kivo.entityType, "note");
    auto seconds = std::chrono::duration<double>(before.time_since_epoch()).count();
    // createdAt is seconds since the epoch; the window allows one second of clock rounding before
    // the call and up to a minute after.
    EXPECT_GE(kivo.createdAt, seconds - 1);
    EXPECT_LE(kivo.createdAt, seconds + 60);
}

TEST_F(ReviewPreparationTest, NothingToCaptureFails) {
    // An empty pasteboard, texts that trim to nothing, a blank URL, and a web archive that does
    // not parse all count as nothing to capture.
    const std::vector<std::vector<PasteboardItem>> cases = {
        {},
        {textItem(""), textItem(" \n\t\u3000")},
        {item({{pasteboard_type::url, "  "}})},
        {item({{pasteboard_type::webArchive, "not a property list"}})},
    };
    for (auto& items : cases) {
        pasteboard->clearContents();
        auto error = prepareFailure(items);
        EXPECT_EQ(error.domain, "KivoNativeCapture");
        EXPECT_EQ(error.code, 1);
        EXPECT_STREQ(error.what(), "There was nothing to kivo in that selection.");
        // A failed prepare must leave no files behind.
        EXPECT_TRUE(staging().empty());
    }
}

// ---- Files

TEST_F(ReviewPreparationTest, StagesFilesBesideTheText) {
    writeFile(sources / "report.pdf", "%PDF-1.4");
    writeFile(sources / "data.kivounknown", "bytes");
    // The uppercase extension still maps to text/plain, so extension matching ignores case.
    writeFile(sources / "my file.TXT", "hello");
    // A file item contributes only its file, even with a text beside it.
    auto kivo = prepare({fileItem(sources / "report.pdf"), textItem("Look at these"),
                         item({{pasteboard_type::fileUrl, "file://" + (sources / "data.kivounknown").string()},
                               {pasteboard_type::string, "ignored"}}),
                         item({{pasteboard_type::fileUrl, "file://localhost" + sources.string() + "/my%20file.TXT"}})});
    // The text beside the file item in the data.kivounknown entry is ignored; only the separate
    // text item supplies the title.
    EXPECT_EQ(kivo.title, "Look at these");
    ASSERT_EQ(kivo.files.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"report.pdf", "application/pdf"},
        {"data.kivounknown", "application/octet-stream"},
        {"my file.TXT", "text/plain"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto& file = kivo.files[i];
        EXPECT_EQ(afterUuid(file.filename), expected[i].first);
        EXPECT_EQ(file.originalName, expected[i].first);
        EXPECT_EQ(file.mimeType, expected[i].second);
        EXPECT_EQ(readFile(root / file.filename), readFile(sources / expected[i].first));
        // staged holds the full destination paths in the same order as kivo.files.
        EXPECT_EQ(preparation.staged.at(i), root / file.filename);
    }
}

TEST_F(ReviewPreparationTest, StageFileUsesTheSuggestedNameAndGivenType) {
    writeFile(sources / "noextension", "x");
    // stageFile copies into an existing folder, so the directory is prepared first.
    NativeReviewPreparation::prepareDirectory(root);
    // The stored name part comes from the source's own basename, originalName from the suggestion,
    // and the MIME type from the given type identifier rather than from either name.
    auto file = NativeReviewPreparation::stageFile(sources / "noextension", root, "Shown name.md", "public.json");
    EXPECT_EQ(afterUuid(file.filename), "noextension");
    EXPECT_EQ(file.originalName, "Shown name.md");
    EXPECT_EQ(file.mimeType, "application/json");
}

TEST_F(ReviewPreparationTest, CopiesLargeFilesAndFilesWithoutASize) {
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // A position-dependent pattern (i * 31 % 251) makes any dropped, repeated or misordered chunk
    // change the copy, which a constant fill would hide.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
    writeFile(sources / "large.bin", large);
    NativeReviewPreparation::prepareDirectory(root);
    auto file = NativeReviewPreparation::stageFile(sources / "large.bin", root, std::nullopt, "public.data");
    EXPECT_EQ(readFile(root / file.filename), large);

    // Reports a size of zero, yet has contents.
    auto status = NativeReviewPreparation::stageFile("/proc/self/status", root, std::nullopt, "public.data");
    EXPECT_NE(readFile(root / status.filename).find("Name:"), std::string::npos);
}

TEST_F(ReviewPreparationTest, ALinkStagesTheFileItNames) {
    writeFile(sources / "target.txt", "through the link");
    // The link's own name, not the target's, decides both the stored name and the MIME type (.md
    // gives text/markdown).
    fs::create_symlink(sources / "target.txt", sources / "link.md");
    auto kivo = prepare({fileItem(sources / "link.md")});
    ASSERT_EQ(kivo.files.size(), 1u);
    auto staged = root / kivo.files[0].filename;
    EXPECT_EQ(afterUuid(kivo.files[0].filename), "link.md");
    EXPECT_EQ(kivo.files[0].mimeType, "text/markdown");
    // The link is followed: the staged entry is a regular file holding the target's bytes, not a
    // copy of the link.
    EXPECT_FALSE(fs::is_symlink(staged));
    EXPECT_EQ(readFile(staged), "through the link");
}

TEST_F(ReviewPreparationTest, RefusesWhatIsNoRegularFile) {
    fs::create_directories(sources / "folder");
    ASSERT_EQ(::mkfifo((sources / "fifo").c_str(), 0600), 0);
    fs::create_symlink(sources / "folder", sources / "folder-link");
    fs::create_symlink(sources / "missing", sources / "dangling");
    struct Case {
        fs::path source;
        long code;
    };
    // Directories, FIFOs, devices and links to folders are refused as unsupported; missing paths
    // and links to missing paths report no such file.
    const std::vector<Case> cases = {
        {sources / "folder", platform::file_error::readUnsupportedScheme},
        // Would block a plain open until a writer came.
        {sources / "fifo", platform::file_error::readUnsupportedScheme},
        {"/dev/zero", platform::file_error::readUnsupportedScheme},
        {sources / "folder-link", platform::file_error::readUnsupportedScheme},
        {sources / "dangling", platform::file_error::readNoSuchFile},
        {sources / "missing", platform::file_error::readNoSuchFile},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        pasteboard->clearContents();
        // The text item ensures the failure comes from the file, not from an empty selection.
        auto error = prepareFailure({fileItem(c.source), textItem("text")});
        EXPECT_EQ(error.domain, platform::file_error::domain);
        EXPECT_EQ(error.code, c.code);
        EXPECT_TRUE(staging().empty());
    }
}

TEST_F(ReviewPreparationTest, FailureOnTheThirdFileRemovesTheFirstTwo) {
    writeFile(sources / "one.txt", "1");
    fs::create_directories(sources / "three");
    // The first file and the PNG are staged before the folder in third place fails, so the
    // rollback has two copies to remove.
    auto error = prepareFailure({fileItem(sources / "one.txt"), item({{pasteboard_type::png, pngOf(2, 2)}}),
                                 fileItem(sources / "three")});
    EXPECT_EQ(error.code, platform::file_error::readUnsupportedScheme);
    EXPECT_TRUE(staging().empty());
    // Rollback removes only staged copies, never the sources.
    EXPECT_TRUE(fs::exists(sources / "one.txt"));
}

TEST_F(ReviewPreparationTest, AStagingFolderThatCannotBeMadeFails) {
    // A plain file where the parent folder should be makes directory creation fail with ENOTDIR.
    writeFile(home.root() / "group", "a file where the folder would be");
    auto error = prepareFailure({textItem("text")});
    EXPECT_EQ(error.domain, "KivoNativeCapture");
    // Code 2 marks a staging-folder failure, distinct from code 1 for an empty selection; the
    // system error is kept as the underlying cause.
    EXPECT_EQ(error.code, 2);
    EXPECT_STREQ(error.what(),
                 "Kivo cannot prepare its shared files folder. Update or reinstall Kivo, then try sharing again.");
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->code, ENOTDIR);
}

// ---- Names

TEST_F(ReviewPreparationTest, StagedNamesStayWithinTheNameLimit) {
    // 200 two-byte characters give 400 bytes, well past either name limit.
    const std::string accents = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\u00E9";  // two bytes each
        return s;
    }();
    struct Case {
        std::string name;
        std::size_t limit;
        std::string ending;
    };
    // Names are cut to the limit in bytes while keeping valid UTF-8 and the extension when it
    // fits. An over-long extension (300 'e') is dropped, invalid bytes become U+FFFD, and the UUID
    // prefix survives in every case.
    const std::vector<Case> cases = {
        {"short.txt", stagedNameLimit, "short.txt"},
        {accents + ".txt", stagedNameLimit, ".txt"},
        {accents + ".png", atomicStagedNameLimit, ".png"},
        {"x." + std::string(300, 'e'), stagedNameLimit, ""},
        {std::string(300, 'a'), stagedNameLimit, ""},
        {"bad\xFF\xFE.txt", stagedNameLimit, "bad\uFFFD\uFFFD.txt"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        auto name = stagedFileName(c.name, c.limit);
        EXPECT_LE(name.size(), c.limit);
        EXPECT_TRUE(platform::json::isValidUtf8(name));
        EXPECT_TRUE(name.ends_with(c.ending));
        EXPECT_FALSE(afterUuid(name).empty());
    }

    // A real copy under such a name.
    auto longName = accents.substr(0, 240) + ".txt";
    writeFile(sources / longName, "long");
    NativeReviewPreparation::prepareDirectory(root);
    auto file = NativeReviewPreparation::stageFile(sources / longName, root, std::nullopt, "public.data");
    EXPECT_EQ(readFile(root / file.filename), "long");
    // originalName keeps the full untruncated name even when the stored filename is shortened.
    EXPECT_EQ(file.originalName, longName);
    EXPECT_EQ(file.mimeType, "text/plain");
}

TEST(StagedImageName, BaseNames) {
    // Only the last extension and any folder part are removed. An empty result or a bare "/"
    // becomes "image", a name starting with a dot is kept whole, and a trailing slash is ignored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"photo.jpeg", "photo"}, {"my.photo.jpeg", "my.photo"}, {"folder/x.gif", "x"},
        {"", "image"},           {".gif", ".gif"},              {"/", "image"},
        {"logo", "logo"},        {"dir/", "dir"},
    };
    for (auto& [name, base] : cases) EXPECT_EQ(imageBaseName(name), base) << name;
}

// ---- Images

TEST_F(ReviewPreparationTest, StagesImageItemsAsPNG) {
    // An image item contributes only its image, even with a link and a text beside it.
    auto kivo = prepare({item({{pasteboard_type::string, "ignored"}, {pasteboard_type::png, pngOf(3, 2)},
                               {pasteboard_type::url, "https://kivo.test/ignored"}}),
                         item({{pasteboard_type::gif, kGif}}), item({{pasteboard_type::tiff, tinyTiff()}})});
    // The string and URL in the PNG item are ignored, so there is no title or url.
    EXPECT_EQ(kivo.title, "");
    EXPECT_FALSE(kivo.url);
    // GIF and TIFF inputs are re-encoded: every file is a PNG named image.png, keeping the
    // source's pixel size.
    ASSERT_EQ(kivo.files.size(), 3u);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{3, 2}, {1, 1}, {1, 1}};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto& file = kivo.files[i];
        EXPECT_EQ(afterUuid(file.filename), "image.png");
        EXPECT_EQ(file.originalName, "image.png");
        EXPECT_EQ(file.mimeType, "image/png");
        auto bitmap = platform::decodeImage(readFile(root / file.filename));
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->width, sizes[i].first);
        EXPECT_EQ(bitmap->height, sizes[i].second);
    }
    EXPECT_EQ(preparation.staged.size(), 3u);
}

TEST_F(ReviewPreparationTest, UnreadableImageDataFailsAsCorrupt) {
    // Invalid PNG bytes, empty JPEG data, and a TIFF with only its header cannot be decoded.
    const std::vector<PasteboardItem> cases = {
        item({{pasteboard_type::png, "not a png"}}),
        item({{pasteboard_type::jpeg, ""}}),
        item({{pasteboard_type::tiff, std::string("II*\0\x08\0\0\0", 8)}}),
    };
    for (auto& bad : cases) {
        pasteboard->clearContents();
        // A valid PNG is staged first, so the corrupt second item must also undo that copy.
        auto error = prepareFailure({item({{pasteboard_type::png, pngOf(1, 1)}}), bad});
        EXPECT_EQ(error.domain, platform::file_error::domain);
        EXPECT_EQ(error.code, platform::file_error::readCorruptFile);
        EXPECT_TRUE(staging().empty());
    }
}

// ---- Rich text

TEST_F(ReviewPreparationTest, StagesThePicturesOfRichText) {
    std::string rtf =
        "{\\rtf1\\ansi Before {{\\NeXTGraphic photo.jpeg \\width40 \\height40}\xAC} middle "
        "{{\\NeXTGraphic notes.txt \\width40 \\height40}\xAC} and "
        "{{\\NeXTGraphic drawing.gif \\width40 \\height40}\xAC} after.\\par}";
    auto rtfd = platform::writeFlatRtfd(
        rtf, {{"photo.jpeg", pngOf(2, 3)}, {"notes.txt", "just text"}, {"drawing.gif", kGif}});
    // Rich text wins over a web archive on the same item, and a plain text over both.
    auto kivo = prepare({item({{pasteboard_type::rtfd, rtfd}, {pasteboard_type::webArchive, "ignored"}})});
    // Each attachment is removed from the text, leaving the surrounding spaces, hence the doubled
    // spaces in the title.
    EXPECT_EQ(kivo.title, "Before  middle  and  after.");
    // Only the two image attachments are staged, both converted to PNG (photo.jpeg becomes
    // photo.png); the text attachment is skipped.
    ASSERT_EQ(kivo.files.size(), 2u);
    EXPECT_EQ(afterUuid(kivo.files[0].filename), "photo.png");
    EXPECT_EQ(kivo.files[0].originalName, "photo.png");
    EXPECT_EQ(afterUuid(kivo.files[1].filename), "drawing.png");
    EXPECT_EQ(kivo.files[1].mimeType, "image/png");
    EXPECT_EQ(staging().size(), 2u);

    pasteboard->clearContents();
    // A separate preparation keeps the first run's staged list apart; the folder now holds four
    // files, so staging() is not rechecked here.
    NativeReviewPreparation second;
    pasteboard->writeItems({item({{pasteboard_type::rtfd, rtfd}, {pasteboard_type::string, "plain wins"}})});
    auto withText = second.prepare(*pasteboard, root);
    EXPECT_EQ(withText.title, "plain wins");
    // The plain string replaces only the note's text; the rich text's pictures are still staged.
    EXPECT_EQ(withText.files.size(), 2u);
}

// ---- Web archives

platform::plist::Value resource(std::string url, std::string mime, std::string data) {
    platform::plist::Dictionary d;
    // An empty url leaves the WebResourceURL key out entirely, producing a resource with no URL.
    if (!url.empty()) d.entries.emplace_back("WebResourceURL", std::move(url));
    d.entries.emplace_back("WebResourceMIMEType", std::move(mime));
    d.entries.emplace_back("WebResourceData", platform::plist::Data{std::move(data)});
    return d;
}

TEST_F(ReviewPreparationTest, StagesTheImagesOfAWebArchive) {
    platform::plist::Dictionary archive;
    archive.entries.emplace_back("WebMainResource", resource("https://kivo.test/", "text/html", "<p>page</p>"));
    archive.entries.emplace_back(
        "WebSubresources",
        platform::plist::Array{
            resource("https://kivo.test/img/logo.gif?v=2", "image/gif", kGif),
            resource("https://kivo.test/style.css", "text/css", "p { }"),
            resource("https://kivo.test/broken.png", "image/png", "not an image"),
            resource("", "image/png", pngOf(2, 2)),
            resource("https://kivo.test/a%20b.png", "image/png", pngOf(1, 1)),
        });
    // The same archive is tried in binary and in XML property-list form; both must give identical
    // results.
    for (auto& bytes : {platform::plist::writeBinary(archive), platform::plist::writeXml(archive)}) {
        pasteboard->clearContents();
        NativeReviewPreparation preparation;
        pasteboard->writeItems({item({{pasteboard_type::webArchive, bytes}})});
        auto kivo = preparation.prepare(*pasteboard, root);
        EXPECT_EQ(kivo.title, "");
        EXPECT_FALSE(kivo.description);
        // The CSS resource and the undecodable PNG are skipped rather than failing the capture,
        // unlike image items. That leaves the GIF, the URL-less PNG and the %20 PNG.
        ASSERT_EQ(kivo.files.size(), 3u);
        // Names come from the URL's last path segment with the query dropped and percent escapes
        // decoded, converted to .png. A resource without a URL falls back to image.png.
        const std::vector<std::string> names = {"logo.png", "image.png", "a b.png"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(afterUuid(kivo.files[i].filename), names[i]);
            EXPECT_EQ(kivo.files[i].originalName, names[i]);
            EXPECT_TRUE(platform::decodeImage(readFile(root / kivo.files[i].filename)));
        }
        EXPECT_EQ(preparation.staged.size(), 3u);
        // discard empties the folder so the second format starts from an empty staging folder.
        preparation.discard();
        EXPECT_TRUE(staging().empty());
    }
}

TEST_F(ReviewPreparationTest, WebArchivesThatAreNotDictionariesOfResourcesGiveNothing) {
    using platform::plist::Array;
    using platform::plist::Dictionary;
    // A top-level array, a WebSubresources that is not an array, and an array containing a
    // non-dictionary each yield no images.
    const std::vector<platform::plist::Value> cases = {
        Array{resource("https://kivo.test/logo.gif", "image/gif", kGif)},
        Dictionary{{{"WebSubresources", "not a list"}}},
        // One entry that is no dictionary spoils the list.
        Dictionary{{{"WebSubresources", Array{resource("https://kivo.test/logo.gif", "image/gif", kGif), "text"}}}},
    };
    for (auto& archive : cases) {
        pasteboard->clearContents();
        auto kivo = prepare({item({{pasteboard_type::webArchive, platform::plist::writeBinary(archive)},
                                   {pasteboard_type::string, "the page"}})});
        // These archives are treated as giving nothing, so the plain string beside them becomes
        // the title.
        EXPECT_EQ(kivo.title, "the page");
        EXPECT_TRUE(kivo.files.empty());
        EXPECT_TRUE(staging().empty());
    }
}

// ---- Discard

TEST_F(ReviewPreparationTest, DiscardRemovesWhatWasStagedAndForgetsIt) {
    writeFile(sources / "one.txt", "1");
    prepare({fileItem(sources / "one.txt"), item({{pasteboard_type::png, pngOf(1, 1)}})});
    ASSERT_EQ(staging().size(), 2u);
    // One staged copy is deleted beforehand so discard must tolerate a path that no longer exists.
    fs::remove(preparation.staged.front());  // already gone: ignored
    preparation.discard();
    // discard also forgets the paths, so a later discard has nothing to remove.
    EXPECT_TRUE(preparation.staged.empty());
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(fs::exists(sources / "one.txt"));
}

}  // namespace
}  // namespace kivo::lib
