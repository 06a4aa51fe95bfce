/*
 * Reads typed values out of Boost.JSON objects, where a member of another type counts as absent,
 * checks and repairs UTF-8, and writes JSON within a size limit. The UTF-8 checks share
 * sequenceLength, which accepts one well-formed sequence or else measures the maximal subpart to
 * replace; firstInvalid skips ASCII eight bytes at a time before calling it. serializeBounded
 * drives BoundedWriter, which writes arrays, objects and unescaped strings itself down to depth
 * 64, hands everything else to Boost's serializer in 4 KiB pieces, and reports false once the
 * output would pass the limit.
 */
#include "platform/core/Json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace kivo::platform::json {

const value* find(const object& o, std::string_view key) { return o.if_contains(key); }

std::optional<std::string> optionalString(const object& o, std::string_view key) {
    // The text is copied into the result; a member that is not a string gives nullopt, just as an
    // absent one does.
    if (auto* v = find(o, key); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

std::optional<bool> optionalBool(const object& o, std::string_view key) {
    if (auto* v = find(o, key); v && v->is_bool()) return v->get_bool();
    return std::nullopt;
}

std::optional<double> optionalNumber(const object& o, std::string_view key) {
    auto* v = find(o, key);
    if (!v) return std::nullopt;
    switch (v->kind()) {
    // Integers above 2^53 may round: 9007199254740993 comes back as 9007199254740992.
    case boost::json::kind::int64: return static_cast<double>(v->get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v->get_uint64());
    case boost::json::kind::double_: return v->get_double();
    default: return std::nullopt;
    }
}

namespace {

// 2^63 as a double: the first value beyond the signed range.
constexpr double kTwoPow63 = 9223372036854775808.0;

std::optional<std::int64_t> asExactInt64(const value& v) {
    switch (v.kind()) {
    case boost::json::kind::int64: return v.get_int64();
    case boost::json::kind::uint64:
        // Unsigned values above the signed maximum are absent rather than wrapped to a negative
        // number.
        if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v.get_uint64());
        return std::nullopt;
    case boost::json::kind::double_: {
        double d = v.get_double();
        // -2^63 is itself an int64, so its bound is inclusive, while 2^63 is not and its bound is
        // exclusive; 1e300 and 2.5 both give nullopt.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwoPow63 && d < kTwoPow63)
            return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

std::optional<std::uint64_t> asExactUInt64(const value& v) {
    switch (v.kind()) {
    case boost::json::kind::int64:
        if (v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
        return std::nullopt;
    case boost::json::kind::uint64: return v.get_uint64();
    case boost::json::kind::double_: {
        double d = v.get_double();
        // The bound is 2^64, exclusive; the largest double below it is 2^64 - 2048, which converts
        // exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < 2 * kTwoPow63)
            return static_cast<std::uint64_t>(d);
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<std::int64_t> exactInt64(const object& o, std::string_view key) {
    // An absent key and a present value that is not an exact integer both give nullopt.
    if (auto* v = find(o, key)) return asExactInt64(*v);
    return std::nullopt;
}

std::optional<std::uint64_t> exactUInt64(const object& o, std::string_view key) {
    if (auto* v = find(o, key)) return asExactUInt64(*v);
    return std::nullopt;
}

const object* optionalObject(const object& o, std::string_view key) {
    if (auto* v = find(o, key)) return v->if_object();
    return nullptr;
}

namespace {

// Length of the well-formed UTF-8 sequence at `p`, or 0 when it is not one. When it is not,
// `*subpart` receives the length of its maximal subpart (at least 1).
std::size_t sequenceLength(const unsigned char* p, const unsigned char* end, std::size_t* subpart) {
    unsigned char c = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // ASCII returns at once and leaves *subpart untouched.
    if (c < 0x80) return 1;
    // Only the second byte has a narrowed range: E0 and F0 exclude overlong forms, ED excludes
    // surrogates and F4 code points above U+10FFFF; C0, C1, F5 to FF and lone continuation bytes
    // fall to the else.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else {
        *subpart = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // A sequence cut off by the end of the text ends the scan, so its subpart is the bytes
        // that are present.
        if (p + i >= end) break;
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    // Example: E1 80 41 stops at 0x41 with i = 2, so E1 80 is one subpart; E0 80 stops at i = 1
    // because 0x80 is below 0xA0.
    if (i > need) return need + 1;
    *subpart = i;
    return 0;
}

// Offset of the first byte that starts an invalid sequence, or the size when all is valid.
std::size_t firstInvalid(std::string_view text) {
    auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    auto* p = begin;
    auto* end = begin + text.size();
    while (p < end) {
        // Plain ASCII, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // Any byte with its top bit set stops the fast path, and the sequence check then takes
            // over from that word.
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        std::size_t subpart = 0;
        std::size_t n = sequenceLength(p, end, &subpart);
        if (n == 0) return static_cast<std::size_t>(p - begin);
        p += n;
    }
    return text.size();
}

}  // namespace

bool isValidUtf8(std::string_view text) { return firstInvalid(text) == text.size(); }

std::string repairUtf8(std::string text) {
    std::size_t bad = firstInvalid(text);
    if (bad == text.size()) return text;
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + 16);
    // The prefix before the first bad byte is known to be valid and is copied in one piece.
    out.append(text, 0, bad);
    auto* p = reinterpret_cast<const unsigned char*>(text.data()) + bad;
    auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
    while (p < end) {
        std::size_t subpart = 0;
        std::size_t n = sequenceLength(p, end, &subpart);
        if (n == 0) {
            out.append(kReplacement, 3);
            // Each maximal subpart becomes one U+FFFD of three bytes, so a lone 0xFF grows from
            // one byte to three.
            p += subpart;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

bool isSerializable(const value& root) {
    // An explicit stack instead of recursion, so nesting depth cannot exhaust the call stack;
    // object keys and non-double values are not inspected.
    std::vector<const value*> pending{&root};
    while (!pending.empty()) {
        const value* v = pending.back();
        pending.pop_back();
        switch (v->kind()) {
        case boost::json::kind::double_:
            if (!std::isfinite(v->get_double())) return false;
            break;
        case boost::json::kind::array:
            for (auto& e : v->get_array()) pending.push_back(&e);
            break;
        case boost::json::kind::object:
            for (auto& e : v->get_object()) pending.push_back(&e.value());
            break;
        default: break;
        }
    }
    return true;
}

namespace {

// Whether a JSON writer must escape a byte of `s`: a quote, a backslash or a control character.
bool needsEscape(std::string_view s) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    // Whole blocks without an early exit, so that the compiler vectorises the test.
    constexpr std::size_t kBlock = 64;
    // Example: 150 bytes are tested as two blocks of 64, then 22 bytes one by one; bytes of 0x80
    // and above never count as needing escape.
    for (; i + kBlock <= n; i += kBlock) {
        // Byte-wide flags: wider ones would quarter the lanes.
        unsigned char found = 0;
        for (std::size_t k = 0; k < kBlock; ++k) {
            unsigned char c = p[i + k];
            found |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\'));
        }
        if (found) return true;
    }
    for (; i < n; ++i)
        if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\') return true;
    return false;
}

// Writes the same text as Boost.JSON's serializer, but copies texts that need no escaping in one
// piece: replies carry texts of megabytes (Base64), which the serializer would check byte by byte.
class BoundedWriter {
public:
    BoundedWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

    // Returns false as soon as the output has passed the limit; containers are checked again after
    // their closing bracket.
    bool write(const value& v, int depth = 0) {
        switch (v.kind()) {
        case boost::json::kind::string: return text(v.get_string());
        case boost::json::kind::array: {
            // At depth 64 the whole subtree goes to the serializer, so recursion through write()
            // stops there.
            if (depth >= kMaxDepth) return serialized(&v);
            out_ += '[';
            bool first = true;
            for (auto& element : v.get_array()) {
                if (!first) out_ += ',';
                first = false;
                if (!write(element, depth + 1)) return false;
            }
            out_ += ']';
            return out_.size() <= limit_;
        }
        case boost::json::kind::object: {
            if (depth >= kMaxDepth) return serialized(&v);
            out_ += '{';
            bool first = true;
            for (auto& member : v.get_object()) {
                if (!first) out_ += ',';
                first = false;
                // Keys go through text() as well, so they get the same escaping and the same
                // bound.
                if (!text(member.key())) return false;
                out_ += ':';
                if (!write(member.value(), depth + 1)) return false;
            }
            out_ += '}';
            return out_.size() <= limit_;
        }
        default: return serialized(&v);
        }
    }

private:
    // Deeper values go to the serializer, which keeps its own stack.
    static constexpr int kMaxDepth = 64;

    bool text(std::string_view s) {
        // A text with a quote, backslash or control byte is written, quotes included, by Boost's
        // serializer, so its escapes match that serializer's.
        if (needsEscape(s)) {
            boost::json::serializer serializer;
            serializer.reset(s);
            return drain(serializer);
        }
        // The free room, which stays zero rather than wrapping when out_ is already past limit_:
        // with limit 100 and 98 bytes written, a 1-byte text needs 3 and fails.
        if (s.size() + 2 > limit_ - std::min(limit_, out_.size())) return false;
        // Room for what usually follows a large text, so that closing the reply copies nothing.
        if (s.size() > kReserveFrom) out_.reserve(out_.size() + s.size() + 4096);
        out_ += '"';
        out_.append(s);
        out_ += '"';
        return true;
    }

    bool serialized(const value* v) {
        boost::json::serializer serializer;
        serializer.reset(v);
        return drain(serializer);
    }

    bool drain(boost::json::serializer& serializer) {
        char buffer[4096];
        while (!serializer.done()) {
            auto written = serializer.read(buffer, sizeof buffer);
            // Each 4 KiB piece is checked against the free room before it is appended, so drain
            // never writes past the limit.
            if (written.size() > limit_ - std::min(limit_, out_.size())) return false;
            out_.append(written.data(), written.size());
        }
        return true;
    }

    static constexpr std::size_t kReserveFrom = 64 * 1024;
    std::string& out_;
    std::size_t limit_;
};

}  // namespace

bool serializeBounded(const value& v, std::string& out, std::size_t limit) {
    // Text already in `out` counts toward the limit, so a string already longer than it fails at
    // once.
    if (out.size() > limit) return false;
    return BoundedWriter(out, limit).write(v) && out.size() <= limit;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // Example: U+00E9 gives 0xC3 0xA9, from 0xE9 >> 6 = 3 and 0xE9 & 0x3F = 0x29.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace kivo::platform::json
