#pragma once
// Image bytes to an 8-bit RGBA bitmap, and a bitmap to PNG bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// Straight (not premultiplied) RGBA, 4 bytes a pixel, rows top to bottom with no padding.
struct Bitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Images larger than this are refused before anything is allocated for their pixels: about
// 67 million pixels, enough for the largest camera sensors, and 256 MiB as RGBA.
inline constexpr std::uint64_t maxImagePixels = std::uint64_t{1} << 26;

// PNG, JPEG (baseline and progressive), GIF (first frame), TIFF (first image), BMP, PSD, TGA, PNM,
// PIC and Radiance HDR. None for anything unreadable, truncated or too large.
std::optional<Bitmap> decodeImage(std::string_view bytes);

// None when the bitmap's buffer does not match its size, or the size is empty or too large.
std::optional<std::string> encodePng(const Bitmap& bitmap);

}  // namespace kivo::platform
