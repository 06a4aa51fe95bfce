// clipboard.read through the C functions on the desktop's clipboard: a private X display whose
// clipboard xclip, or an owner of our own, serves.

#include "kivo_native.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Base64.h"
#include "platform/types/Image.h"
#include "tests/support/ClipboardOwner.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/VirtualDisplay.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <thread>

namespace kivo::test {
namespace {

using boost::json::object;
using namespace std::chrono_literals;

// Pixels are filled row by row with red x*40, green y*50, blue 90 and opaque alpha, so each pixel
// is distinct: pixel (2,1) is {80, 50, 90, 255}.
platform::Bitmap gradient(std::uint32_t width, std::uint32_t height) {
    platform::Bitmap bitmap{width, height, {}};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            bitmap.rgba.insert(bitmap.rgba.end(), {std::uint8_t(x * 40), std::uint8_t(y * 50), 90, 255});
    return bitmap;
}

// An uncompressed RGB TIFF of the bitmap, laid out by hand.
std::string tiffOf(const platform::Bitmap& bitmap) {
    // Writes a 16-bit value little-endian, to match the "II" byte order in the header.
    auto u16 = [](unsigned v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    auto u32 = [&](std::uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    // Builds one 12-byte directory entry: tag, type, a count of 1, then a 4-byte value field. A
    // SHORT (type 3) sits in the first two bytes with zero padding; a LONG (type 4) fills all
    // four.
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t value) {
        return u16(tag) + u16(type) + u32(1) + (type == 3 ? u16(value) + u16(0) : u32(value));
    };
    std::string pixels;
    // Alpha is dropped, leaving 3 bytes per pixel, to match the 3 samples per pixel declared
    // below.
    for (std::size_t i = 0; i < bitmap.rgba.size(); i += 4) pixels.append(&bitmap.rgba[i], &bitmap.rgba[i] + 3);
    // The pixels start right after the directory: 8 header bytes, a 2-byte entry count, 9 entries
    // of 12 bytes and a 4-byte next-directory offset, which makes 122.
    const std::uint32_t stripOffset = 8 + 2 + 9 * 12 + 4;
    // The directory sits at offset 8 and its tags run in ascending order. They declare 8 bits per
    // sample, no compression, RGB, and one strip as tall as the image holding every pixel byte.
    // The trailing zero ends the directory chain.
    return std::string("II*\0", 4) + u32(8) + u16(9) + entry(256, 4, bitmap.width) + entry(257, 4, bitmap.height) +
           entry(258, 3, 8) + entry(259, 3, 1) + entry(262, 3, 2) + entry(273, 4, stripOffset) + entry(277, 3, 3) +
           entry(278, 4, bitmap.height) + entry(279, 4, std::uint32_t(pixels.size())) + u32(0) + pixels;
}

// stb calls this once per chunk it writes; context is the std::string being filled.
void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

std::string jpegOf(const platform::Bitmap& bitmap) {
    std::string out;
    // The RGBA input has 4 components and quality 95. JPEG stays lossy anyway, which is why its
    // case checks only the image's size.
    stbi_write_jpg_to_func(appendBytes, &out, int(bitmap.width), int(bitmap.height), 4, bitmap.rgba.data(), 95);
    return out;
}

class ClipboardDesktopTest : public ::testing::Test {
protected:
    // Each test starts with an empty message log, the production router and a pasteboard bound to
    // its own private display.
    void SetUp() override {
        MessageLog::instance().clear();
        installProductionRouter();
        usePasteboard(20s);
    }
    void TearDown() override { MessageLog::instance().clear(); }

    // Swaps in an XCB pasteboard on the private display. The limit is how long a read waits for a
    // target's answer, and tests lower or raise it as needed.
    void usePasteboard(std::chrono::milliseconds limit) {
        platform::XcbPasteboardOptions options;
        options.display = display.name();
        options.targetLimit = limit;
        home->pasteboard = platform::makeXcbPasteboard(options);
    }

    // The value of a clipboard.read, its image decoded and taken out of it.
    object read(std::optional<platform::Bitmap>& image) {
        // Issues a clipboard.read with the id "clip" and expects its final message to be a result.
        auto message = callAnew("clip", "clipboard.read");
        EXPECT_EQ(message.at("event"), "result") << message;
        auto value = message.at("value").as_object();
        // Cleared first so an image from an earlier call never survives a read that returns none.
        image.reset();
        if (auto* found = value.if_contains("image")) {
            // Whatever format the clipboard served, the answer holds exactly a mimeType and base64
            // pair, and the format is PNG.
            EXPECT_EQ(found->as_object().size(), 2u);
            EXPECT_EQ(found->at("mimeType"), "image/png");
            auto png = platform::base64Decode(found->at("base64").as_string());
            EXPECT_TRUE(png && png->starts_with("\x89PNG\r\n\x1a\n"));
            if (png) image = platform::decodeImage(*png);
            EXPECT_TRUE(image) << "the image does not decode";
            // Removed so callers can compare the remaining fields directly against an expected
            // object.
            value.erase("image");
        }
        return value;
    }

    TemporaryHome home;
    VirtualDisplay display;
};

TEST_F(ClipboardDesktopTest, AnswersForWhatXclipServes) {
    auto picture = gradient(6, 5);
    struct Case {
        std::string name, target, served;
        object expected;  // without the image
        bool image = false;
        bool exactPixels = false;
    };
    // The overlong sequence C0 AF gives two invalid bytes, and each one becomes U+FFFD. A uri-list
    // yields a url only when its first entry is not a file, and a PNG that fails to decode yields
    // neither an image nor an error.
    const Case cases[] = {
        {"text with invalid UTF-8 repaired", "UTF8_STRING", "ok \xC0\xAF done",
         {{"text", "ok \xEF\xBF\xBD\xEF\xBF\xBD done"}}},
        {"html", "text/html", "<i>Words</i>", {{"html", "<i>Words</i>"}}},
        {"a uri-list that starts with a link", "text/uri-list", "https://example.com/p\r\nfile:///tmp/f.txt\r\n",
         {{"url", "https://example.com/p"}}},
        {"a uri-list that starts with a file", "text/uri-list", "file:///tmp/f.txt\r\nhttps://example.com/p\r\n", {}},
        {"png", "image/png", *platform::encodePng(picture), {}, true, true},
        {"tiff", "image/tiff", tiffOf(picture), {}, true, true},
        {"jpeg", "image/jpeg", jpegOf(picture), {}, true, false},
        {"an image that does not decode", "image/png", "\x89PNG\r\n\x1a\n broken", {}},
    };
    std::optional<platform::Bitmap> image;
    // Before any owner exists, the read answers an empty object.
    EXPECT_EQ(read(image), object{}) << "an empty clipboard";
    EXPECT_FALSE(image);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = home.root() / "served";
        writeFile(file, c.served);
        // The owner lives for one iteration only, so each case's selection is gone before the next
        // case serves.
        XclipOwner owner(display.name(), c.target, file);
        EXPECT_EQ(read(image), c.expected);
        // ASSERT rather than EXPECT, because the lines below dereference the image.
        ASSERT_EQ(image.has_value(), c.image);
        if (!image) continue;
        EXPECT_EQ(image->width, picture.width);
        EXPECT_EQ(image->height, picture.height);
        if (c.exactPixels) {
            EXPECT_EQ(image->rgba, picture.rgba);
        }
    }
}

TEST_F(ClipboardDesktopTest, EveryKindAtOnce) {
    auto picture = gradient(4, 4);
    // The BMP target holds junk, yet the PNG still supplies the image. The uri-list's trailing
    // newline does not reach the url.
    ClipboardOwner owner(display.name(), {
                                             {"UTF8_STRING", "Words"},
                                             {"text/html", "<b>Words</b>"},
                                             {"text/uri-list", "https://example.com/w\n"},
                                             {"image/bmp", "not a bitmap"},
                                             {"image/png", *platform::encodePng(picture)},
                                         });
    std::optional<platform::Bitmap> image;
    EXPECT_EQ(read(image),
              (object{{"text", "Words"}, {"html", "<b>Words</b>"}, {"url", "https://example.com/w"}}));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba, picture.rgba);
}

TEST_F(ClipboardDesktopTest, AnOwnerThatNeverAnswersGivesWhatItDid) {
    // Long enough for a loaded machine to read what the owner answers.
    usePasteboard(2s);
    // The owner never answers text/html, so the read must give up on that target at the limit and
    // still return the text it got.
    ClipboardOwner owner(display.name(),
                         {{"UTF8_STRING", "Words"}, {"text/html", "<b>", ClipboardOwner::Answer::never}});
    std::optional<platform::Bitmap> image;
    EXPECT_EQ(read(image), (object{{"text", "Words"}}));
}

TEST_F(ClipboardDesktopTest, ABrokenImageGivesWayToTheNextKind) {
    auto picture = gradient(3, 3);
    // The broken PNG is skipped and the TIFF supplies the image. Since TIFF is uncompressed here,
    // the pixels compare exactly.
    ClipboardOwner owner(display.name(),
                         {{"image/png", "\x89PNG\r\n\x1a\n broken"}, {"image/tiff", tiffOf(picture)}});
    std::optional<platform::Bitmap> image;
    EXPECT_EQ(read(image), object{});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba, picture.rgba);
}

TEST_F(ClipboardDesktopTest, CancellingEndsTheWaitAndTheRead) {
    // A limit no test waits for: only the cancellation can end these requests in time.
    usePasteboard(1h);
    struct Case {
        std::string name;
        std::vector<ClipboardOwner::Target> targets;
        ClipboardOwner::Answer targetsAnswer;
        std::size_t asked;  // requests the owner has had when the test cancels
    };
    // One request means only the target list was asked for. Two means the text transfer has also
    // begun.
    const Case cases[] = {
        {"targets never answered", {{"UTF8_STRING", "Words"}}, ClipboardOwner::Answer::never, 1},
        // A part every 20 ms for about 20 s.
        {"a text sent slowly over INCR",
         {{"UTF8_STRING", std::string(1 << 20, 'w'), ClipboardOwner::Answer::data, 20ms}},
         ClipboardOwner::Answer::data,
         2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new owner, so its request and requestor counts start from zero.
        ClipboardOwner owner(display.name(), c.targets, c.targetsAnswer, 1024);
        sendRequest("c", "clipboard.read");
        // Polls until the owner has seen the expected requests, so the cancel lands mid-transfer
        // rather than before the read reaches the display.
        for (auto until = std::chrono::steady_clock::now() + test::patience; owner.requested().size() < c.asked;) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the read never asked the owner";
            std::this_thread::sleep_for(1ms);
        }
        kivo_native_cancel("c");
        EXPECT_EQ(finalMessage("c"), errorMessage("cancelled", "Operation cancelled."));
        // The read closes its connection, which ends the transfer on the owner's side.
        for (auto until = std::chrono::steady_clock::now() + test::patience; owner.requestorsGone() == 0;) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the read goes on after the cancellation";
            std::this_thread::sleep_for(1ms);
        }
        // Cleared so the next case's final message for "c" is not the one from this case.
        MessageLog::instance().clear();
    }
}

}  // namespace
}  // namespace kivo::test
