// The encoder against the standard's vectors (every tail length) and a plain reference.

#include "platform/core/Base64.h"

#include <gtest/gtest.h>

#include <random>

namespace kivo {
namespace {

// One character per six bits, the obvious way.
std::string reference(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Each byte adds 8 pending bits, and each character takes the top 6 of them, so at most 13
        // bits are ever pending and the 32-bit word is wide enough.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out += alphabet[(bits >> (count -= 6)) & 63];
    }
    // One or two leftover bytes leave 2 or 4 bits, which are padded with zeros to six. For "f",
    // two characters come out, and the loop below adds "==" to reach 4.
    if (count) out += alphabet[(bits << (6 - count)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

TEST(Base64Test, EncodesTheStandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(platform::base64Encode(bytes), text);
        // Decoding each vector must give back the exact bytes, the empty input included.
        EXPECT_EQ(platform::base64Decode(text), bytes);
    }
}

TEST(Base64Test, AgreesWithTheReferenceAndReadsBack) {
    std::mt19937 random(3);
    // Sizes 1 to 14 cover every tail length several times, the 255–257 sizes sit around a
    // byte-count boundary, and the last size is 1 MiB. The fixed seed makes every run use the same
    // bytes.
    for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 255u, 256u, 257u, 4096u, 1u << 20}) {
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        auto text = platform::base64Encode(bytes);
        EXPECT_EQ(text, reference(bytes)) << size;
        EXPECT_EQ(platform::base64Decode(text), bytes) << size;
    }
}

}  // namespace
}  // namespace kivo
