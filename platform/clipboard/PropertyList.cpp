/*
 * Reads and writes property lists in two forms: the binary form, which parse chooses when the
 * bytes begin with its eight-byte header, and the XML form otherwise. BinaryReader walks the
 * object table from the trailer's top object. It checks every offset, reference and length against
 * the file's bounds and charges each object to node and byte budgets. XmlReader is a hand-written
 * scanner over the text that accepts only the plist elements. Both readers build dictionaries
 * through DictionaryBuilder, so a repeated key keeps its first place and its last value. The
 * writers go the other way; the binary one numbers objects in the order it emits them, root first.
 */
#include "platform/clipboard/PropertyList.h"

#include "platform/core/Base64.h"
#include "platform/core/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace kivo::platform::plist {

// Linear scan returning the first entry with the key. A dictionary built by DictionaryBuilder
// holds each key once, so for parsed documents the first match is the only one.
const Value* Dictionary::find(std::string_view key) const {
    for (auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

namespace {


// Collects a dictionary's entries, a later duplicate key replacing the earlier value in place.
class DictionaryBuilder {
public:
    // index_ records the position a key first took, and try_emplace leaves it unchanged on a
    // repeat. Keys a, b, a therefore give the entries [a: third value, b: second value].
    void add(std::string key, Value value) {
        auto [it, inserted] = index_.try_emplace(key, dict_.entries.size());
        if (inserted) dict_.entries.emplace_back(std::move(key), std::move(value));
        else dict_.entries[it->second].second = std::move(value);
    }
    Dictionary take() { return std::move(dict_); }

private:
    Dictionary dict_;
    // Maps each key to its position in dict_.entries, so a repeat is found without scanning.
    std::unordered_map<std::string, std::size_t> index_;
};

// ---- Binary form ----

std::uint64_t readBigEndian(const unsigned char* p, std::size_t n) {
    // Reads n bytes, most significant first, into an unsigned value; the bytes 01 2C give 300.
    // Callers keep n at 8 or below, so nothing is shifted out.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Fixed sizes of the binary form: the trailer at the end of the file and the "bplist00" header at
// its start.
constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kHeaderSize = 8;

class BinaryReader {
public:
    explicit BinaryReader(std::string_view bytes)
        : d_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    // Validates the trailer before reading any object, so every later offset, reference and length
    // can be checked against tableOffset_ alone. Returns none on the first rule the file breaks,
    // and otherwise the tree below the top object.
    std::optional<Value> read() {
        if (size_ < kHeaderSize + kTrailerSize) return std::nullopt;
        const unsigned char* trailer = d_ + size_ - kTrailerSize;
        // Trailer bytes 6 and 7 (counting from 0) give the width of one table offset and of one
        // object reference. Bytes 8, 16 and 24 start the object count, the top object's index and
        // the offset table's start.
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        count_ = readBigEndian(trailer + 8, 8);
        std::uint64_t top = readBigEndian(trailer + 16, 8);
        tableOffset_ = readBigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return std::nullopt;
        // There must be at least one object, and the top one must be among them.
        if (count_ < 1 || top >= count_) return std::nullopt;
        // Objects lie between the header and the offset table, which ends where the trailer begins.
        std::uint64_t tableEnd = size_ - kTrailerSize;
        // The table starts after the header and ends no later than the start of the trailer.
        if (tableOffset_ <= kHeaderSize || tableOffset_ > tableEnd) return std::nullopt;
        // The table must hold count_ offsets: a 40-byte table of 4-byte offsets holds at most 10.
        // Dividing the room, rather than multiplying count_, keeps a huge count from overflowing.
        if (count_ > (tableEnd - tableOffset_) / offsetSize_) return std::nullopt;
        // A reference too narrow to name every object, or one object per byte more than there are bytes.
        if (refSize_ < 8 && count_ - 1 > (std::uint64_t{1} << (8 * refSize_)) - 1) return std::nullopt;
        // Each object takes at least its marker byte, so with tableOffset_ at 20 at most 12
        // objects fit.
        if (count_ > tableOffset_ - kHeaderSize) return std::nullopt;

        // active_ marks the containers on the current path from the top object. A container that
        // refers back to one of its own ancestors is then refused instead of recursing without
        // end.
        active_.assign(count_, false);
        // A tree needs at most one value per reference byte; sharing beyond this is an expansion
        // attack (each level of an array referring twice to the next doubles the result).
        nodeBudget_ = size_ + 16;
        // Every string or data byte copied from the file is charged here, once for each time its
        // object is reached. Eight bytes per input byte plus 64 KiB caps what shared strings can
        // inflate to.
        byteBudget_ = 8 * static_cast<std::uint64_t>(size_) + 65536;
        return object(top, 0);
    }

private:
    const unsigned char* d_;
    std::size_t size_;
    // Widths from the trailer; read() has checked that each is 1 to 8 before any object is read.
    unsigned offsetSize_ = 0, refSize_ = 0;
    // count_ and tableOffset_ bound every index and object position read later.
    std::uint64_t count_ = 0, tableOffset_ = 0;
    std::vector<bool> active_;
    // What is left of the node and byte budgets set in read().
    std::uint64_t nodeBudget_ = 0, byteBudget_ = 0;

    // Deducts from the byte budget, failing and leaving it unchanged when too little is left.
    bool spend(std::uint64_t bytes) {
        if (bytes > byteBudget_) return false;
        byteBudget_ -= bytes;
        return true;
    }

    // The length of a variable-sized object: its marker's low nibble, or an integer object that
    // follows when the nibble is 0xF.
    std::optional<std::uint64_t> length(unsigned info, std::uint64_t& pos) {
        // A nibble below 15 is the length itself.
        if (info != 0xF) return info;
        if (pos >= tableOffset_) return std::nullopt;
        unsigned marker = d_[pos];
        // Otherwise an integer object must follow before the table: marker 0x1N with N at most 3,
        // giving 1, 2, 4 or 8 bytes.
        if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) return std::nullopt;
        std::uint64_t n = std::uint64_t{1} << (marker & 0xF);
        // The integer's bytes must end before the table. pos moves past them so that the caller
        // reads the contents from there.
        if (n > tableOffset_ - pos - 1) return std::nullopt;
        std::uint64_t v = readBigEndian(d_ + pos + 1, n);
        pos += 1 + n;
        return v;
    }

    std::optional<Value> object(std::uint64_t index, int depth) {
        // Fails past the depth limit, on an object already on the current path, or once the node
        // budget is spent. Every object reached costs one node, even one reached before through
        // another reference.
        if (depth > maxDepth || active_[index] || nodeBudget_ == 0) return std::nullopt;
        --nodeBudget_;
        // index is below count_ here, and read() checked that count_ offsets fit in the table, so
        // this read stays inside the file.
        std::uint64_t offset = readBigEndian(d_ + tableOffset_ + index * offsetSize_, offsetSize_);
        // An object must start in the region between the header and the table.
        if (offset < kHeaderSize || offset >= tableOffset_) return std::nullopt;
        unsigned marker = d_[offset];
        unsigned info = marker & 0xF;
        std::uint64_t pos = offset + 1;
        // The bytes left between the object's contents and the table; this bounds the fixed-size
        // contents.
        std::uint64_t room = tableOffset_ - pos;

        switch (marker >> 4) {
        // Null, false and true are whole markers (0x00, 0x08, 0x09); any other 0x0N is refused.
        case 0x0:
            if (marker == 0x00) return Value(Null{});
            if (marker == 0x08) return Value(false);
            if (marker == 0x09) return Value(true);
            return std::nullopt;
        // The nibble gives the width as a power of two, 1 to 16 bytes. Widths below 8 are read as
        // unsigned, so a negative integer needs 8 or 16 bytes.
        case 0x1: {
            if (info > 4) return std::nullopt;
            std::uint64_t n = std::uint64_t{1} << info;
            if (n > room) return std::nullopt;
            const unsigned char* p = d_ + pos;
            if (n < 8) return Value(static_cast<std::int64_t>(readBigEndian(p, n)));
            // Eight bytes are taken as two's complement, so FF FF FF FF FF FF FF FE reads as -2.
            if (n == 8) return Value(static_cast<std::int64_t>(readBigEndian(p, 8)));
            // 128 bits: only values that fit 64-bit signed, i.e. the high half is the sign of the low.
            std::uint64_t high = readBigEndian(p, 8), low = readBigEndian(p + 8, 8);
            bool negative = (low >> 63) != 0;
            // High 0 with low 5 reads as 5. High all ones with low 0x7FFFFFFFFFFFFFFF is refused,
            // because the low half's sign bit is clear.
            if (high != (negative ? ~std::uint64_t{0} : 0)) return std::nullopt;
            return Value(static_cast<std::int64_t>(low));
        }
        // Nibble 2 is a 4-byte float, widened to double, and nibble 3 an 8-byte double. The bits
        // are copied in after readBigEndian has already turned them into the host's order.
        case 0x2: {
            if (info == 2 && room >= 4) {
                std::uint32_t bits = static_cast<std::uint32_t>(readBigEndian(d_ + pos, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                return Value(static_cast<double>(f));
            }
            if (info == 3 && room >= 8) {
                std::uint64_t bits = readBigEndian(d_ + pos, 8);
                double v;
                std::memcpy(&v, &bits, 8);
                return Value(v);
            }
            return std::nullopt;
        }
        // A date is only the marker 0x33 followed by an 8-byte double of seconds; other 0x3N
        // markers are refused.
        case 0x3: {
            if (marker != 0x33 || room < 8) return std::nullopt;
            std::uint64_t bits = readBigEndian(d_ + pos, 8);
            double v;
            std::memcpy(&v, &bits, 8);
            return Value(Date{v});
        }
        // Marker 0x4 is raw data and 0x5 ASCII text, both n bytes long. The bytes must lie before
        // the table and are charged to the byte budget before being copied.
        case 0x4:
        case 0x5: {
            auto n = length(info, pos);
            if (!n || *n > tableOffset_ - pos || !spend(*n)) return std::nullopt;
            std::string bytes(reinterpret_cast<const char*>(d_ + pos), *n);
            if ((marker >> 4) == 0x4) return Value(Data{std::move(bytes)});
            // ASCII only: a byte with its top bit set refuses the string; it is not repaired.
            for (unsigned char c : bytes)
                if (c >= 0x80) return std::nullopt;
            return Value(std::move(bytes));
        }
        // Marker 0x6 holds n UTF-16 units of two bytes each. Charging 3 bytes per unit covers the
        // most UTF-8 that one unit can become.
        case 0x6: {
            auto n = length(info, pos);
            if (!n || *n > (tableOffset_ - pos) / 2 || !spend(*n * 3)) return std::nullopt;
            return Value(utf16(d_ + pos, *n));
        }
        // A UID's nibble is its byte count less one, so 0x80 to 0x87 give 1 to 8 bytes and larger
        // nibbles are refused.
        case 0x8: {
            std::uint64_t n = info + 1;
            if (n > 8 || n > room) return std::nullopt;
            return Value(Uid{readBigEndian(d_ + pos, n)});
        }
        // An array is n references of refSize_ bytes that must fit before the table. Its own index
        // stays marked active while its children are read and is cleared on success; a failure
        // abandons the whole parse.
        case 0xA: {
            auto n = length(info, pos);
            if (!n || *n > (tableOffset_ - pos) / refSize_) return std::nullopt;
            active_[index] = true;
            Array array;
            array.reserve(*n);
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto child = reference(pos + i * refSize_, depth);
                if (!child) return std::nullopt;
                array.push_back(std::move(*child));
            }
            active_[index] = false;
            return Value(std::move(array));
        }
        // A dictionary holds n key references followed by n value references, so both halves must
        // fit. Key i is at pos + i·refSize_ and its value at pos + (n + i)·refSize_.
        case 0xD: {
            auto n = length(info, pos);
            if (!n || *n > (tableOffset_ - pos) / refSize_ / 2) return std::nullopt;
            active_[index] = true;
            DictionaryBuilder dict;
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto key = reference(pos + i * refSize_, depth);
                // A key that is not a string refuses the whole dictionary.
                if (!key || !key->string()) return std::nullopt;
                auto value = reference(pos + (*n + i) * refSize_, depth);
                if (!value) return std::nullopt;
                dict.add(std::move(std::get<std::string>(key->storage)), std::move(*value));
            }
            active_[index] = false;
            return Value(dict.take());
        }
        default:
            return std::nullopt;
        }
    }

    // pos lies within the references that object() bounded against the table. The reference must
    // name an object in the table, and each step down adds one to the depth.
    std::optional<Value> reference(std::uint64_t pos, int depth) {
        std::uint64_t ref = readBigEndian(d_ + pos, refSize_);
        if (ref >= count_) return std::nullopt;
        return object(ref, depth + 1);
    }

    // Converts big-endian UTF-16 to UTF-8. A high surrogate followed by a low one forms one code
    // point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    static std::string utf16(const unsigned char* p, std::uint64_t units) {
        std::string out;
        out.reserve(units);
        for (std::uint64_t i = 0; i < units; ++i) {
            char32_t c = static_cast<char32_t>(readBigEndian(p + 2 * i, 2));
            // A high surrogate in the last unit has no partner to read and falls through to the
            // replacement below.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
                char32_t low = static_cast<char32_t>(readBigEndian(p + 2 * i + 2, 2));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    json::appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // A surrogate without its partner has no UTF-8 form.
            json::appendUtf8(out, (c >= 0xD800 && c <= 0xDFFF) ? U'\uFFFD' : c);
        }
        return out;
    }
};

// ---- XML form ----

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips the four XML space characters from both ends; other white space, such as a form feed,
// stays.
std::string_view trimXmlSpace(std::string_view s) {
    while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Counts days from 1970-01-01 to a proleptic Gregorian date. Years are counted from March, so the
// leap day ends each counted year. Tracing 1970-01-01: era 4, year of era 369, day of year 306,
// day of era 135080, and 4·146097 + 135080 − 719468 = 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count in the previous year, whose leap day they follow.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The subtraction makes negative years round down rather
    // than toward zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1. For March this gives d − 1, and (153·mp + 2) / 5 is
    // the number of days before month mp of the March-based year.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: 11323 days gives 2001-01-01, as dateText relies on.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year within the era: the division by 365 is corrected for the leap days at the 4-, 100- and
    // 400-year marks.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February of the next year, which
    // the year line adds back.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Days from 1970-01-01 to 2001-01-01 (11323), the origin of Date's seconds.
const std::int64_t kDays2001 = daysFromCivil(2001, 1, 1);

// Accepts only the exact 20-character UTC form after trimming; fractions and offsets are refused.
std::optional<Date> parseDate(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SSZ
    s = trimXmlSpace(s);
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
        return std::nullopt;
    // Reads n digits starting at `at`; a non-digit yields -1, which the range checks below refuse.
    auto number = [&](std::size_t at, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return std::nullopt;
    // February is allowed 29 days here, and the leap test refuses the 29th in common years: 1900
    // is not a leap year, 2000 is.
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
    std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDays2001;
    // Seconds since 2001-01-01T00:00:00Z: 2001-01-02T00:00:01Z gives 86401, and a date before 2001
    // gives a negative value.
    return Date{static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second)};
}

// A leading plus is allowed. Text that from_chars does not consume whole, or a value outside
// 64-bit signed, refuses the integer.
std::optional<std::int64_t> parseInteger(std::string_view s) {
    s = trimXmlSpace(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Lower-cases a copy only to recognise the words for NaN and the infinities.
std::optional<double> parseReal(std::string_view s) {
    s = trimXmlSpace(s);
    std::string lower;
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
        return std::numeric_limits<double>::infinity();
    if (lower == "-inf" || lower == "-infinity") return -std::numeric_limits<double>::infinity();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Decimal notation only: the words above are the one way to write what is not a number.
    std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
    // After an optional sign the text must begin with a digit or a point, which keeps from_chars
    // from accepting its own spellings of infinity or NaN.
    if (digits.empty() || !((digits.front() >= '0' && digits.front() <= '9') || digits.front() == '.'))
        return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing text refuses the number, even when the number is out of range.
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large reads as infinity and too small as zero, as a decimal reader rounds them.
        auto e = s.find_first_of("eE");
        // The exponent's sign decides the result: "1e-400" gives 0 and "-1e400" gives minus
        // infinity.
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return s.front() == '-' ? -magnitude : magnitude;
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

class XmlReader {
public:
    explicit XmlReader(std::string_view s) : s_(s) {}

    // Skips a UTF-8 byte order mark and demands valid UTF-8 for the rest. Then it requires exactly
    // one plist element around one value, with only comments, processing instructions and white
    // space around it.
    std::optional<Value> read() {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
        if (!json::isValidUtf8(s_.substr(p_))) return std::nullopt;
        if (!skipMisc(true)) return std::nullopt;
        Tag root;
        // The root element must be plist; its attributes, such as version, are ignored.
        if (!startTag(root) || root.name != "plist" || root.selfClosing) return std::nullopt;
        if (!skipMisc(false)) return std::nullopt;
        auto value = this->value(1);
        // p_ must reach the end, so anything after the closing tag other than comments, processing
        // instructions and white space refuses the document.
        if (!value || !skipMisc(false) || !endTag("plist") || !skipMisc(false) || p_ != s_.size())
            return std::nullopt;
        return value;
    }

private:
    std::string_view s_;
    std::size_t p_ = 0;

    struct Tag {
        std::string_view name;
        bool selfClosing = false;
    };

    // Compares at p_ without moving. substr clamps at the end, so a prefix longer than what is
    // left never matches.
    bool startsWith(std::string_view prefix) const { return s_.substr(p_, prefix.size()) == prefix; }

    // Moves past the next terminator. Returns false when there is none, leaving p_ where it was.
    bool skipPast(std::string_view terminator) {
        auto at = s_.find(terminator, p_);
        if (at == std::string_view::npos) return false;
        p_ = at + terminator.size();
        return true;
    }

    // White space, comments, processing instructions and (in the prolog) a document type
    // declaration, whose internal subset is passed over and never applied.
    bool skipMisc(bool prolog) {
        for (;;) {
            while (p_ < s_.size() && isXmlSpace(s_[p_])) ++p_;
            // An unterminated comment or processing instruction refuses the document.
            if (startsWith("<!--")) {
                p_ += 4;
                if (!skipPast("-->")) return false;
            } else if (startsWith("<?")) {
                p_ += 2;
                if (!skipPast("?>")) return false;
            } else if (prolog && startsWith("<!DOCTYPE")) {
                // A document type declaration is allowed only before the root element.
                p_ += 9;
                int brackets = 0;
                for (;; ++p_) {
                    if (p_ >= s_.size()) return false;
                    char c = s_[p_];
                    // Brackets track the internal subset, so a '>' inside it does not end the
                    // declaration. A quoted literal is passed over whole, so a bracket or '>'
                    // inside quotes does not count.
                    if (c == '[') ++brackets;
                    else if (c == ']') --brackets;
                    else if (c == '>' && brackets <= 0) break;
                    else if (c == '"' || c == '\'') {
                        auto close = s_.find(c, p_ + 1);
                        if (close == std::string_view::npos) return false;
                        p_ = close;
                    }
                }
                // Steps past the closing '>'.
                ++p_;
            } else {
                return true;
            }
        }
    }

    // Names use only ASCII letters, digits and _ - . :; any other character ends the name, and the
    // caller's next check fails on it.
    static bool isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    }

    std::string_view name() {
        std::size_t start = p_;
        while (p_ < s_.size() && isNameChar(s_[p_])) ++p_;
        return s_.substr(start, p_ - start);
    }

    // A start tag; its attributes are read and ignored.
    bool startTag(Tag& tag) {
        // An end tag is not a start tag; a caller that meets '</' here fails.
        if (!startsWith("<") || startsWith("</")) return false;
        ++p_;
        tag.name = name();
        if (tag.name.empty()) return false;
        for (;;) {
            while (p_ < s_.size() && isXmlSpace(s_[p_])) ++p_;
            if (p_ >= s_.size()) return false;
            if (s_[p_] == '>') {
                ++p_;
                tag.selfClosing = false;
                return true;
            }
            if (startsWith("/>")) {
                p_ += 2;
                tag.selfClosing = true;
                return true;
            }
            // An attribute is a name, '=', and a value in single or double quotes. The value is
            // skipped up to the matching quote and dropped.
            if (name().empty()) return false;
            while (p_ < s_.size() && isXmlSpace(s_[p_])) ++p_;
            if (p_ >= s_.size() || s_[p_] != '=') return false;
            ++p_;
            while (p_ < s_.size() && isXmlSpace(s_[p_])) ++p_;
            if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) return false;
            auto close = s_.find(s_[p_], p_ + 1);
            if (close == std::string_view::npos) return false;
            p_ = close + 1;
        }
    }

    // White space may come before the '>', but not after '</'.
    bool endTag(std::string_view expected) {
        if (!startsWith("</")) return false;
        p_ += 2;
        if (name() != expected) return false;
        while (p_ < s_.size() && isXmlSpace(s_[p_])) ++p_;
        if (p_ >= s_.size() || s_[p_] != '>') return false;
        ++p_;
        return true;
    }

    // Decodes the reference that starts at the '&' at p_; the ';' must follow within 12
    // characters. Both "&#65;" and "&#x41;" give 'A'. Only a lowercase x marks hexadecimal.
    bool entity(std::string& out) {
        auto semicolon = s_.find(';', p_);
        if (semicolon == std::string_view::npos || semicolon - p_ > 12) return false;
        std::string_view ref = s_.substr(p_ + 1, semicolon - p_ - 1);
        p_ = semicolon + 1;
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() >= 2 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
            // NUL, values past U+10FFFF and surrogates are refused, so the decoded text stays
            // valid UTF-8.
            if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
            json::appendUtf8(out, code);
        } else {
            return false;
        }
        return true;
    }

    // Character data up to the end tag `name`: entities decoded, CDATA kept as it stands,
    // comments dropped; an element inside is an error.
    std::optional<std::string> text(std::string_view name) {
        // Each pass copies text up to the next '<' or '&' and then handles what is there. Running
        // out of input before the end tag refuses the element.
        std::string out;
        for (;;) {
            auto at = s_.find_first_of("<&", p_);
            if (at == std::string_view::npos) return std::nullopt;
            out.append(s_.substr(p_, at - p_));
            p_ = at;
            if (s_[p_] == '&') {
                if (!entity(out)) return std::nullopt;
            } else if (startsWith("<![CDATA[")) {
                p_ += 9;
                auto close = s_.find("]]>", p_);
                if (close == std::string_view::npos) return std::nullopt;
                out.append(s_.substr(p_, close - p_));
                p_ = close + 3;
            } else if (startsWith("<!--")) {
                p_ += 4;
                if (!skipPast("-->")) return std::nullopt;
            } else {
                // Any other '<' must be the expected end tag; this is how an element inside text
                // is refused.
                if (!endTag(name)) return std::nullopt;
                return out;
            }
        }
    }

    std::optional<std::string> content(const Tag& tag) {
        // A self-closing element such as <string/> reads as empty text.
        if (tag.selfClosing) return std::string();
        return text(tag.name);
    }

    // Reads one element at p_, which must begin with a start tag. depth counts nesting, so a
    // too-deep document fails instead of recursing further.
    std::optional<Value> value(int depth) {
        if (depth > maxDepth) return std::nullopt;
        Tag tag;
        if (!startTag(tag)) return std::nullopt;
        std::string_view n = tag.name;
        // One loop reads both kinds of container; the builder that is not used stays empty and is
        // discarded.
        if (n == "dict" || n == "array") {
            DictionaryBuilder dict;
            Array array;
            if (!tag.selfClosing) {
                for (;;) {
                    // Comments and white space between children are skipped. A '</' ends the
                    // container only if it names this container.
                    if (!skipMisc(false)) return std::nullopt;
                    if (startsWith("</")) {
                        if (!endTag(n)) return std::nullopt;
                        break;
                    }
                    if (n == "dict") {
                        Tag keyTag;
                        // Each dictionary entry is a <key> element followed by one value; a
                        // self-closing key gives the empty key.
                        if (!startTag(keyTag) || keyTag.name != "key") return std::nullopt;
                        auto key = content(keyTag);
                        if (!key || !skipMisc(false)) return std::nullopt;
                        auto item = value(depth + 1);
                        if (!item) return std::nullopt;
                        dict.add(std::move(*key), std::move(*item));
                    } else {
                        auto item = value(depth + 1);
                        if (!item) return std::nullopt;
                        array.push_back(std::move(*item));
                    }
                }
            }
            if (n == "dict") return Value(dict.take());
            return Value(std::move(array));
        }
        auto body = content(tag);
        if (!body) return std::nullopt;
        if (n == "string") return Value(std::move(*body));
        if (n == "data") {
            // White space inside data, such as line breaks, is dropped before base64 decoding; a
            // decoding failure refuses the element.
            std::string compact;
            for (char c : *body)
                if (!isXmlSpace(c)) compact += c;
            auto bytes = base64Decode(compact);
            if (!bytes) return std::nullopt;
            return Value(Data{std::move(*bytes)});
        }
        if (n == "integer") {
            auto v = parseInteger(*body);
            if (!v) return std::nullopt;
            return Value(*v);
        }
        if (n == "real") {
            auto v = parseReal(*body);
            if (!v) return std::nullopt;
            return Value(*v);
        }
        if (n == "date") {
            auto v = parseDate(*body);
            if (!v) return std::nullopt;
            return Value(*v);
        }
        // <true/> and <false/> may also be written with an end tag, but with nothing except white
        // space inside.
        if ((n == "true" || n == "false") && trimXmlSpace(*body).empty()) return Value(n == "true");
        return std::nullopt;
    }
};

// ---- Writers ----

void escapeXml(std::string& out, std::string_view text) {
    // Invalid UTF-8 is repaired first, since the reader demands valid UTF-8.
    std::string valid = json::repairUtf8(std::string(text));
    for (char c : valid) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            // Control characters other than tab and newline, carriage return included, are written
            // as numeric references such as "&#13;". Quotes need no escape in element text.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                out += "&#" + std::to_string(static_cast<int>(c)) + ";";
            } else {
                out += c;
            }
        }
    }
}

// NaN and the infinities use words that parseReal reads back. to_chars without a format gives the
// shortest text that reads back to the same double.
std::string realText(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, end);
}

// Flooring drops fractions of a second, so -0.5 seconds is written as 2000-12-31T23:59:59Z.
std::string dateText(Date date) {
    double seconds = std::floor(date.secondsSince2001);
    // The bound keeps the conversion to int64 in range and refuses NaN, whose comparison is false.
    // At about 317,000 years it is wider than the year check below, which is the one that decides.
    if (!(std::fabs(seconds) < 1e13)) throw std::invalid_argument("date outside the years 0 to 9999");
    auto total = static_cast<std::int64_t>(seconds);
    std::int64_t days = total / 86400, rest = total % 86400;
    // Division truncates toward zero, so a negative remainder borrows a day: a total of -1 gives
    // day -1 and 86399 seconds.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days + kDays2001, y, m, d);
    // The text form has four-digit years only.
    if (y < 0 || y > 9999) throw std::invalid_argument("date outside the years 0 to 9999");
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buffer;
}

// Writes one value on its own line, indented with one tab per level; nested values go one level
// deeper.
void writeXmlValue(std::string& out, const Value& value, int indent) {
    std::string pad(static_cast<std::size_t>(indent), '\t');
    out += pad;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
                throw std::invalid_argument("the XML form of a property list has no null");
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "<true/>" : "<false/>";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += "<integer>" + std::to_string(v) + "</integer>";
            } else if constexpr (std::is_same_v<T, double>) {
                out += "<real>" + realText(v) + "</real>";
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += "<string>";
                escapeXml(out, v);
                out += "</string>";
            } else if constexpr (std::is_same_v<T, Data>) {
                out += "<data>" + base64Encode(v.bytes) + "</data>";
            } else if constexpr (std::is_same_v<T, Date>) {
                out += "<date>" + dateText(v) + "</date>";
            } else if constexpr (std::is_same_v<T, Uid>) {
                // Written as an integer; values beyond its range keep their bits.
                out += "<dict>\n" + pad + "\t<key>CF$UID</key>\n" + pad + "\t<integer>" +
                       std::to_string(static_cast<std::int64_t>(v.value)) + "</integer>\n" + pad + "</dict>";
            } else if constexpr (std::is_same_v<T, Array>) {
                // Empty containers are written self-closing, a form the reader accepts.
                if (v.empty()) {
                    out += "<array/>";
                    return;
                }
                out += "<array>\n";
                for (auto& item : v) writeXmlValue(out, item, indent + 1);
                out += pad + "</array>";
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                if (v.entries.empty()) {
                    out += "<dict/>";
                    return;
                }
                out += "<dict>\n";
                for (auto& [key, item] : v.entries) {
                    out += pad + "\t<key>";
                    escapeXml(out, key);
                    out += "</key>\n";
                    writeXmlValue(out, item, indent + 1);
                }
                out += pad + "</dict>";
            }
        },
        value.storage);
    out += '\n';
}

class BinaryWriter {
public:
    // Counts every object first, so the reference width is fixed before any reference is written.
    // 300 objects need indices up to 299 and so 2-byte references.
    std::string write(const Value& root) {
        std::uint64_t total = count(root);
        refSize_ = bytesFor(total - 1);
        objects_.resize(total);
        // Fills objects_ by index with the root at 0, which is why the trailer names 0 as the top
        // object.
        emit(root);
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        // Lays out objects in index order after the header, recording each one's offset as it
        // goes.
        for (auto& object : objects_) {
            offsets.push_back(out.size());
            out += object;
        }
        std::uint64_t tableOffset = out.size();
        // Every offset is below tableOffset, so a width that holds tableOffset holds them all.
        unsigned offsetSize = bytesFor(tableOffset);
        for (auto offset : offsets) appendBigEndian(out, offset, offsetSize);
        // Six zero bytes, then the two widths, the count, the top index and the table's start, in
        // the layout BinaryReader reads.
        out.append(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize_);
        appendBigEndian(out, total, 8);
        appendBigEndian(out, 0, 8);
        appendBigEndian(out, tableOffset, 8);
        return out;
    }

private:
    std::vector<std::string> objects_;
    std::uint64_t next_ = 0;
    unsigned refSize_ = 1;

    // The smallest of the widths 1, 2, 4 and 8 bytes that holds v.
    static unsigned bytesFor(std::uint64_t v) {
        if (v <= 0xFF) return 1;
        if (v <= 0xFFFF) return 2;
        if (v <= 0xFFFFFFFF) return 4;
        return 8;
    }

    static void appendBigEndian(std::string& out, std::uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }

    // One object per value, plus one per dictionary key, because emit writes each key as its own
    // string object.
    static std::uint64_t count(const Value& value) {
        std::uint64_t n = 1;
        if (auto* array = value.array())
            for (auto& item : *array) n += count(item);
        if (auto* dict = value.dictionary())
            for (auto& [key, item] : dict->entries) n += 1 + count(item);
        return n;
    }

    // A negative integer always takes 8 bytes, since the reader treats 1-, 2- and 4-byte integers
    // as unsigned; 300 is written as 0x11 01 2C.
    static void appendInteger(std::string& out, std::int64_t v) {
        auto u = static_cast<std::uint64_t>(v);
        unsigned n = v < 0 ? 8 : bytesFor(u);
        unsigned power = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
        out += static_cast<char>(0x10 | power);
        appendBigEndian(out, u, n);
    }

    // Lengths below 15 fit the marker's low nibble. Longer ones put 0xF there and follow with an
    // integer object, so 20 array entries give 0xAF 0x10 0x14.
    static void appendMarker(std::string& out, unsigned type, std::uint64_t length) {
        if (length < 15) {
            out += static_cast<char>((type << 4) | length);
        } else {
            out += static_cast<char>((type << 4) | 0xF);
            appendInteger(out, static_cast<std::int64_t>(length));
        }
    }

    // ASCII text becomes an ASCII string object byte for byte. Anything else becomes UTF-16, with
    // its length counted in 16-bit units.
    static std::string stringObject(const std::string& text) {
        std::string out;
        bool ascii = true;
        for (unsigned char c : text) ascii = ascii && c < 0x80;
        if (ascii) {
            appendMarker(out, 0x5, text.size());
            return out + text;
        }
        std::u16string units;
        // Repairing first lets the decoder below trust each sequence's length as read from its
        // lead byte.
        std::string valid = json::repairUtf8(text);
        for (std::size_t i = 0; i < valid.size();) {
            auto c = static_cast<unsigned char>(valid[i]);
            char32_t cp;
            int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            // The lead byte keeps 5, 4 or 3 payload bits for 2-, 3- and 4-byte sequences, and each
            // continuation byte adds 6 more.
            cp = extra == 0 ? c : c & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
            i += 1 + extra;
            // Code points past U+FFFF become a surrogate pair: U+1F600 gives D83D DE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units += static_cast<char16_t>(0xD800 + (cp >> 10));
                units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                units += static_cast<char16_t>(cp);
            }
        }
        appendMarker(out, 0x6, units.size());
        for (char16_t u : units) appendBigEndian(out, u, 2);
        return out;
    }

    void appendRef(std::string& out, std::uint64_t index) const { appendBigEndian(out, index, refSize_); }

    // Takes its index before visiting any children, so a parent precedes its descendants and the
    // indices follow count()'s order exactly.
    std::uint64_t emit(const Value& value) {
        std::uint64_t index = next_++;
        std::string out;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Null>) {
                    out += '\x00';
                } else if constexpr (std::is_same_v<T, bool>) {
                    out += v ? '\x09' : '\x08';
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    appendInteger(out, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    std::uint64_t bits;
                    std::memcpy(&bits, &v, 8);
                    out += '\x23';
                    appendBigEndian(out, bits, 8);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    out = stringObject(v);
                } else if constexpr (std::is_same_v<T, Data>) {
                    appendMarker(out, 0x4, v.bytes.size());
                    out += v.bytes;
                } else if constexpr (std::is_same_v<T, Date>) {
                    std::uint64_t bits;
                    std::memcpy(&bits, &v.secondsSince2001, 8);
                    out += '\x33';
                    appendBigEndian(out, bits, 8);
                } else if constexpr (std::is_same_v<T, Uid>) {
                    // A UID takes the fewest bytes that hold it, with its byte count less one in
                    // the marker's nibble.
                    unsigned n = bytesFor(v.value);
                    out += static_cast<char>(0x80 | (n - 1));
                    appendBigEndian(out, v.value, n);
                } else if constexpr (std::is_same_v<T, Array>) {
                    // Each child is emitted within the loop and returns the index that its
                    // reference records.
                    appendMarker(out, 0xA, v.size());
                    for (auto& item : v) appendRef(out, emit(item));
                } else if constexpr (std::is_same_v<T, Dictionary>) {
                    appendMarker(out, 0xD, v.entries.size());
                    // Each key takes the next index just before its value's subtree. Key
                    // references go straight into out, while value references are gathered here
                    // and appended after, giving the layout of all keys followed by all values.
                    std::string values;
                    for (auto& [key, item] : v.entries) {
                        std::uint64_t keyIndex = next_++;
                        objects_[keyIndex] = stringObject(key);
                        appendRef(out, keyIndex);
                        appendRef(values, emit(item));
                    }
                    out += values;
                }
            },
            value.storage);
        // Stored after the children, whose own entries were filled in during the visit.
        objects_[index] = std::move(out);
        return index;
    }
};

}  // namespace

// The eight-byte "bplist00" header selects the binary reader; any other bytes, shorter input
// included, go to the XML reader.
std::optional<Value> parse(std::string_view bytes) {
    try {
        if (bytes.substr(0, kHeaderSize) == "bplist00") return BinaryReader(bytes).read();
        return XmlReader(bytes).read();
    } catch (...) {
        // Running out of memory on a large document is its failure to read, not the caller's.
        return std::nullopt;
    }
}

// Wraps the value in the XML declaration and a version 1.0 plist element. A null, or a date
// outside the years 0 to 9999, throws invalid_argument from below.
std::string writeXml(const Value& value) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    writeXmlValue(out, value, 0);
    out += "</plist>\n";
    return out;
}

// Uses a fresh writer for each call, since the writer's index counter and object list must start
// empty.
std::string writeBinary(const Value& value) { return BinaryWriter().write(value); }

}  // namespace kivo::platform::plist
