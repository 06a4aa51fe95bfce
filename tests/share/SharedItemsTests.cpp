/*
 * Tests sharedItems, which turns command-line arguments and JSON items lists into extension items
 * whose providers load values, images and files. Each load helper wraps a provider's asynchronous
 * completion in a promise, waits at most test::patience, and fails the test if the answer arrives
 * on the calling thread. The fixture writes files and FIFOs under a canonical folder inside a
 * temporary home, and expectUsageError checks that a UsageError's message holds a fragment. The
 * tests cover argument order, refusals, the shared bound on items, the JSON shapes, type
 * conformance, staging through NativeReviewPreparation, and loads of files that changed after
 * parsing.
 */
#include "extensions/KivoNativeShare/SharedItems.h"

#include "Lib/NativeReviewPreparation.h"
#include "platform/core/Base64.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/intents/CaptureBounds.h"
#include "platform/types/Image.h"
#include "platform/types/TypeIdentifiers.h"
#include "tests/support/Files.h"
#include "tests/support/RunningTask.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace kivo::share {
namespace {

namespace fs = std::filesystem;
namespace file_error = platform::file_error;
using platform::ItemProvider;
using platform::PlatformError;
using platform::ProvidedValue;
using Kind = ProvidedValue::Kind;

// Fills width × height RGBA pixels of four bytes each with one byte value; widening to size_t
// before multiplying keeps large sizes from overflowing 32 bits. For 3 × 2 that is 24 bytes. The
// encode result is dereferenced without a check.
std::string pngOf(std::uint32_t width, std::uint32_t height) {
    platform::Bitmap bitmap{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x40)};
    return *platform::encodePng(bitmap);
}

// What one load delivered.
struct Answer {
    // Set to true by each load helper; the default Answer returned on timeout keeps false.
    bool answered = false;
    ProvidedValue value;
    std::optional<platform::Bitmap> image;
    std::optional<fs::path> file;
    // The file's contents while the completion ran.
    std::string fileContents;
    std::optional<PlatformError> error;
    // Recorded inside the completion, so await can check which thread answered.
    std::thread::id thread;
};

// Starts a load and waits for its one answer, which must come from another thread.
template <class Start>
Answer await(Start start) {
    // The promise lives in a shared_ptr copied into the completion, so a completion that arrives
    // after a timeout still has a live promise to set.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    start(promise);
    // On timeout the test fails and a default Answer comes back, with answered false and no value
    // or error.
    if (future.wait_for(test::patience) != std::future_status::ready) {
        ADD_FAILURE() << "the load never answered";
        return {};
    }
    auto answer = future.get();
    // Loads must answer asynchronously, from a thread other than the caller's.
    EXPECT_NE(answer.thread, std::this_thread::get_id()) << "answered on the caller's thread";
    return answer;
}

Answer loadItem(ItemProvider& provider, std::string type) {
    return await([&](auto promise) {
        // The completion sets the promise, so each load must answer exactly once.
        provider.loadItem(std::move(type), [promise](ProvidedValue value, std::optional<PlatformError> error) {
            promise->set_value({true, std::move(value), {}, {}, {}, std::move(error), std::this_thread::get_id()});
        });
    });
}

Answer loadImage(ItemProvider& provider) {
    return await([&](auto promise) {
        provider.loadImageObject([promise](std::optional<platform::Bitmap> image, std::optional<PlatformError> error) {
            promise->set_value({true, {}, std::move(image), {}, {}, std::move(error), std::this_thread::get_id()});
        });
    });
}

Answer loadFile(ItemProvider& provider, std::string type) {
    return await([&](auto promise) {
        provider.loadFileRepresentation(
            std::move(type), [promise](std::optional<fs::path> file, std::optional<PlatformError> error) {
                // The file is read inside the completion because a provider may delete it once the
                // completion returns, as the data attachment test checks.
                std::string contents = file ? test::readFile(*file) : std::string();
                promise->set_value({true, {}, {}, std::move(file), std::move(contents), std::move(error),
                                    std::this_thread::get_id()});
            });
    });
}

// ASSERT leaves only this helper, so the domain and code checks are skipped when there is no
// error.
void expectError(const Answer& answer, std::string_view domain, long code) {
    ASSERT_TRUE(answer.error) << "no error";
    EXPECT_EQ(answer.error->domain, domain);
    EXPECT_EQ(answer.error->code, code) << answer.error->what();
}

class SharedItemsTest : public ::testing::Test {
protected:
    // Resolved, as the shared paths are.
    fs::path files() const {
        // Called by write and fifo on every use; create_directories does nothing when the folder
        // already exists.
        fs::create_directories(home.root() / "files");
        return fs::canonical(home.root() / "files");
    }
    fs::path write(const std::string& name, std::string_view contents = "contents") const {
        auto path = files() / name;
        test::writeFile(path, contents);
        return path;
    }
    fs::path fifo(const std::string& name) const {
        auto path = files() / name;
        // mkfifo returns 0 on success; the FIFO is readable and writable by its owner only.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    // Appends "--items -" after the given arguments, so the JSON is read from the given stream in
    // place of standard input; for example {"--items", listed, "--text", "direct"} ends as
    // {"--items", listed, "--text", "direct", "--items", "-"}.
    std::vector<platform::ExtensionItem> fromJson(const std::string& json, std::vector<std::string> before = {}) {
        std::istringstream input(json);
        before.insert(before.end(), {"--items", "-"});
        return sharedItems(before, input);
    }
    // Whether the arguments fail with a message that holds `fragment`.
    static void expectUsageError(const std::vector<std::string>& arguments, const std::string& fragment,
                                 const std::string& input = {}) {
        std::istringstream in(input);
        try {
            // Any exception other than UsageError escapes and fails the test; returning normally
            // is reported as accepted.
            sharedItems(arguments, in);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
        }
    }

    test::TemporaryHome home;
};

// Every argument, whether a path, an option or a URI, adds one attachment to a single item, in
// command-line order; "--" ends the options, so "-dash" is taken as a path.
TEST_F(SharedItemsTest, ArgumentsMakeOneItemInCommandLineOrder) {
    auto pdf = write("report.pdf");
    auto png = write("shot.png");
    auto spaced = write("a b#é.txt");
    auto localhost = write("notes.md");
    auto dashed = write("-dash");
    // A relative path resolves against the current folder; its expected URL uses the absolute
    // path.
    auto relative = fs::relative(png, fs::current_path());
    ASSERT_TRUE(relative.is_relative());

    // The file URI is percent-encoded and decodes to the name with a space, a hash and é; an
    // upper-case FILE scheme with host localhost is accepted, and an upper-case HTTP link keeps
    // its spelling.
    auto items = sharedItems({pdf.string(), "--text", " hello ", relative.string(), "https://example.com/a?b=1",
                              "--url", "mailto:someone@example.com",
                              "file://" + files().string() + "/a%20b%23%C3%A9.txt",
                              "FILE://localhost" + localhost.string(), "HTTP://example.com", "--", dashed.string()});
    ASSERT_EQ(items.size(), 1u);
    // Items built from arguments carry no attributed text.
    EXPECT_FALSE(items[0].attributedContentText);

    struct Expected {
        std::vector<std::string> types;
        Kind kind;
        std::string content;
        // A file proposes its own name, as a file manager's share does.
        std::optional<std::string> suggestedName;
    };
    // File attachments list the file URL type first, then the type their extension gives; links
    // and texts list a single type.
    const std::string fileUrl = "public.file-url", url = "public.url";
    const std::vector<Expected> expected = {
        {{fileUrl, "com.adobe.pdf"}, Kind::url, platform::fileUrl(pdf.string()), "report.pdf"},
        {{"public.utf8-plain-text"}, Kind::text, " hello ", std::nullopt},
        {{fileUrl, "public.png"}, Kind::url, platform::fileUrl(png.string()), "shot.png"},
        {{url}, Kind::url, "https://example.com/a?b=1", std::nullopt},
        {{url}, Kind::url, "mailto:someone@example.com", std::nullopt},
        {{fileUrl, "public.plain-text"}, Kind::url, platform::fileUrl(spaced.string()), "a b#é.txt"},
        {{fileUrl, "net.daringfireball.markdown"}, Kind::url, platform::fileUrl(localhost.string()), "notes.md"},
        {{url}, Kind::url, "HTTP://example.com", std::nullopt},
        {{fileUrl}, Kind::url, platform::fileUrl(dashed.string()), "-dash"},
    };
    ASSERT_EQ(items[0].attachments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto& provider = *items[0].attachments[i];
        EXPECT_EQ(provider.registeredTypeIdentifiers(), expected[i].types);
        EXPECT_EQ(provider.suggestedName(), expected[i].suggestedName);
        // Loading the first registered type gives a URL for files and links, and text for --text.
        auto answer = loadItem(provider, expected[i].types.front());
        EXPECT_FALSE(answer.error);
        EXPECT_EQ(answer.value.kind, expected[i].kind);
        EXPECT_EQ(answer.value.content, expected[i].content);
    }
}

TEST_F(SharedItemsTest, NothingGivenIsNoItem) {
    // No arguments and an empty JSON list both give no item at all, not one empty item.
    EXPECT_TRUE(sharedItems({}).empty());
    EXPECT_TRUE(fromJson("[]").empty());
}

TEST_F(SharedItemsTest, BadArgumentsAreRefused) {
    auto file = write("ok.txt");
    auto pipe = fifo("pipe.png");
    fs::create_directories(files() / "folder");
    const std::string missing = (files() / "missing.txt").string();

    // Each case pairs arguments with a fragment the refusal message must hold.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{missing}, "No such file"},
        {{"file://" + missing}, "No such file"},
        // Opening a FIFO would wait for a writer; it is refused before that.
        {{pipe.string()}, "not a regular file"},
        {{(files() / "folder").string()}, "not a regular file"},
        {{""}, "empty path"},
        {{"file://otherhost" + file.string()}, "this computer"},
        {{"file://" + file.string() + "?x"}, "not a file URI"},
        {{"file:relative.txt"}, "No such file"},
        {{"ftp://example.com/x"}, "only file, http and https"},
        {{"https://"}, "not a valid URL"},
        {{"--bogus"}, "Unknown option --bogus"},
        {{"--text"}, "--text needs a value"},
        {{file.string(), "--url"}, "--url needs a value"},
        {{"--url", "example.com"}, "not an absolute URL"},
        {{"--url", "https://example.com/a b"}, "not an absolute URL"},
        {{"--items"}, "--items needs a value"},
        {{"--items", missing}, "No such file"},
        {{"--items", (files() / "folder").string()}, "Is a directory"},
    };
    for (auto& [arguments, fragment] : cases) {
        SCOPED_TRACE(arguments.front());
        // The trace names the first argument, which tells the cases apart.
        expectUsageError(arguments, fragment);
    }
}

TEST_F(SharedItemsTest, AShareHoldsAsManyItemsAsEveryCapture) {
    // The bound every way into the inbox shares, counted over arguments and items files alike.
    const auto most = platform::intents::maxCaptureItems;
    // Pins the bound so that the number written in the refusal text matches it.
    ASSERT_EQ(most, 100'000u);
    const std::string refusal = "Share at most 100,000 files, links and texts at once.";
    std::vector<std::string> arguments;
    // One hundred thousand --text attachments fit in one item; a single extra --url is refused.
    for (std::size_t i = 0; i < most; ++i) arguments.insert(arguments.end(), {"--text", "t"});
    EXPECT_EQ(sharedItems(arguments).front().attachments.size(), most);
    arguments.insert(arguments.end(), {"--url", "https://example.com"});
    expectUsageError(arguments, refusal);

    // The items file alone is accepted, and one more --text on top of its most − 1 attachments is
    // refused, so the item's attributed text also counts toward the bound.
    boost::json::array attachments(most - 1, boost::json::object{{"text", "t"}});
    auto items = boost::json::serialize(boost::json::array{
        boost::json::object{{"attributedContentText", "t"}, {"attachments", attachments}}});
    // The serialized list is read once here; expectUsageError gets its own copy as input.
    std::istringstream in(items);
    EXPECT_EQ(sharedItems({"--items", "-"}, in).size(), 1u);
    expectUsageError({"--text", "t", "--items", "-"}, refusal, items);
}

TEST_F(SharedItemsTest, MalformedItemsAreRefused) {
    auto file = write("ok.txt");
    // Items and attachments are numbered from 1 in the messages, as in "item 2" and "attachment
    // 1"; an empty type name is refused with the same message as a non-list.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[", "not valid JSON"},
        {R"({"attachments": []})", "a JSON list"},
        {R"([[]])", "item 1: expected an object"},
        {R"([{"attachment": []}])", "unknown key \"attachment\""},
        {R"([{"attributedContentText": 3}])", "\"attributedContentText\" must be a text"},
        {R"([{}, {"attachments": {}}])", "item 2: \"attachments\" must be a list"},
        {R"([{"attachments": [3]}])", "attachment 1: expected an object"},
        {R"([{"attachments": [{"types": "public.url"}]}])", "\"types\" must be a list"},
        {R"([{"attachments": [{"types": [""]}]}])", "\"types\" must be a list"},
        {R"([{"attachments": [{"image": "yes"}]}])", "\"image\" must be true or false"},
        {R"([{"attachments": [{"text": "a", "url": "https://x"}]}])", "exclude each other"},
        {R"([{"attachments": [{"data": "not base64!"}]}])", "Base64"},
        {R"([{"attachments": [{"url": "no scheme"}]}])", "absolute URL"},
        {R"([{"attachments": [{"file": 1}]}])", "\"file\" must be a text"},
        {R"([{"attachments": [{"file": "/nowhere/at/all"}]}])", "No such file"},
        {R"([{"attachments": [{"kind": "text"}]}])", "unknown key \"kind\""},
    };
    for (auto& [json, fragment] : cases) {
        SCOPED_TRACE(json);
        expectUsageError({"--items", "-"}, fragment, json);
    }
}

// The extension alone decides the registered types, whether the file conforms to image or plain
// text, and whether an image object can be loaded.
TEST_F(SharedItemsTest, FileTypeDecidesConformanceAndImageCapability) {
    struct Case {
        std::string name;
        std::vector<std::string> types;
        bool image;
        bool canLoadImage;
        // Defaults to false, so only the plain-text case sets it.
        bool text = false;
    };
    const std::string fileUrl = "public.file-url";
    // The extension matches regardless of case, as SCAN.PNG shows; ".png" has no extension under
    // std::filesystem (a leading dot starts the stem), so it gets only the file URL type.
    const std::vector<Case> cases = {
        {"photo.jpg", {fileUrl, "public.jpeg"}, true, true},
        {"SCAN.PNG", {fileUrl, "public.png"}, true, true},
        {"anim.gif", {fileUrl, "com.compuserve.gif"}, true, true},
        // Images the decoder cannot read are shared as files.
        {"photo.heic", {fileUrl, "public.heic"}, true, false},
        {"logo.svg", {fileUrl, "public.svg-image"}, true, false},
        {"report.pdf", {fileUrl, "com.adobe.pdf"}, false, false},
        {"notes.txt", {fileUrl, "public.plain-text"}, false, false, true},
        {"thing.xyz", {fileUrl}, false, false},
        {"README", {fileUrl}, false, false},
        {".png", {fileUrl}, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = sharedItems({write(c.name).string()});
        ASSERT_EQ(items.size(), 1u);
        ASSERT_EQ(items[0].attachments.size(), 1u);
        auto& provider = *items[0].attachments[0];
        EXPECT_EQ(provider.registeredTypeIdentifiers(), c.types);
        // Every shared file conforms to file URL and to URL, whatever its extension.
        EXPECT_TRUE(provider.hasItemConformingTo(platform::types::fileURL));
        EXPECT_TRUE(provider.hasItemConformingTo(platform::types::url));
        EXPECT_EQ(provider.hasItemConformingTo(platform::types::image), c.image);
        EXPECT_EQ(provider.hasItemConformingTo(platform::types::plainText), c.text);
        // Only formats the decoder reads can load an image object; HEIC and SVG conform to image
        // but are shared as files.
        EXPECT_EQ(provider.canLoadImageObject(), c.canLoadImage);
    }
}

// One PNG file loaded three ways: as a URL, as a file, and as a decoded image.
TEST_F(SharedItemsTest, SharedFileLoadsItsUrlPathAndImage) {
    auto path = write("shot.png", pngOf(3, 2));
    auto items = sharedItems({path.string()});
    auto& provider = *items.at(0).attachments.at(0);

    auto url = loadItem(provider, "public.file-url");
    EXPECT_FALSE(url.error);
    EXPECT_EQ(url.value.kind, Kind::url);
    EXPECT_EQ(url.value.content, platform::fileUrl(path.string()));

    auto file = loadFile(provider, "public.image");
    EXPECT_FALSE(file.error);
    // The file load returns the shared path itself, not a copy.
    EXPECT_EQ(file.file, path);
    EXPECT_EQ(file.fileContents, pngOf(3, 2));

    auto image = loadImage(provider);
    EXPECT_FALSE(image.error);
    ASSERT_TRUE(image.image);
    EXPECT_EQ(image.image->width, 3u);
    EXPECT_EQ(image.image->height, 2u);

    // A type the file does not offer is not delivered.
    expectError(loadItem(provider, "public.plain-text"), file_error::domain, file_error::readUnknown);
    // A type the file does not register fails with readUnknown, for item loads and file loads
    // alike.
    expectError(loadFile(provider, "com.adobe.pdf"), file_error::domain, file_error::readUnknown);
}

TEST_F(SharedItemsTest, FilesSharedByPathAreStagedUnderTheirNames) {
    std::string jpeg;
    const std::vector<std::uint8_t> rgb(4 * 4 * 3, 0x80);
    // Encodes a 4 × 4 RGB JPEG at quality 90 into a string; the callback appends each chunk of
    // bytes it is handed.
    stbi_write_jpg_to_func([](void* out, void* data, int size) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), std::size_t(size));
    }, &jpeg, 4, 4, 3, rgb.data(), 90);
    auto screenshot = write("Screenshot 2024.jpeg", jpeg);
    auto report = write("report.pdf", "%PDF");
    auto root = home.root() / "staging";

    lib::NativeReviewPreparation preparation;
    lib::Kivo3PendingKivo kivo;
    // Runs the preparation to its end; the callback copies the prepared value out, and the
    // returned failure stays empty on success. The second file is given as a file URI, so URIs and
    // paths are staged alike.
    auto failure = test::RunningTask<lib::Kivo3PendingKivo>::start(
                       preparation.prepare(sharedItems({screenshot.string(), "file://" + report.string()}), root))
                       .failure([&](lib::Kivo3PendingKivo& value) { kivo = value; });
    ASSERT_FALSE(failure);
    ASSERT_EQ(kivo.files.size(), 2u);
    // The image is converted to PNG and keeps its name, with the PNG's extension.
    EXPECT_EQ(kivo.files[0].originalName, "Screenshot 2024.png");
    // Only the end of the staged name is checked: a dash, then the original name with the PNG
    // extension.
    EXPECT_TRUE(kivo.files[0].filename.ends_with("-Screenshot 2024.png")) << kivo.files[0].filename;
    EXPECT_EQ(kivo.files[0].mimeType, "image/png");
    EXPECT_EQ(kivo.files[1].originalName, "report.pdf");
    EXPECT_TRUE(kivo.files[1].filename.ends_with("-report.pdf")) << kivo.files[1].filename;
    // The PDF is staged byte for byte into the staging root.
    EXPECT_EQ(test::readFile(root / kivo.files[1].filename), "%PDF");
    preparation.discard();
}

TEST_F(SharedItemsTest, ImageThatDoesNotDecodeIsCorrupt) {
    // A .jpg name with bytes that do not decode still parses; the failure shows only when the
    // image is loaded.
    auto items = sharedItems({write("broken.jpg", "not a picture at all").string()});
    auto answer = loadImage(*items.at(0).attachments.at(0));
    EXPECT_FALSE(answer.image);
    expectError(answer, file_error::domain, file_error::readCorruptFile);
}

// The file is checked again at load time: a FIFO at the old path gives readUnsupportedScheme, and
// a missing file gives readNoSuchFile.
TEST_F(SharedItemsTest, FileReplacedOrRemovedAfterTheCommandLineIsRefusedOnLoad) {
    auto path = write("later.png", pngOf(1, 1));
    auto items = sharedItems({path.string()});
    auto& provider = *items.at(0).attachments.at(0);

    fs::remove(path);
    // The FIFO replaces the file at the same path after the command line was parsed.
    fifo("later.png");
    // The FIFO has no writer: a load that opened it for reading would never answer.
    expectError(loadImage(provider), file_error::domain, file_error::readUnsupportedScheme);
    expectError(loadFile(provider, "public.png"), file_error::domain, file_error::readUnsupportedScheme);

    // Removes the FIFO, so the next loads find no file at all.
    fs::remove(path);
    expectError(loadImage(provider), file_error::domain, file_error::readNoSuchFile);
    expectError(loadFile(provider, "public.png"), file_error::domain, file_error::readNoSuchFile);
}

TEST_F(SharedItemsTest, ItemsFileDescribesEveryShape) {
    auto pdf = write("report.pdf", "%PDF");
    auto png = pngOf(2, 2);
    // The first item holds a link, a text, Base64 PNG data marked as an image, a file, an error, a
    // type-only attachment with a null name, and an empty object; a null attachments list gives no
    // attachments, and an empty text stays distinct from a missing one.
    auto items = fromJson(R"([
        {"attributedContentText": "Look at this", "attachments": [
            {"types": ["public.url"], "url": "https://example.com/a"},
            {"types": ["public.utf8-plain-text"], "text": "hello"},
            {"types": ["public.png"], "suggestedName": "dir/shot.png", "image": true, "data": ")" +
                          platform::base64Encode(png) + R"("},
            {"types": ["public.file-url", "com.adobe.pdf"], "file": ")" + pdf.string() + R"("},
            {"types": ["public.plain-text"], "error": "It broke."},
            {"types": ["com.example.thing"], "suggestedName": null},
            {}
        ]},
        {"attachments": null},
        {"attributedContentText": ""}
    ])");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].attributedContentText, "Look at this");
    EXPECT_TRUE(items[1].attachments.empty());
    EXPECT_FALSE(items[1].attributedContentText);
    EXPECT_EQ(items[2].attributedContentText, "");
    auto& attachments = items[0].attachments;
    ASSERT_EQ(attachments.size(), 7u);

    auto link = loadItem(*attachments[0], "public.url");
    EXPECT_EQ(link.value.kind, Kind::url);
    EXPECT_EQ(link.value.content, "https://example.com/a");

    EXPECT_TRUE(attachments[1]->hasItemConformingTo("public.plain-text"));
    auto text = loadItem(*attachments[1], "public.plain-text");
    EXPECT_EQ(text.value.kind, Kind::text);
    EXPECT_EQ(text.value.content, "hello");

    auto& image = *attachments[2];
    EXPECT_TRUE(image.canLoadImageObject());
    EXPECT_TRUE(image.hasItemConformingTo("public.image"));
    // The proposed name keeps its folder part as given; the file made from the data below is named
    // by its last part only.
    EXPECT_EQ(image.suggestedName(), "dir/shot.png");
    auto decoded = loadImage(image);
    ASSERT_TRUE(decoded.image);
    EXPECT_EQ(decoded.image->width, 2u);
    auto data = loadItem(image, "public.png");
    EXPECT_EQ(data.value.kind, Kind::data);
    EXPECT_EQ(data.value.content, png);
    // The bytes as a file of their own, named as proposed, gone once the completion returned.
    auto asFile = loadFile(image, "public.image");
    ASSERT_TRUE(asFile.file);
    EXPECT_EQ(asFile.file->filename(), "shot.png");
    EXPECT_EQ(asFile.fileContents, png);
    // Polls until the temporary folder is gone or patience runs out, since it may be removed after
    // the completion returns.
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    while (fs::exists(asFile.file->parent_path()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(fs::exists(asFile.file->parent_path()));

    auto fileUrl = loadItem(*attachments[3], "public.file-url");
    EXPECT_EQ(fileUrl.value.kind, Kind::url);
    // A file attachment from JSON loads as a URL and as a file at its own path, and is not offered
    // as an image object.
    EXPECT_EQ(fileUrl.value.content, platform::fileUrl(pdf.string()));
    EXPECT_EQ(loadFile(*attachments[3], "com.adobe.pdf").file, pdf);
    EXPECT_FALSE(attachments[3]->canLoadImageObject());

    auto& failing = *attachments[4];
    // Every kind of load on an error attachment fails with the domain KivoItemProvider, code 1 and
    // the given message.
    for (auto answer : {loadItem(failing, "public.plain-text"), loadImage(failing), loadFile(failing, "public.text")}) {
        expectError(answer, "KivoItemProvider", 1);
        EXPECT_STREQ(answer.error->what(), "It broke.");
    }

    auto& empty = *attachments[5];
    EXPECT_EQ(empty.registeredTypeIdentifiers(), std::vector<std::string>{"com.example.thing"});
    EXPECT_TRUE(empty.hasItemConformingTo("com.example.thing"));
    // Only the registered type matches; a broader data type is not assumed.
    EXPECT_FALSE(empty.hasItemConformingTo("public.data"));
    // A type with nothing behind it loads without an error: the item load gives kind none and the
    // file load gives no file.
    auto nothing = loadItem(empty, "com.example.thing");
    EXPECT_FALSE(nothing.error);
    EXPECT_EQ(nothing.value.kind, Kind::none);
    auto noFile = loadFile(empty, "com.example.thing");
    EXPECT_FALSE(noFile.error);
    EXPECT_FALSE(noFile.file);

    // An empty object has no types and cannot load an image.
    EXPECT_TRUE(attachments[6]->registeredTypeIdentifiers().empty());
    EXPECT_FALSE(attachments[6]->canLoadImageObject());
}

TEST_F(SharedItemsTest, DirectAttachmentsComeBeforeListedItems) {
    auto listed = write("items.json", R"([{"attributedContentText": "from the file"}])");
    // The arguments read a listed file, then a --text, then standard input; the direct attachments
    // form the first item, followed by the listed items in the order they were given.
    auto items = fromJson(R"([{"attributedContentText": "from standard input"}])",
                          {"--items", listed.string(), "--text", "direct"});
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(items[0].attachments.size(), 1u);
    EXPECT_EQ(loadItem(*items[0].attachments[0], "public.plain-text").value.content, "direct");
    EXPECT_EQ(items[1].attributedContentText, "from the file");
    EXPECT_EQ(items[2].attributedContentText, "from standard input");
}

}  // namespace
}  // namespace kivo::share
