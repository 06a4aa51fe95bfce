// What another program shares becomes one pending kivo: each attachment loaded from its provider,
// one at a time, images re-encoded, files copied, links and texts read; any failure removes every
// file the share staged, and answers that come too late remove their own.

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/NativeReviewPreparation.h"
#include "Lib/ShareProviderRequest.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/intents/ItemProvider.h"
#include "platform/types/Image.h"
#include "tests/support/FileSizeCap.h"
#include "tests/support/Files.h"
#include "tests/support/RunningTask.h"
#include "tests/support/ScriptedItemProvider.h"
#include "tests/support/StagingGate.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sys/stat.h>

namespace kivo::lib {
namespace {

namespace fs = std::filesystem;
namespace file_error = platform::file_error;
using namespace std::chrono_literals;
using platform::ExtensionItem;
using platform::PlatformError;
using platform::ProvidedValue;
using test::readFile;
using test::ScriptedItemProvider;
using test::writeFile;
using Provider = std::shared_ptr<ScriptedItemProvider>;

// Matches a whole staged name: an uppercase UUID whose third group begins with 4 and whose fourth
// begins with 8, 9, A or B, then a hyphen; the capture group keeps everything after that hyphen.
const std::regex kStagedName("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}-(.*)");

// The part of a staged name after its UUID and hyphen, or "" when it is not one.
std::string afterUuid(const std::string& filename) {
    // regex_match must cover the whole name, so "<uuid>-notes.txt" gives "notes.txt", while a
    // lowercase UUID or a name with no prefix gives "".
    std::smatch match;
    return std::regex_match(filename, match, kStagedName) ? match[1].str() : "";
}

// Every byte starts at 255, so alpha stays opaque; red grows with x and green with y, so each
// pixel differs and a swapped or shifted re-encode shows up in an exact rgba comparison. For
// example, picture(2, 2) at (1, 1) is (60, 80, 128, 255).
platform::Bitmap picture(std::uint32_t width, std::uint32_t height) {
    platform::Bitmap bitmap{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 255)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The index is computed in size_t so that y * width cannot overflow 32 bits; each
            // pixel is four bytes, so (1, 1) in a 2-wide bitmap starts at (1 * 2 + 1) * 4 = 12.
            auto* pixel = &bitmap.rgba[(std::size_t{y} * width + x) * 4];
            // The value is truncated to 8 bits; the pictures these tests build (at most 4 wide and
            // 3 high) stay below 256 and never wrap.
            pixel[0] = std::uint8_t(x * 60);
            pixel[1] = std::uint8_t(y * 80);
            pixel[2] = 128;
        }
    }
    return bitmap;
}

// JPEG has no alpha channel, so only the first three bytes of each pixel are kept; 90 is the
// quality. The result is lossy, which is why the tests compare staged images against the decoded
// JPEG and not against the source bitmap.
std::string jpegOf(const platform::Bitmap& bitmap) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < bitmap.rgba.size(); i += 4)
        rgb.insert(rgb.end(), bitmap.rgba.begin() + i, bitmap.rgba.begin() + i + 3);
    std::string out;
    // The lambda captures nothing, so it converts to the plain callback stb expects; the string to
    // append to arrives as `context`, which is &out.
    stbi_write_jpg_to_func([](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
    }, &out, int(bitmap.width), int(bitmap.height), 3, rgb.data(), 90);
    return out;
}

// Four bytes, most significant first; be32(13), for example, gives the bytes 0, 0, 0, 13.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG header that claims 20000 x 20000 pixels, followed by almost nothing.
std::string decompressionBomb() {
    // Each PNG chunk is written as a big-endian length, a four-letter type, its data, then a
    // four-byte checksum that is left zero here. Per the test's own comment, the decoder refuses
    // it from the header alone, so the few body bytes are never inflated.
    std::string ihdr = be32(20000) + be32(20000) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + ihdr + be32(0) + be32(4) + "IDAT" +
           std::string("\x78\x9c\x03\x00", 4) + be32(0) + be32(0) + "IEND" + be32(0);
}

// A provider that only registers `types`: it has no value, file or image until a caller sets one,
// and a load of it yields nothing.
Provider provider(std::vector<std::string> types) {
    auto made = std::make_shared<ScriptedItemProvider>();
    made->types = std::move(types);
    return made;
}
// The value a loadItem call hands back; `kind` tells the preparation whether it is a URL, text,
// bytes or something else.
Provider valueProvider(std::vector<std::string> types, ProvidedValue::Kind kind, std::string content) {
    auto made = provider(std::move(types));
    made->value = {kind, std::move(content)};
    return made;
}
// Registered as UTF-8 plain text, which the dispatch table treats as plain text (row 5).
Provider textProvider(std::string text) {
    return valueProvider({"public.utf8-plain-text"}, ProvidedValue::Kind::text, std::move(text));
}
// Registered only as public.url, so the preparation reads it as a link and not as text.
Provider linkProvider(std::string link) {
    return valueProvider({"public.url"}, ProvidedValue::Kind::url, std::move(link));
}
// A 2 x 2 image object under public.png; it is the first attachment in several failure cases, so
// that something is already staged when the later attachment fails.
Provider imageProvider() {
    auto made = provider({"public.png"});
    made->imageObject = true;
    made->image = picture(2, 2);
    return made;
}
// The provider answers file-representation loads with `file`; the path is handed over as given and
// is not copied here.
Provider fileProvider(std::vector<std::string> types, fs::path file) {
    auto made = provider(std::move(types));
    made->file = std::move(file);
    return made;
}
Provider fileUrlProvider(const fs::path& file) {
    return valueProvider({"public.file-url"}, ProvidedValue::Kind::url, "file://" + file.string());
}

// The attachments are stored in the order given, which is the order the preparation loads them;
// `text` becomes the item's own content text.
ExtensionItem item(std::vector<Provider> attachments, std::optional<std::string> text = std::nullopt) {
    ExtensionItem made;
    made.attachments.assign(attachments.begin(), attachments.end());
    made.attributedContentText = std::move(text);
    return made;
}

// The platform error in `failure`; an empty one, and a test failure, when it holds another.
PlatformError platformError(std::exception_ptr failure) {
    // A null `failure` skips the rethrow, records "no failure" and falls through to the empty
    // error, so a caller's later domain and code checks fail visibly instead of crashing.
    try {
        if (failure) std::rethrow_exception(failure);
        ADD_FAILURE() << "no failure";
    } catch (const PlatformError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not a platform error: " << other.what();
    }
    return PlatformError("", 0, "");
}

// Each test gets a fresh temporary home; `sources` holds the shared originals and `root` is the
// staging folder the preparation writes into.
class SharePreparationTest : public ::testing::Test {
protected:
    // Only `sources` is made here; `root` is left for the preparation (or prepareDirectory) to
    // create, which the staging-folder test depends on.
    void SetUp() override { fs::create_directories(sources); }

    // Names in the staging folder, or none when the folder was never made.
    std::vector<std::string> staging() const {
        std::vector<std::string> names;
        if (fs::exists(root))
            for (auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
        return names;
    }

    // The same `preparation` object is used for every call in a test, so its `staged` list carries
    // over; tests that prepare more than once call discard between cases.
    test::RunningTask<Kivo3PendingKivo> start(std::vector<ExtensionItem> items) {
        return test::RunningTask<Kivo3PendingKivo>::start(preparation.prepare(std::move(items), root));
    }

    Kivo3PendingKivo prepare(std::vector<ExtensionItem> items) {
        Kivo3PendingKivo kivo;
        // The callback runs only on success; on failure `kivo` stays default, so a following size
        // assertion fails as well as the recorded failure.
        auto failure = start(std::move(items)).failure([&](Kivo3PendingKivo& value) { kivo = value; });
        if (failure) ADD_FAILURE() << "prepare failed: " << platformError(failure).what();
        return kivo;
    }

    // The failure of a preparation, after which nothing of it is left.
    std::exception_ptr failure(std::vector<ExtensionItem> items) {
        // Besides the failure, this checks the rule that a failed preparation removes every file
        // it staged, both from its own list and from the folder.
        auto failure = start(std::move(items)).failure();
        EXPECT_TRUE(failure) << "prepare succeeded";
        EXPECT_TRUE(preparation.staged.empty());
        EXPECT_TRUE(staging().empty());
        return failure;
    }

    void expectFileError(std::vector<ExtensionItem> items, long code) {
        auto error = platformError(failure(std::move(items)));
        EXPECT_EQ(error.domain, file_error::domain);
        EXPECT_EQ(error.code, code) << error.what();
    }

    test::TemporaryHome home;
    fs::path root = home.root() / "group" / "SharedCaptures";
    fs::path sources = home.root() / "sources";
    NativeReviewPreparation preparation;
};

// ---- The dispatch table

struct Row {
    const char* name;
    std::function<Provider(const fs::path& sources)> make;
    std::string load;
    bool loadedFromMainActor;
    std::function<void(const Kivo3PendingKivo&, const fs::path& root)> check;
};

TEST_F(SharePreparationTest, EachAttachmentBecomesWhatTheFirstMatchingRowSays) {
    const auto shot = picture(4, 3);
    const auto jpeg = jpegOf(shot);
    // The decoded JPEG, not `shot`, is the expected picture, because JPEG encoding changed the
    // pixels.
    const auto decodedJpeg = *platform::decodeImage(jpeg);
    writeFile(sources / "photo.jpg", jpeg);
    writeFile(sources / "doc.pdf", "%PDF-1.4 text");
    writeFile(sources / "blob", "bytes");
    const auto fileUrl = "file://" + (sources / "photo.jpg").string();

    // The staged PNG holds the same picture as the given bitmap.
    auto isPngOf = [](const platform::Bitmap& expected) {
        return [expected](const Kivo3PendingKivo& kivo, const fs::path& root) {
            ASSERT_EQ(kivo.files.size(), 1u);
            EXPECT_EQ(kivo.files[0].mimeType, "image/png");
            auto png = readFile(root / kivo.files[0].filename);
            EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            auto decoded = platform::decodeImage(png);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->width, expected.width);
            EXPECT_EQ(decoded->height, expected.height);
            EXPECT_EQ(decoded->rgba, expected.rgba);
        };
    };
    // The staged name keeps the source's filename after its UUID, while originalName may come from
    // the provider's suggested name instead, as "Report.pdf" for doc.pdf shows.
    auto isCopyOf = [](fs::path source, std::string originalName, std::string mime) {
        return [=](const Kivo3PendingKivo& kivo, const fs::path& root) {
            ASSERT_EQ(kivo.files.size(), 1u);
            EXPECT_EQ(readFile(root / kivo.files[0].filename), readFile(source));
            EXPECT_EQ(afterUuid(kivo.files[0].filename), source.filename().string());
            EXPECT_EQ(kivo.files[0].originalName, originalName);
            EXPECT_EQ(kivo.files[0].mimeType, mime);
        };
    };

    const std::vector<Row> rows = {
        {"1: an image object is re-encoded as PNG, even from a file URL",
         [&](const fs::path&) {
             // The provider also registers a file URL, yet because it offers an image object that
             // object wins, and the suggested name "photo.jpeg" gives "photo.png".
             auto p = valueProvider({"public.jpeg", "public.file-url"}, ProvidedValue::Kind::url, fileUrl);
             p->imageObject = true;
             p->image = decodedJpeg;
             p->name = "photo.jpeg";
             return p;
         },
         "loadImageObject", false,
         [&](const Kivo3PendingKivo& kivo, const fs::path& root) {
             isPngOf(decodedJpeg)(kivo, root);
             EXPECT_EQ(kivo.files[0].originalName, "photo.png");
         }},
        {"2: an image that is no image object but a file URL is copied as it is",
         [&](const fs::path&) {
             // The same types with no image object: the file behind the URL is copied byte for
             // byte and keeps its JPEG MIME type.
             return valueProvider({"public.jpeg", "public.file-url"}, ProvidedValue::Kind::url, fileUrl);
         },
         "loadItem public.file-url", false, isCopyOf(sources / "photo.jpg", "photo.jpg", "image/jpeg")},
        {"2: a file URL delivered as the URL's bytes",
         [&](const fs::path&) { return valueProvider({"public.file-url"}, ProvidedValue::Kind::data, fileUrl); },
         "loadItem public.file-url", false, isCopyOf(sources / "photo.jpg", "photo.jpg", "image/jpeg")},
        {"3: an image read from its file is re-encoded as PNG",
         [&](const fs::path& sources) {
             // The provider's own temporary file, gone once its completion returns.
             auto temporary = sources / "provided.jpg";
             // The provider deletes this file once its answer returns, so the preparation must
             // read it within the completion. With no suggested name the staged image falls back
             // to "image.png".
             writeFile(temporary, jpeg);
             auto p = fileProvider({"public.jpeg"}, temporary);
             p->removeFileAfterAnswer = true;
             return p;
         },
         "loadFileRepresentation public.image", false,
         [&](const Kivo3PendingKivo& kivo, const fs::path& root) {
             isPngOf(decodedJpeg)(kivo, root);
             EXPECT_EQ(kivo.files[0].originalName, "image.png");
         }},
        {"4: a link, though it is plain text too",
         [](const fs::path&) {
             // Registered as both link and plain text; the link row comes first, so the URL is
             // kept and no file is staged. Both text and link loads run on the main actor.
             return valueProvider({"public.url", "public.plain-text"}, ProvidedValue::Kind::url,
                                  "https://example.com/a?b=c");
         },
         "loadItem public.url", true,
         [](const Kivo3PendingKivo& kivo, const fs::path&) {
             EXPECT_EQ(kivo.url, "https://example.com/a?b=c");
             EXPECT_TRUE(kivo.files.empty());
         }},
        {"5: plain text", [](const fs::path&) { return textProvider("Call the printer people"); },
         "loadItem public.plain-text", true,
         [](const Kivo3PendingKivo& kivo, const fs::path&) {
             EXPECT_EQ(kivo.title, "Call the printer people");
             EXPECT_FALSE(kivo.url);
         }},
        {"6: the first registered type is staged as a file",
         [&](const fs::path&) {
             // Only the first registered type, com.adobe.pdf, is loaded, not public.data; its MIME
             // type comes from that type and the original name from the provider's suggested name.
             auto p = fileProvider({"com.adobe.pdf", "public.data"}, sources / "doc.pdf");
             p->name = "Report.pdf";
             return p;
         },
         "loadFileRepresentation com.adobe.pdf", false,
         isCopyOf(sources / "doc.pdf", "Report.pdf", "application/pdf")},
        {"6: a type with no MIME type, a file with no extension",
         [&](const fs::path&) { return fileProvider({"com.example.thing"}, sources / "blob"); },
         "loadFileRepresentation com.example.thing", false,
         isCopyOf(sources / "blob", "blob", "application/octet-stream")},
    };
    // Each row is prepared on its own, so exactly one load call per attachment is expected.
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto attachment = row.make(sources);
        auto kivo = prepare({item({attachment})});
        auto calls = attachment->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].load, row.load);
        EXPECT_EQ(calls[0].onMainActor, row.loadedFromMainActor);
        row.check(kivo, root);
        // Everything staged is listed, and nothing else is in the folder.
        std::vector<fs::path> listed;
        for (auto& file : kivo.files) listed.push_back(root / file.filename);
        // The staged list must match the kivo's files in order, and the folder count below shows
        // that no stray temporary file is left.
        EXPECT_EQ(preparation.staged, listed);
        EXPECT_EQ(staging().size(), listed.size());
        // Removes this row's files so that the next row starts from an empty list and folder.
        preparation.discard();
    }
}

TEST_F(SharePreparationTest, NothingToKivoOrAnAttachmentOfNoTypeFailsAndLeavesNoFile) {
    struct Case {
        const char* name;
        std::vector<ExtensionItem> items;
        std::string domain;
        long code;
    };
    // The domain for "nothing to kivo", code 1; these cases show that an attachment with no type
    // fails earlier as a file read error.
    const std::string nothing = "KivoNativeCapture";
    // The last case shows that a blank text after an image fails as readUnknown and not as
    // "nothing to kivo": the blank text is refused as a read, even though the image would have
    // been enough.
    const std::vector<Case> cases = {
        {"no items", {}, nothing, 1},
        {"items without attachments or text", {item({}), item({})}, nothing, 1},
        {"a blank text", {item({}, " \n\t")}, nothing, 1},
        {"an attachment of no type", {item({provider({})})}, file_error::domain, file_error::readUnknown},
        {"an image, then an attachment of no type", {item({imageProvider(), provider({})})}, file_error::domain,
         file_error::readUnknown},
        {"an image, then a blank text", {item({imageProvider()}), item({textProvider("  ")})}, file_error::domain,
         file_error::readUnknown},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = platformError(failure(c.items));
        EXPECT_EQ(error.domain, c.domain);
        EXPECT_EQ(error.code, c.code);
        if (c.code == 1) {
            EXPECT_STREQ(error.what(), "There was nothing to kivo in that selection.");
        }
    }
}

TEST_F(SharePreparationTest, ACaptureTooLargeForTheInboxIsRefusedBeforeAnyFileIsLoaded) {
    writeFile(sources / "one.txt", "one");
    // Exactly the inbox's write limit in characters, which the preparation refuses before it loads
    // any file.
    const std::string huge(Kivo3NativeInbox::writeLimit, 'x');
    struct Case {
        const char* name;
        std::function<std::vector<ExtensionItem>(const Provider& file)> items;
    };
    const Case cases[] = {
        {"the text alone", [&](const Provider&) { return std::vector{item({textProvider(huge)})}; }},
        {"a file, then the text", [&](const Provider& file) { return std::vector{item({file, textProvider(huge)})}; }},
        {"an item's own text after a file's item",
         [&](const Provider& file) { return std::vector{item({file}), item({}, huge)}; }},
        {"texts that are too large only together", [&](const Provider& file) {
             // Each half is under the limit, but three halves plus the link's prefix exceed it, so
             // the size check must add up all texts and links across items.
             auto half = huge.substr(0, huge.size() / 2);
             return std::vector{item({file, textProvider(half), linkProvider("https://example.com/" + half)}),
                                item({textProvider(half)})};
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file provider per case, so its empty call list proves that this case loaded
        // nothing.
        auto file = fileProvider({"public.data"}, sources / "one.txt");
        auto error = platformError(failure(c.items(file)));
        EXPECT_EQ(error.domain, Kivo3NativeInbox::errorDomain);
        EXPECT_EQ(error.code, Kivo3NativeInbox::tooLargeCode);
        EXPECT_EQ(error.what(), Kivo3NativeInbox::tooLargeText);
        EXPECT_TRUE(file->calls().empty()) << "a file was loaded";
    }
}

// ---- Texts and links

TEST_F(SharePreparationTest, TextsAndLinksOfEachItemMakeTheNote) {
    const std::string link = "https://example.com/page";
    // The Markdown link form "[link](link)", which counts as repeating the link just as the bare
    // link does.
    const std::string markdown = "[" + link + "](" + link + ")";
    struct Case {
        const char* name;
        std::vector<ExtensionItem> items;
        std::optional<std::string> url;
        std::string title;
        std::size_t files;
    };
    // Item texts and links are trimmed into the title and URL. A text that only repeats the item's
    // link is dropped, and an item holding an image keeps the image alone unless another text
    // remains; a link in a separate item is still kept.
    const std::vector<Case> cases = {
        {"an item's text alone", {item({}, "  Shared words \n")}, std::nullopt, "Shared words", 0},
        {"a text attachment wins over the item's text",
         {item({textProvider("from the attachment")}, "from the item")}, std::nullopt, "from the attachment", 0},
        {"an item's text that repeats its link", {item({linkProvider(link)}, link)}, link, "", 0},
        {"a link with white space around it", {item({linkProvider("  " + link + "\n")})}, link, "", 0},
        // An item with an image keeps the image alone.
        {"image: the link and its text", {item({imageProvider(), linkProvider(link), textProvider(link)})},
         std::nullopt, "", 1},
        {"image: the link and its Markdown form", {item({imageProvider(), linkProvider(link), textProvider(markdown)})},
         std::nullopt, "", 1},
        {"image: white space around both",
         {item({imageProvider(), linkProvider(" " + link + "\n"), textProvider("\t" + markdown + "  ")})},
         std::nullopt, "", 1},
        {"image: the item's text repeating the link", {item({imageProvider(), linkProvider(link)}, link)},
         std::nullopt, "", 1},
        {"image: a further text stays",
         {item({imageProvider(), linkProvider(link), textProvider(link), textProvider("Look at " + link)})},
         std::nullopt, "Look at " + link, 1},
        {"image and link in different items", {item({imageProvider()}), item({linkProvider(link), textProvider(link)})},
         link, "", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kivo = prepare(c.items);
        EXPECT_EQ(kivo.url, c.url);
        EXPECT_EQ(kivo.title, c.title);
        // None of these inputs fills the description.
        EXPECT_FALSE(kivo.description);
        EXPECT_EQ(kivo.files.size(), c.files);
        preparation.discard();
    }
}

// readText is called directly, so these cases show the raw reading: text comes back untrimmed, but
// blank, empty, non-UTF-8 or non-text values fail.
TEST_F(SharePreparationTest, ReadsTextsAsDeliveredAndRefusesWhatIsNoText) {
    using Kind = ProvidedValue::Kind;
    struct Case {
        const char* name;
        Kind kind;
        std::string content;
        std::optional<PlatformError> error;
        std::optional<std::string> text;  // none: fails
        // readUnknown unless the case expects the provider's own error code passed through, as 9
        // below.
        long code = file_error::readUnknown;
    };
    const std::vector<Case> cases = {
        {"a URL", Kind::url, "https://example.com/x", {}, "https://example.com/x"},
        {"UTF-8 bytes", Kind::data, "caf\xc3\xa9", {}, "caf\xc3\xa9"},
        {"a text, untrimmed", Kind::text, " padded \n", {}, " padded \n"},
        {"bytes that are no UTF-8", Kind::data, "\xff\xfe", {}, {}},
        {"a blank text", Kind::text, " \n\t", {}, {}},
        {"no bytes", Kind::data, "", {}, {}},
        {"another kind of value", Kind::other, "object", {}, {}},
        {"no value", Kind::none, "", {}, {}},
        {"the provider's error", Kind::text, "ignored", PlatformError("Provider", 9, "gone"), {}, 9},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto attachment = valueProvider({"public.plain-text"}, c.kind, c.content);
        attachment->error = c.error;
        auto running = test::RunningTask<std::string>::start(
            NativeReviewPreparation::readText(attachment, "public.plain-text"));
        std::string text;
        auto failure = running.failure([&](std::string& value) { text = value; });
        if (c.text) {
            EXPECT_FALSE(failure);
            EXPECT_EQ(text, *c.text);
        } else {
            EXPECT_EQ(platformError(failure).code, c.code);
        }
    }
}

// ---- Staging files and images

TEST_F(SharePreparationTest, FilesAreTakenOnlyFromFileURLsOfRegularFiles) {
    writeFile(sources / "my file.txt", "spaced");
    fs::create_directories(sources / "folder");
    // A FIFO gives a path that exists but is no regular file; staging must refuse it instead of
    // blocking on a read.
    ASSERT_EQ(::mkfifo((sources / "fifo").c_str(), 0600), 0);
    const auto url = ProvidedValue::Kind::url;
    const auto data = ProvidedValue::Kind::data;
    struct Case {
        const char* name;
        Provider attachment;
        long code;  // 0: staged
    };
    // Sets a provider error, so the load fails with that code even though the URL names a real
    // file.
    auto failing = [](Provider p) {
        p->error = PlatformError(file_error::domain, file_error::readNoPermission, "refused");
        return p;
    };
    // A URL's percent escapes are decoded and a "localhost" host is accepted. Bytes, text or an
    // absent value give noSuchFile; a web URL, a folder, a FIFO or a device gives
    // readUnsupportedScheme.
    const std::vector<Case> cases = {
        {"an escaped file URL", valueProvider({"public.file-url"}, url, "file://" + sources.string() + "/my%20file.txt"),
         0},
        {"a file URL naming this machine",
         valueProvider({"public.file-url"}, url,
                       "file://localhost" + platform::fileUrl((sources / "my file.txt").string()).substr(7)),
         0},
        {"bytes that are no URL", valueProvider({"public.file-url"}, data, "not a url"), file_error::noSuchFile},
        {"a text value", valueProvider({"public.file-url"}, ProvidedValue::Kind::text, "file:///etc/hostname"),
         file_error::noSuchFile},
        {"no value", provider({"public.file-url"}), file_error::noSuchFile},
        {"a web URL", valueProvider({"public.file-url"}, url, "https://example.com/file.txt"),
         file_error::readUnsupportedScheme},
        {"the provider's error", failing(fileUrlProvider(sources / "my file.txt")), file_error::readNoPermission},
        {"a folder", fileUrlProvider(sources / "folder"), file_error::readUnsupportedScheme},
        // Opened for a plain read, a FIFO would wait for a writer that never comes.
        {"a FIFO by URL", fileUrlProvider(sources / "fifo"), file_error::readUnsupportedScheme},
        {"a FIFO as a file", fileProvider({"public.data"}, sources / "fifo"), file_error::readUnsupportedScheme},
        {"a device as a file", fileProvider({"public.data"}, "/dev/zero"), file_error::readUnsupportedScheme},
        {"no file", provider({"public.data"}), file_error::noSuchFile},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A code of 0 marks a case that must stage; every other case must fail with that code and
        // leave nothing behind.
        if (c.code != 0) {
            expectFileError({item({c.attachment})}, c.code);
            continue;
        }
        auto kivo = prepare({item({c.attachment})});
        ASSERT_EQ(kivo.files.size(), 1u);
        // The staged name keeps the decoded filename, space and all.
        EXPECT_EQ(afterUuid(kivo.files[0].filename), "my file.txt");
        EXPECT_EQ(readFile(root / kivo.files[0].filename), "spaced");
        preparation.discard();
    }
}

TEST_F(SharePreparationTest, ACopiedFileKeepsEveryByteAndRunsOfZerosTakeNoRoom) {
    const std::size_t mib = std::size_t{1} << 20;
    // 4 + 3 MiB + 6 + 1 MiB + (2 MiB + 5) bytes, which is 6 MiB + 15; the data that is not zeros
    // is only about 1 MiB.
    std::string contents = "head" + std::string(3 * mib, '\0') + "middle" + std::string(mib, 'x') +
                           std::string(2 * mib + 5, '\0');
    writeFile(sources / "disk.img", contents);
    auto kivo = prepare({item({fileUrlProvider(sources / "disk.img")})});
    ASSERT_EQ(kivo.files.size(), 1u);
    auto staged = root / kivo.files[0].filename;
    EXPECT_EQ(readFile(staged), contents);
    // st_blocks counts 512-byte units, so allocated bytes below the size minus 2 MiB (4 MiB + 15)
    // show that some zero runs became holes. The byte comparison above shows that the trailing
    // zeros still count toward the length.
    struct stat info {};
    ASSERT_EQ(::stat(staged.c_str(), &info), 0);
    EXPECT_LT(std::size_t(info.st_blocks) * 512, contents.size() - 2 * mib) << "the zeros were written out";
    // Only the whole copy is in the folder, under its staged name.
    EXPECT_EQ(staging(), std::vector<std::string>{kivo.files[0].filename});
}

// The share program's copy, and the one of the Services entry and the capture intent: a file that
// grows while it is copied is copied as long as it was when its copy began.
TEST_F(SharePreparationTest, AFileThatGrowsDuringItsCopyIsCopiedAtItsSizeWhenTheCopyBegan) {
    // 3 MiB + 5 pseudo-random bytes from seed 7, reproducible from run to run.
    const std::string before = test::randomBytes(3 * 1024 * 1024 + 5, 7);
    struct Case {
        const char* name;
        std::function<Kivo3StagedFile(const fs::path& source)> copy;
    };
    const Case cases[] = {
        {"shared", [&](const fs::path& source) {
             auto kivo = prepare({item({fileProvider({"public.data"}, source)})});
             // An empty staged file on failure makes the later comparison fail instead of indexing
             // past the end.
             return kivo.files.empty() ? Kivo3StagedFile{} : kivo.files[0];
         }},
        {"staged", [&](const fs::path& source) {
             // Staged through the static function directly, so the file never enters
             // `preparation.staged` and is removed by hand below.
             return NativeReviewPreparation::stageFile(source, root, std::nullopt, "public.data");
         }},
    };
    NativeReviewPreparation::prepareDirectory(root);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = sources / (std::string(c.name) + ".log");
        writeFile(source, before);
        test::StagingGate gate;
        // The copy runs on another thread so that the test can grow the source while the gate
        // holds the copy mid-way.
        auto copying = std::async(std::launch::async, [&] { return c.copy(source); });
        // waitHeld returns once the copy is paused at the gate, after its starting size has been
        // fixed.
        ASSERT_TRUE(gate.waitHeld());
        {
            std::ofstream grow(source, std::ios::binary | std::ios::app);
            // 2 MiB appended while the copy waits; none of it may reach the staged file.
            grow << std::string(2 * 1024 * 1024, 'g');
        }
        gate.release();
        auto staged = copying.get();
        // EXPECT_TRUE with == rather than EXPECT_EQ, so a mismatch does not print megabytes of
        // bytes.
        EXPECT_TRUE(readFile(root / staged.filename) == before);
        preparation.discard();
        // Removes the directly staged file, which discard does not know of.
        fs::remove(root / staged.filename);
    }
}

TEST_F(SharePreparationTest, AFileThatReportsNoSizeIsReadOnlyUpToItsBound) {
    // A bound of 64 << 20 bytes (64 MiB) for files that report no size; both files below report
    // size 0.
    test::FileSizeCap cap(64 << 20);
    // Pseudo-files report size 0: a small one is read whole, an endless one is refused.
    auto kivo = prepare({item({fileProvider({"public.data"}, "/proc/self/status")})});
    ASSERT_EQ(kivo.files.size(), 1u);
    EXPECT_NE(readFile(root / kivo.files[0].filename).find("Name:"), std::string::npos);
    preparation.discard();
    // pagemap never ends within the bound, so its read is refused as readUnknown and its partial
    // copy is removed.
    expectFileError({item({fileProvider({"public.data"}, "/proc/self/pagemap")})}, file_error::readUnknown);
}

TEST_F(SharePreparationTest, WhatIsNoImageFailsAsCorruptAndLeavesNoFile) {
    writeFile(sources / "noise.png", "these bytes are no picture");
    writeFile(sources / "bomb.png", decompressionBomb());
    ASSERT_EQ(::mkfifo((sources / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        Provider attachment;
        long code;
    };
    // An image object provider whose image is replaced, and may be none.
    auto object = [](std::optional<platform::Bitmap> image) {
        auto p = imageProvider();
        p->image = std::move(image);
        return p;
    };
    auto failing = imageProvider();
    failing->error = PlatformError(file_error::domain, file_error::readNoPermission, "refused");
    // A missing image file fails as readNoSuchFile, while a provider with no file at all fails as
    // noSuchFile, a different code.
    const std::vector<Case> cases = {
        {"bytes that decode to nothing", fileProvider({"public.png"}, sources / "noise.png"), file_error::readCorruptFile},
        // Refused from its header, before memory for its pixels is taken.
        {"a picture too large", fileProvider({"public.png"}, sources / "bomb.png"), file_error::readCorruptFile},
        {"no image object", object(std::nullopt), file_error::readCorruptFile},
        {"a FIFO as the image file", fileProvider({"public.png"}, sources / "fifo"), file_error::readUnsupportedScheme},
        {"a missing image file", fileProvider({"public.png"}, sources / "missing.png"), file_error::readNoSuchFile},
        {"no image file", provider({"public.png"}), file_error::noSuchFile},
        {"the provider's error", failing, file_error::readNoPermission},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good image comes first in each case, so a failure must also remove that image's staged
        // PNG, which failure() checks.
        expectFileError({item({imageProvider(), c.attachment})}, c.code);
    }
}

TEST_F(SharePreparationTest, AStagedImageIsNamedAfterTheSuggestedName) {
    struct Case {
        std::optional<std::string> suggested;
        std::string originalName;
    };
    // Only the last extension becomes .png ("my.photo.jpeg" gives "my.photo.png"), any folder part
    // is dropped, and none or empty gives "image.png".
    const std::vector<Case> cases = {
        {"Screenshot 2024.jpeg", "Screenshot 2024.png"}, {std::nullopt, "image.png"}, {"", "image.png"},
        {"my.photo.jpeg", "my.photo.png"},               {"folder/x.gif", "x.png"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.suggested.value_or("(none)"));
        auto attachment = imageProvider();
        attachment->name = c.suggested;
        auto kivo = prepare({item({attachment})});
        ASSERT_EQ(kivo.files.size(), 1u);
        EXPECT_EQ(afterUuid(kivo.files[0].filename), c.originalName);
        EXPECT_EQ(kivo.files[0].originalName, c.originalName);
        EXPECT_EQ(kivo.files[0].mimeType, "image/png");
        preparation.discard();
    }
}

// Files keep item order, and the staged list matches them path for path.
TEST_F(SharePreparationTest, TwoItemsWithAnImageEachGiveTwoFilesInItemOrder) {
    auto first = imageProvider();
    first->name = "first.jpg";
    auto second = imageProvider();
    second->name = "second.jpg";
    auto kivo = prepare({item({first}), item({second})});
    ASSERT_EQ(kivo.files.size(), 2u);
    EXPECT_EQ(kivo.files[0].originalName, "first.png");
    EXPECT_EQ(kivo.files[1].originalName, "second.png");
    EXPECT_EQ(preparation.staged, (std::vector<fs::path>{root / kivo.files[0].filename, root / kivo.files[1].filename}));
}

// ---- Late and repeated answers

struct StagingOp {
    // A staging path to exercise: `image` picks stageImage; otherwise stage is called with the
    // provider's first type.
    const char* name;
    std::function<Provider(const fs::path& sources)> make;
    bool image;
};

std::vector<StagingOp> stagingOps() {
    return {
        {"an image object", [](const fs::path&) { return imageProvider(); }, true},
        {"an image file",
         [](const fs::path& sources) {
             // encodePng returns an optional, dereferenced here as it always holds a value for a 3
             // x 3 picture.
             writeFile(sources / "shot.png", *platform::encodePng(picture(3, 3)));
             return fileProvider({"public.png"}, sources / "shot.png");
         },
         true},
        {"a file URL",
         [](const fs::path& sources) {
             writeFile(sources / "notes.txt", "notes");
             return fileUrlProvider(sources / "notes.txt");
         },
         false},
        {"a file of a type",
         [](const fs::path& sources) {
             writeFile(sources / "notes.txt", "notes");
             return fileProvider({"public.data"}, sources / "notes.txt");
         },
         false},
    };
}

TEST_F(SharePreparationTest, AnAnswerAfterTheWaitEndedRemovesWhatItStaged) {
    NativeReviewPreparation::prepareDirectory(root);
    for (auto& op : stagingOps()) {
        SCOPED_TRACE(op.name);
        auto attachment = op.make(sources);
        // The provider holds its answer until released, so the wait can be cancelled while the
        // load is still pending.
        attachment->held = true;
        auto running = test::RunningTask<Kivo3StagedFile>::start(
            op.image ? preparation.stageImage(attachment, root)
                     : preparation.stage(attachment, attachment->types.front(), root));
        // Cancel only once the load has been called, so the cancellation hits the wait and not the
        // start.
        ASSERT_TRUE(attachment->waitCalled());
        running.cancel();
        EXPECT_TRUE(platform::isCancellation(running.failure()));

        attachment->release();
        // waitAnswered makes sure the late answer has been delivered and handled before checking
        // that whatever it staged was removed again.
        ASSERT_TRUE(attachment->waitAnswered());
        EXPECT_TRUE(staging().empty());
        EXPECT_TRUE(preparation.staged.empty());
    }
}

TEST_F(SharePreparationTest, AProviderThatAnswersTwiceStagesOneFile) {
    for (auto& op : stagingOps()) {
        SCOPED_TRACE(op.name);
        auto attachment = op.make(sources);
        // The provider answers twice; the second answer must not stage a second file.
        attachment->answers = 2;
        auto kivo = prepare({item({attachment})});
        ASSERT_TRUE(attachment->waitAnswered());
        ASSERT_EQ(kivo.files.size(), 1u);
        EXPECT_EQ(staging(), std::vector<std::string>{kivo.files[0].filename});
        preparation.discard();
    }
}

TEST_F(SharePreparationTest, CancellingDuringTheThirdOfFiveAttachmentsRemovesTheFirstTwo) {
    writeFile(sources / "one.txt", "one");
    writeFile(sources / "three.txt", "three");
    auto third = fileUrlProvider(sources / "three.txt");
    // Holding the third attachment stops the preparation after the first two (a file and an image)
    // have been staged.
    third->held = true;
    writeFile(sources / "four.txt", "four");
    auto fourth = fileProvider({"public.data"}, sources / "four.txt");
    auto fifth = imageProvider();
    auto running = start({item({fileProvider({"public.data"}, sources / "one.txt"), imageProvider(), third}),
                          item({fourth, fifth})});
    ASSERT_TRUE(third->waitCalled());
    // Two files, from the first and second attachments, are staged before the cancel.
    EXPECT_EQ(staging().size(), 2u);

    running.cancel();
    EXPECT_TRUE(platform::isCancellation(running.failure()));
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(preparation.staged.empty());

    third->release();
    ASSERT_TRUE(third->waitAnswered());
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(preparation.staged.empty());
    // Cancellation stops the loop: the fourth and fifth attachments are never loaded.
    EXPECT_TRUE(fourth->calls().empty());
    EXPECT_TRUE(fifth->calls().empty());
    // Removing the staged copies leaves the shared original untouched.
    EXPECT_EQ(readFile(sources / "three.txt"), "three");
}

TEST_F(SharePreparationTest, AStagingFolderThatCannotBeMadeFailsBeforeAnyLoad) {
    // A regular file named "group" means group/SharedCaptures cannot be created.
    writeFile(home.root() / "group", "a file where the folder would be");
    auto attachment = textProvider("text");
    auto error = platformError(failure({item({attachment})}));
    EXPECT_EQ(error.domain, "KivoNativeCapture");
    // Code 2 in the KivoNativeCapture domain; the empty call list shows that the folder is made
    // before any attachment is loaded.
    EXPECT_EQ(error.code, 2);
    EXPECT_TRUE(attachment->calls().empty());
}

}  // namespace
}  // namespace kivo::lib
