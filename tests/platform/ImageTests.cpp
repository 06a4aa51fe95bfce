// Decoding images to RGBA, encoding PNG, hostile inputs, and the pasteboard's image.

#include "platform/clipboard/Pasteboard.h"
#include "platform/types/Image.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Defined only under AddressSanitizer, whose allocator hooks let the size test measure
// allocations. In other builds that test checks only the refusal.
#define KIVO_HAVE_MALLOC_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace kivo {
namespace {

using platform::Bitmap;
using platform::decodeImage;
using platform::encodePng;

// The eight bytes every PNG begins with. The tests compare them with the first eight bytes of each
// encoded result.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A 3 x 2 bitmap, so 24 bytes of RGBA in row order.
Bitmap sampleBitmap() {
    // Distinct colours and alphas, including a transparent pixel that still has a colour.
    return {3, 2, {255, 0, 0, 255,  0, 255, 0, 128,  0, 0, 255, 0,
                   10, 20, 30, 255,  200, 100, 50, 1,  255, 255, 255, 255}};
}

Bitmap solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Starts with an empty buffer and appends four bytes per pixel, all with alpha 255. For
    // example, solid(4, 4, ...) yields 64 bytes.
    Bitmap bitmap{width, height, {}};
    for (std::uint32_t i = 0; i < width * height; ++i) bitmap.rgba.insert(bitmap.rgba.end(), {r, g, b, 255});
    return bitmap;
}

// Write callback for the stb writers. Each piece they produce is appended to the std::string
// passed as context.
void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

// The bitmap's RGB written as JPEG, BMP or TGA by the stb writers.
std::string writeWith(const std::string& format, const Bitmap& bitmap) {
    // The alpha byte of each pixel is skipped, because the writers are given three channels.
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < bitmap.rgba.size(); i += 4)
        rgb.insert(rgb.end(), bitmap.rgba.begin() + i, bitmap.rgba.begin() + i + 3);
    std::string out;
    int w = int(bitmap.width), h = int(bitmap.height);
    // At most one writer runs. An unknown format gives an empty string, which the tests reject
    // before decoding. JPEG is written at quality 100.
    if (format == "jpeg") stbi_write_jpg_to_func(appendBytes, &out, w, h, 3, rgb.data(), 100);
    if (format == "bmp") stbi_write_bmp_to_func(appendBytes, &out, w, h, 3, rgb.data());
    if (format == "tga") stbi_write_tga_to_func(appendBytes, &out, w, h, 3, rgb.data());
    return out;
}

// A 1x1 GIF whose only pixel is red.
const std::string kRedGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                          ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                          35);

// Tolerance applies to each byte separately. An ASSERT here returns only from this helper, so the
// calling test goes on after a size mismatch.
void expectPixelsNear(const Bitmap& actual, const Bitmap& expected, int tolerance) {
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    ASSERT_EQ(actual.rgba.size(), expected.rgba.size());
    for (std::size_t i = 0; i < actual.rgba.size(); ++i)
        EXPECT_NEAR(actual.rgba[i], expected.rgba[i], tolerance) << "byte " << i;
}

TEST(Image, ABitmapSurvivesAPngRoundTripExactly) {
    // The sample holds a pixel with alpha 0 but non-zero colour, so an exact round trip shows that
    // the colour survives full transparency.
    auto png = encodePng(sampleBitmap());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->substr(0, 8), kPngSignature);
    auto decoded = decodeImage(*png);
    ASSERT_TRUE(decoded);
    expectPixelsNear(*decoded, sampleBitmap(), 0);
}

TEST(Image, EncodingRefusesABitmapWhoseBufferDoesNotMatchItsSize) {
    auto shortBuffer = sampleBitmap();
    // One byte short: 23 bytes for a 3 x 2 bitmap that needs 24.
    shortBuffer.rgba.pop_back();
    EXPECT_FALSE(encodePng(shortBuffer));
    // A zero-sized bitmap is refused even though its empty buffer matches its size.
    EXPECT_FALSE(encodePng(Bitmap{0, 0, {}}));
    EXPECT_FALSE(encodePng(Bitmap{1u << 20, 1u << 20, {}}));  // its size would overflow 32 bits
}

TEST(Image, OtherFormatsDecodeAndBecomePng) {
    struct Case {
        std::string name;
        std::string bytes;
        Bitmap expected;
        int tolerance;
    };
    // The lossless formats share a 4 x 4 picture. JPEG is lossy, so it gets a uniform 16 x 16
    // picture and a tolerance of 4.
    auto colours = solid(4, 4, 200, 40, 90);
    colours.rgba[0] = 10;  // not uniform, so orientation errors show in lossless formats
    auto uniform = solid(16, 16, 200, 40, 90);
    const Case cases[] = {
        {"jpeg", writeWith("jpeg", uniform), uniform, 4},
        {"bmp", writeWith("bmp", colours), colours, 0},
        {"tga", writeWith("tga", colours), colours, 0},
        {"gif", kRedGif, solid(1, 1, 255, 0, 0), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        auto decoded = decodeImage(c.bytes);
        ASSERT_TRUE(decoded);
        expectPixelsNear(*decoded, c.expected, c.tolerance);
        // Whatever the source format, re-encoding the decoded pixels as PNG and decoding again
        // must reproduce them exactly.
        auto png = encodePng(*decoded);
        ASSERT_TRUE(png);
        EXPECT_EQ(png->substr(0, 8), kPngSignature);
        auto again = decodeImage(*png);
        ASSERT_TRUE(again);
        expectPixelsNear(*again, *decoded, 0);
    }
}

// The bitmap as a TIFF file written by libtiff: RGB, RGBA with unassociated alpha, or grey (the
// red channel), with its rows stored in the given orientation.
std::string writeTiff(const Bitmap& bitmap, int channels, std::uint16_t compression,
                      std::uint16_t orientation = ORIENTATION_TOPLEFT) {
    // mkstemp replaces the XXXXXX in place, hence path.data(). The descriptor is closed at once
    // because libtiff reopens the file by its name.
    auto path = (std::filesystem::temp_directory_path() / "kivo-image-XXXXXX").string();
    int fd = mkstemp(path.data());
    // On failure the result is empty, and callers reject empty bytes before decoding.
    if (fd < 0) return {};
    close(fd);
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, bitmap.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, bitmap.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
    // With four channels, the fourth sample is declared unassociated alpha, so the file holds
    // colour that is not multiplied by alpha.
    if (channels == 4) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // A scanline is width × channels bytes, taken from the first channels bytes of each RGBA
    // pixel. A grey file therefore stores the red byte.
    std::vector<std::uint8_t> row(bitmap.width * channels);
    for (std::uint32_t y = 0; y < bitmap.height; ++y) {
        // For bottom-up storage, scanline y takes row height − 1 − y. With height 3, scanline 0
        // holds row 2, so a decoder that honours the orientation gets the rows back in order.
        std::uint32_t source = orientation == ORIENTATION_BOTLEFT ? bitmap.height - 1 - y : y;
        for (std::uint32_t x = 0; x < bitmap.width; ++x)
            for (int c = 0; c < channels; ++c) row[x * channels + c] = bitmap.rgba[(source * bitmap.width + x) * 4 + c];
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    // The file is read back whole and then removed.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

// An uncompressed RGB TIFF laid out by hand: header, directory, then the one strip's bytes, which
// may fall short of the width x height x 3 the strip claims.
std::string rawTiff(std::uint32_t width, std::uint32_t height, const std::string& pixels) {
    // Little-endian helpers, matching the II byte order: u16(0x1234) gives the bytes 0x34 then
    // 0x12.
    auto u16 = [](unsigned v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    auto u32 = [&](std::uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    // Each directory entry is 12 bytes: tag, type, a count of 1 and a 4-byte value field. A type 3
    // value fills the first two bytes of that field and is padded with zeros.
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t value) {
        return u16(tag) + u16(type) + u32(1) + (type == 3 ? u16(value) + u16(0) : u32(value));
    };
    // The pixels start after the 8-byte header, the 2-byte entry count, nine 12-byte entries and
    // the 4-byte zero that ends the directory chain: 8 + 2 + 108 + 4 = 122. The strip always
    // claims width × height × 3 bytes, whatever pixels holds.
    const std::uint32_t stripOffset = 8 + 2 + 9 * 12 + 4;
    return std::string("II*\0", 4) + u32(8) + u16(9) + entry(256, 4, width) + entry(257, 4, height) +
           entry(258, 3, 8) + entry(259, 3, 1) + entry(262, 3, 2) + entry(273, 4, stripOffset) + entry(277, 3, 3) +
           entry(278, 4, height) + entry(279, 4, width * height * 3) + u32(0) + pixels;
}

TEST(Image, TiffDecodesInEveryLayout) {
    auto colours = solid(4, 3, 200, 40, 90);
    colours.rgba[0] = 10;  // not uniform, so orientation errors show
    // Byte 4 × 11 + 2 is the blue of pixel 11, the last of 4 × 3. With byte 0 also changed, the
    // first and last rows each carry a marked pixel.
    colours.rgba[4 * 11 + 2] = 250;
    Bitmap grey = colours;
    // writeTiff's grey file keeps only the red byte, so the expected picture copies red into green
    // and blue.
    for (std::size_t i = 0; i < grey.rgba.size(); i += 4) grey.rgba[i + 1] = grey.rgba[i + 2] = grey.rgba[i];
    // Opaque, half and fully transparent: libtiff premultiplies, the decoder must undo it.
    Bitmap translucent{3, 1, {255, 0, 0, 255, 0, 100, 200, 128, 0, 0, 0, 0}};
    struct Case {
        std::string name;
        std::string bytes;
        Bitmap expected;
        int tolerance;
    };
    // All tolerances are 0 except rgba, where undoing the premultiplication may round by one.
    const Case cases[] = {
        {"rgb", writeTiff(colours, 3, COMPRESSION_NONE), colours, 0},
        {"rgb, lzw", writeTiff(colours, 3, COMPRESSION_LZW), colours, 0},
        {"rgb, packbits, stored bottom up", writeTiff(colours, 3, COMPRESSION_PACKBITS, ORIENTATION_BOTLEFT), colours,
         0},
        {"grey", writeTiff(grey, 1, COMPRESSION_NONE), grey, 0},
        {"rgba", writeTiff(translucent, 4, COMPRESSION_NONE), translucent, 1},
        {"by hand", rawTiff(2, 1, "\x01\x02\x03\x04\x05\x06"), Bitmap{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        auto decoded = decodeImage(c.bytes);
        ASSERT_TRUE(decoded);
        expectPixelsNear(*decoded, c.expected, c.tolerance);
    }
}

TEST(Image, TruncatedAndGarbageBytesGiveNone) {
    auto picture = solid(32, 32, 1, 2, 3);
    picture.rgba[5] = 250;
    // Valid encodings of one picture, which the cases below cut short. Every case must give no
    // image at all rather than a partial one.
    auto png = *encodePng(picture);
    auto jpeg = writeWith("jpeg", picture);
    auto bmp = writeWith("bmp", picture);
    auto tiff = writeTiff(picture, 3, COMPRESSION_LZW);
    // "png without its end" drops 12 bytes, the size of an empty IEND chunk as hugePng lays it out
    // (length, type, checksum). "tiff strip cut short" claims 2 × 2 × 3 = 12 strip bytes but
    // supplies 6.
    const std::pair<std::string, std::string> cases[] = {
        {"empty", ""},
        {"garbage", "this is not an image at all, only some text"},
        {"zero bytes", std::string(64, '\0')},
        {"png signature only", kPngSignature},
        {"png cut in half", png.substr(0, png.size() / 2)},
        {"png without its end", png.substr(0, png.size() - 12)},
        {"jpeg cut after its header", jpeg.substr(0, 200)},
        {"jpeg cut in its image data", jpeg.substr(0, jpeg.size() - 40)},
        {"jpeg without its end marker", jpeg.substr(0, jpeg.size() - 2)},
        {"gif cut before its image", kRedGif.substr(0, 20)},
        {"gif cut in its image data", kRedGif.substr(0, 32)},
        {"bmp cut in its pixels", bmp.substr(0, bmp.size() - 100)},
        {"tiff header only", std::string("II*\0\x08\0\0\0", 8)},
        {"tiff strip cut short", rawTiff(2, 2, "\x01\x02\x03\x04\x05\x06")},
        {"tiff cut before its directory", tiff.substr(0, tiff.size() / 2)},
        {"tiff directory past the end", std::string("MM\0*\x7f\xff\xff\xff", 8)},
    };
    for (auto& [name, bytes] : cases) EXPECT_FALSE(decodeImage(bytes)) << name;
}

TEST(Image, BytesAfterACompleteImageDoNotMatter) {
    auto picture = solid(16, 16, 90, 90, 90);
    // PNG, JPEG and GIF sources, each followed by 300 bytes of 0x7f. The pixels must equal those
    // decoded without the tail.
    for (auto source : {*encodePng(picture), writeWith("jpeg", picture), kRedGif}) {
        auto decoded = decodeImage(source + std::string(300, '\x7f'));
        ASSERT_TRUE(decoded);
        auto plain = decodeImage(source);
        ASSERT_TRUE(plain);
        EXPECT_EQ(decoded->rgba, plain->rgba);
    }
}

// Headers of each format that declare 16000 x 16000 pixels (1 GB as RGBA, still within what the
// decoder itself accepts) followed by almost nothing.
std::string le16(int v) { return {char(v & 0xff), char(v >> 8)}; }
// Low 16 bits first. For 16000, le16 gives 0x80 then 0x3e.
std::string le32(int v) { return le16(v & 0xffff) + le16(v >> 16); }
// Most significant byte first, the byte order PNG uses for its numbers.
std::string be32(int v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string hugePng() {
    // The IHDR data is two be32 values and five bytes, 4 + 4 + 5 = 13, the length written before
    // the chunk type.
    std::string ihdr = be32(16000) + be32(16000) + std::string("\x08\x06\x00\x00\x00", 5);
    return kPngSignature + be32(13) + "IHDR" + ihdr + be32(0) + be32(4) + "IDAT" + std::string("\x78\x9c\x03\x00", 4) +
           be32(0) + be32(0) + "IEND" + be32(0);
}
std::string hugeJpeg() {
    std::string sof("\xff\xd8\xff\xc0\x00\x11\x08\x3e\x80\x3e\x80\x03", 12);
    for (char id : {1, 2, 3}) sof += std::string{id, '\x11', '\x00'};
    return sof + std::string("\xff\xd9", 2);
}
// Width and height of 16000 each, three zero bytes, then the ';' trailer that ends a GIF, with no
// image in between.
std::string hugeGif() { return "GIF89a" + le16(16000) + le16(16000) + std::string(3, '\0') + ";"; }
std::string hugeBmp() {
    // The first 14 bytes (BM, size, a zero word, offset) plus a 40-byte block come to 54, the
    // pixel offset given. The declared file size of 54 + 16 matches the 16 zero bytes appended.
    return "BM" + le32(54 + 16) + le32(0) + le32(54) + le32(40) + le32(16000) + le32(16000) + le16(1) + le16(24) +
           le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + std::string(16, '\0');
}

#ifdef KIVO_HAVE_MALLOC_HOOKS
// The hooks record only while gRecording is set, so allocations made by gtest and by building the
// inputs do not count.
std::atomic<bool> gRecording{false};
std::atomic<std::size_t> gLargestAllocation{0};
void onMalloc(const volatile void*, std::size_t size) {
    if (!gRecording) return;
    auto seen = gLargestAllocation.load();
    // On failure, compare_exchange_weak reloads seen, so the loop retries only while size still
    // exceeds the current maximum. Concurrent allocations therefore never lower the value.
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
    }
}
void onFree(const volatile void*) {}
#endif

TEST(Image, AnAbsurdDeclaredSizeIsRefusedBeforeItsPixelsAreAllocated) {
#ifdef KIVO_HAVE_MALLOC_HOOKS
    // Static, so the hooks are installed once per process even if the test repeats. The sanitizer
    // call returns non-zero once it has accepted them.
    static bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    ASSERT_TRUE(installed);
#endif
    const std::pair<std::string, std::string> cases[] = {{"png", hugePng()},
                                                         {"jpeg", hugeJpeg()},
                                                         {"gif", hugeGif()},
                                                         {"bmp", hugeBmp()},
                                                         {"tiff", rawTiff(16000, 16000, "")}};
    for (auto& [name, bytes] : cases) {
#ifdef KIVO_HAVE_MALLOC_HOOKS
        gLargestAllocation = 0;
        gRecording = true;
#endif
        EXPECT_FALSE(decodeImage(bytes)) << name;
#ifdef KIVO_HAVE_MALLOC_HOOKS
        gRecording = false;
        // The largest single allocation during each decode must stay under 1,048,576 bytes, far
        // below the 1,024,000,000 bytes that 16000 × 16000 RGBA pixels would need.
        EXPECT_LT(gLargestAllocation.load(), std::size_t{1} << 20) << name;
#endif
    }
}

TEST(PasteboardImage, TheFirstImageThatDecodesIsReencodedAsPng) {
    using namespace platform::pasteboard_type;
    using Item = platform::PasteboardItem;
    auto jpegSource = solid(8, 8, 30, 160, 220);
    auto pngSource = sampleBitmap();
    auto pngBytes = *encodePng(pngSource);
    struct Case {
        std::string name;
        std::vector<Item> items;
        std::optional<Bitmap> expected;
        int tolerance = 0;
    };
    // The cases show the order of the search. Items are tried in order, and types within an item
    // in order. Types that fail to decode are passed over, and bytes under a non-image type are
    // never tried.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"text only", {Item{{{string, "hello"}, {html, "<b>hello</b>"}}}}, std::nullopt},
        {"png", {Item{{{string, "caption"}, {png, pngBytes}}}}, pngSource},
        {"jpeg", {Item{{{jpeg, writeWith("jpeg", jpegSource)}}}}, jpegSource, 4},
        {"tiff header only", {Item{{{tiff, std::string("II*\0", 4)}}}}, std::nullopt},
        {"tiff", {Item{{{tiff, writeTiff(jpegSource, 3, COMPRESSION_LZW)}}}}, jpegSource},
        {"image bytes under a non-image type", {Item{{{string, pngBytes}, {fileUrl, pngBytes}}}}, std::nullopt},
        {"broken png, then a gif in the same item",
         {Item{{{png, pngBytes.substr(0, 30)}, {gif, kRedGif}}}},
         solid(1, 1, 255, 0, 0)},
        {"unreadable first item, image in the second",
         {Item{{{tiff, "garbage"}, {bmp, "garbage"}}}, Item{{{png, pngBytes}}}},
         pngSource},
        {"the first of two images wins", {Item{{{gif, kRedGif}}}, Item{{{png, pngBytes}}}}, solid(1, 1, 255, 0, 0)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pasteboard per case, so no earlier write carries into the next case.
        auto pasteboard = platform::makeModelPasteboard();
        pasteboard->writeItems(c.items);
        auto result = pasteboard->imagePng();
        // Presence is compared first. Where an image is expected, the result must be a PNG whose
        // pixels match within the case's tolerance, which is 4 only for the JPEG source.
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (!result) continue;
        EXPECT_EQ(result->substr(0, 8), kPngSignature);
        auto decoded = decodeImage(*result);
        ASSERT_TRUE(decoded);
        expectPixelsNear(*decoded, *c.expected, c.tolerance);
    }
}

}  // namespace
}  // namespace kivo
