/*
 * Turns bytes into padded Base64 text and strictly back. The encoder looks up 12-bit groups in a
 * table of character pairs: first six bytes per 8-byte load, then three-byte groups, then a padded
 * tail of one or two bytes. The decoder maps each character through a 256-entry table in which -1
 * marks characters outside the alphabet, and it gives none when the text's length, characters,
 * padding or padding bits are off.
 */
#include "platform/core/Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kivo::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    // '=' is not in the alphabet, so its entry stays -1 and it is accepted only where the decoder
    // checks for padding.
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = makeDecodeTable();

// The two characters of every 12-bit group: half the lookups of one table of 64, and at 8 KiB
// it stays in the first-level cache.
struct Pairs {
    char chars[4096][2];
};
constexpr Pairs makePairs() {
    Pairs pairs{};
    for (int i = 0; i < 4096; ++i) {
        pairs.chars[i][0] = kAlphabet[i >> 6];
        pairs.chars[i][1] = kAlphabet[i & 63];
    }
    return pairs;
}
constexpr Pairs kPairs = makePairs();

}  // namespace

void base64EncodeTo(std::string_view bytes, char* to) {
    auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t full = bytes.size() / 3 * 3, o = 0, i = 0;
    // Six bytes at a time from one 8-byte load, while two bytes beyond them can be read.
    for (; i + 8 <= bytes.size(); i += 6, o += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        // After the swap the first byte sits in the top bits on any host, so shifts 52, 40, 28 and
        // 16 take the four 12-bit groups of six bytes, and the low 16 bits are left for the next
        // round.
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        std::memcpy(to + o, kPairs.chars[(word >> 52) & 0xFFF], 2);
        std::memcpy(to + o + 2, kPairs.chars[(word >> 40) & 0xFFF], 2);
        std::memcpy(to + o + 4, kPairs.chars[(word >> 28) & 0xFFF], 2);
        std::memcpy(to + o + 6, kPairs.chars[(word >> 16) & 0xFFF], 2);
    }
    for (; i < full; i += 3, o += 4) {
        // Example: "Man" is 0x4D616E; its groups 0x4D6 and 0x16E give the pairs "TW" and "Fu".
        std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        std::memcpy(to + o, kPairs.chars[n >> 12], 2);
        std::memcpy(to + o + 2, kPairs.chars[n & 0xFFF], 2);
    }
    std::size_t rest = bytes.size() - full;
    // Example: the single byte 0xFF gives n = 0xFF0000, read as indices 63 and 48, so "/w==".
    if (rest) {
        std::uint32_t n = in[full] << 16;
        if (rest == 2) n |= in[full + 1] << 8;
        to[o++] = kAlphabet[n >> 18];
        to[o++] = kAlphabet[(n >> 12) & 63];
        to[o++] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        to[o++] = '=';
    }
}

std::string base64Encode(std::string_view bytes) {
    std::string out(base64EncodedLength(bytes.size()), '\0');
    base64EncodeTo(bytes, out.data());
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Only a trailing '=' counts as padding; an '=' anywhere earlier fails the table lookup below.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            std::int8_t d;
            if (c == '=' && last && j >= 4 - padding) d = 0;
            else if ((d = kDecode[static_cast<unsigned char>(c)]) < 0) return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>(n >> 16));
        if (!(last && padding == 2)) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (!(last && padding >= 1)) out.push_back(static_cast<char>(n & 0xFF));
        // Bits under the padding must be zero, as a canonical encoder writes them.
        if (last && padding == 1 && (n & 0xFF)) return std::nullopt;
        if (last && padding == 2 && (n & 0xFFFF)) return std::nullopt;
    }
    return out;
}

}  // namespace kivo::platform
