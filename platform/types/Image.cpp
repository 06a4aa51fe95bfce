#include "platform/types/Image.h"

#include <png.h>
#include <stb/stb_image.h>
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <csetjmp>
#include <memory>
#include <mutex>

namespace kivo::platform {

namespace {

// Feeds the decoder from memory and notes whether it ever asked for bytes past the end: the
// decoder itself reads missing data as zeros, which would turn a cut-off JPEG or GIF into an
// image with a grey or empty part instead of no image.
struct ByteReader {
    const char* data;
    std::size_t size;
    std::size_t offset = 0;
    bool overrun = false;

    static int read(void* user, char* out, int wanted) {
        auto* self = static_cast<ByteReader*>(user);
        std::size_t remaining = self->size - self->offset;
        if (remaining == 0) {
            if (wanted > 0) self->overrun = true;
            return 0;
        }
        std::size_t n = std::min(remaining, static_cast<std::size_t>(std::max(wanted, 0)));
        std::memcpy(out, self->data + self->offset, n);
        self->offset += n;
        return static_cast<int>(n);
    }
    static void skip(void* user, int count) {
        auto* self = static_cast<ByteReader*>(user);
        if (count < 0) self->offset -= std::min(self->offset, static_cast<std::size_t>(-static_cast<long>(count)));
        else self->offset += std::min(self->size - self->offset, static_cast<std::size_t>(count));
    }
    static int eof(void* user) {
        auto* self = static_cast<ByteReader*>(user);
        return self->offset >= self->size;
    }
};

}  // namespace

namespace {

// libtiff reads through these from memory; a seek past the end is allowed (reads there fail).
struct TiffSource {
    const char* data;
    std::size_t size;
    std::uint64_t offset = 0;

    static tmsize_t read(thandle_t handle, void* out, tmsize_t wanted) {
        auto* self = static_cast<TiffSource*>(handle);
        if (wanted <= 0 || self->offset >= self->size) return 0;
        std::size_t n = std::min<std::uint64_t>(self->size - self->offset, static_cast<std::uint64_t>(wanted));
        std::memcpy(out, self->data + self->offset, n);
        self->offset += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return 0; }
    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        auto* self = static_cast<TiffSource*>(handle);
        std::uint64_t base = whence == SEEK_CUR ? self->offset : whence == SEEK_END ? self->size : 0;
        // toff_t is unsigned; a negative relative offset arrives as its two's complement.
        std::uint64_t target = base + offset;
        if ((whence != SEEK_SET && static_cast<std::int64_t>(offset) < 0 && target > base) ||
            target > (std::uint64_t{1} << 62))
            return static_cast<toff_t>(-1);
        self->offset = target;
        return target;
    }
    static int close(thandle_t) { return 0; }
    static toff_t length(thandle_t handle) { return static_cast<TiffSource*>(handle)->size; }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

int ignoreTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool isTiff(std::string_view bytes) {
    auto head = bytes.substr(0, 4);
    return head == std::string_view("II*\0", 4) || head == std::string_view("MM\0*", 4) ||
           head == std::string_view("II+\0", 4) || head == std::string_view("MM\0+", 4);
}

// The first image of a TIFF file.
std::optional<Bitmap> decodeTiff(std::string_view bytes) {
    // Messages that reach libtiff's process-wide handlers (those without a file) go nowhere
    // either: the library would print them on standard error.
    static std::once_flag silenced;
    std::call_once(silenced, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), &TIFFOpenOptionsFree);
    if (!options) return std::nullopt;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreTiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreTiffMessage, nullptr);
    // Enough for one strip of the largest accepted image at 16 bits a channel.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(maxImagePixels * 8));

    TiffSource source{bytes.data(), bytes.size()};
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
        TIFFClientOpenExt("memory", "rm", &source, &TiffSource::read, &TiffSource::write, &TiffSource::seek,
                          &TiffSource::close, &TiffSource::length, &TiffSource::map, &TiffSource::unmap, options.get()),
        &TIFFClose);
    if (!tiff) return std::nullopt;
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        return std::nullopt;
    if (width == 0 || height == 0 || std::uint64_t{width} * height > maxImagePixels) return std::nullopt;
    char message[1024];
    if (!TIFFRGBAImageOK(tiff.get(), message)) return std::nullopt;

    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
        return std::nullopt;

    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.rgba.resize(raster.size() * 4);
    auto* out = bitmap.rgba.data();
    for (std::uint32_t pixel : raster) {
        unsigned r = TIFFGetR(pixel), g = TIFFGetG(pixel), b = TIFFGetB(pixel), a = TIFFGetA(pixel);
        // libtiff hands out premultiplied colour; a bitmap holds straight colour.
        if (a != 0 && a != 255) {
            r = std::min(255u, (r * 255 + a / 2) / a);
            g = std::min(255u, (g * 255 + a / 2) / a);
            b = std::min(255u, (b * 255 + a / 2) / a);
        }
        *out++ = static_cast<std::uint8_t>(r);
        *out++ = static_cast<std::uint8_t>(g);
        *out++ = static_cast<std::uint8_t>(b);
        *out++ = static_cast<std::uint8_t>(a);
    }
    return bitmap;
}

}  // namespace

std::optional<Bitmap> decodeImage(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    if (isTiff(bytes)) return decodeTiff(bytes);
    auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    int length = static_cast<int>(bytes.size());

    // Only the header is read here, so a tiny file that claims a huge size costs nothing.
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels)) return std::nullopt;
    if (width <= 0 || height <= 0) return std::nullopt;
    std::uint64_t cost = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // Radiance images pass through a float buffer four times the size of the result.
    if (stbi_is_hdr_from_memory(data, length)) cost *= 4;
    if (cost > maxImagePixels) return std::nullopt;

    ByteReader reader{bytes.data(), bytes.size()};
    stbi_io_callbacks callbacks{&ByteReader::read, &ByteReader::skip, &ByteReader::eof};
    int decodedWidth = 0, decodedHeight = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_callbacks(&callbacks, &reader, &decodedWidth, &decodedHeight, &channels, 4),
        &stbi_image_free);
    if (!pixels || reader.overrun || decodedWidth != width || decodedHeight != height) return std::nullopt;

    Bitmap bitmap;
    bitmap.width = static_cast<std::uint32_t>(width);
    bitmap.height = static_cast<std::uint32_t>(height);
    bitmap.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
    return bitmap;
}

namespace {

struct PngSink {
    std::string* out;
};

[[noreturn]] void onPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onPngWarning(png_structp, png_const_charp) {}

void writePngBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        sink->out->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        failed = true;
    }
    // Outside the handler: libpng leaves by longjmp.
    if (failed) png_error(png, "out of memory");
}

void flushPng(png_structp) {}

// Nothing with a destructor may live in this frame: libpng reports errors by longjmp.
bool writePng(const Bitmap& bitmap, png_bytep* rows, std::string& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    PngSink sink{&out};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, writePngBytes, flushPng);
    png_set_IHDR(png, info, bitmap.width, bitmap.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::optional<std::string> encodePng(const Bitmap& bitmap) {
    std::uint64_t pixels = std::uint64_t{bitmap.width} * bitmap.height;
    if (pixels == 0 || pixels > maxImagePixels || bitmap.rgba.size() != pixels * 4) return std::nullopt;
    std::vector<png_bytep> rows(bitmap.height);
    std::size_t stride = std::size_t{bitmap.width} * 4;
    // libpng only reads the rows it is given for writing.
    auto* base = const_cast<png_bytep>(bitmap.rgba.data());
    for (std::uint32_t y = 0; y < bitmap.height; ++y) rows[y] = base + y * stride;
    std::string out;
    if (!writePng(bitmap, rows.data(), out)) return std::nullopt;
    return out;
}

}  // namespace kivo::platform
