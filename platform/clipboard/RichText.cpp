/*
 * Reads and writes flat RTFD, a ustar archive whose member "TXT.rtf" holds RTF and whose other
 * members are attachment files and folders. readFlatRtfd unpacks the archive into a map from
 * normalized package paths to members, runs RtfReader over TXT.rtf to get text with one U+FFFC per
 * attachment plus the name written after it, then matches each name to a member to fill in its
 * path, kind and bytes. Member contents are views into the input, so the map is only used while
 * those bytes live. writeFlatRtfd writes TXT.rtf first, then the given files, then two zero
 * blocks.
 */
#include "platform/clipboard/RichText.h"
#include "platform/core/Json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace kivo::platform {

namespace {

// ---- The archive ----

constexpr std::size_t kBlock = 512;

// One package entry; contents views the archive bytes and is empty for folders.
struct Member {
    bool folder = false;
    std::string_view contents;
};
using Members = std::unordered_map<std::string, Member>;

// A header field up to its first NUL.
std::string_view field(std::string_view header, std::size_t offset, std::size_t length) {
    auto f = header.substr(offset, length);
    // Without a NUL the whole field is kept, as for a name that fills all 100 bytes.
    return f.substr(0, f.find('\0'));
}

// Octal digits, optionally surrounded by spaces and ended by NUL or space.
std::optional<std::uint64_t> octal(std::string_view f) {
    // For example "0000644\0" gives 420, and " 17 " gives 15.
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
        // Shifting by three more bits would lose high bits, so such a value is refused rather than
        // wrapped.
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
        v = (v << 3) | static_cast<std::uint64_t>(f[i] - '0');
    }
    // An empty or all-space field is none, not zero.
    if (digits == 0) return std::nullopt;
    for (; i < f.size(); ++i)
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    return v;
}

// The member's path inside the package, or none when it is absolute or climbs out of it.
std::optional<std::string> packagePath(std::string_view name) {
    // For example "./a//b/" gives "a/b", while "../x", "/x" and "." give none.
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::string out;
    while (!name.empty()) {
        auto slash = name.find('/');
        auto part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Walks 512-byte headers until an all-zero block or until less than a whole block remains, so a
// trailing partial block is ignored. None when any header fails its checksum or magic or declares
// more bytes than remain.
std::optional<Members> readArchive(std::string_view bytes) {
    Members members;
    std::size_t pos = 0;
    // pos never passes bytes.size(), because each step is clamped to what remains, so this
    // subtraction cannot wrap.
    while (bytes.size() - pos >= kBlock) {
        auto header = bytes.substr(pos, kBlock);
        if (header.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive

        // The stored sum counts the checksum field's own eight bytes as spaces, as computed below.
        auto stored = octal(header.substr(148, 8));
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        if (!stored || *stored != sum) return std::nullopt;
        // Accepts both the POSIX "ustar\0" and the older "ustar " magic.
        if (header.substr(257, 5) != "ustar") return std::nullopt;

        auto size = octal(header.substr(124, 12));
        // The declared contents must fit in the bytes left after this header.
        if (!size || *size > bytes.size() - pos - kBlock) return std::nullopt;
        auto contents = bytes.substr(pos + kBlock, *size);
        // Contents are padded to whole blocks: 700 bytes take 1024, 0 bytes take none. A final
        // member's padding may be cut short by the clamp on the next line.
        std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
        pos += kBlock + static_cast<std::size_t>(std::min<std::uint64_t>(padded, bytes.size() - pos - kBlock));

        std::string name(field(header, 0, 100));
        // The prefix field is POSIX's; older formats keep other things there.
        if (header.substr(257, 6) == std::string_view("ustar\0", 6)) {
            auto prefix = field(header, 345, 155);
            if (!prefix.empty()) name = std::string(prefix) + "/" + name;
        }
        // Type '0' or NUL is a regular file and '5' a folder. Old-style regular entries whose name
        // ends in '/' are folders too.
        char type = header[156];
        bool folder = type == '5' || ((type == '0' || type == '\0') && !name.empty() && name.back() == '/');
        // Links and other types are skipped, but pos has already moved past their contents.
        if (type != '0' && type != '\0' && type != '5') continue;
        auto path = packagePath(name);
        if (!path) continue;
        // A later member with the same path replaces an earlier one, while try_emplace below adds
        // missing parent folders without overwriting. For "a/b/c" it adds "a/b", then "a".
        members[*path] = Member{folder, folder ? std::string_view() : contents};
        // Folders are there even when the archive lists only what they hold.
        for (auto slash = path->rfind('/'); slash != std::string::npos && slash > 0;
             slash = path->rfind('/', slash - 1))
            members.try_emplace(path->substr(0, slash), Member{true, {}});
    }
    return members;
}

// ---- RTF ----

constexpr std::size_t kMaxGroupDepth = 1024;


// Windows-1252 from 0x80 to 0x9F; the rest of its upper half is Latin-1.
constexpr char16_t kCp1252[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// Groups whose content is no part of the text.
bool isSkippedDestination(std::string_view word) {
    static constexpr std::string_view kWords[] = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "listtable", "listoverridetable", "revtbl",
        "rsidtbl", "filetbl", "generator", "xmlnstbl", "header", "headerl", "headerr", "headerf",
        "footer", "footerl", "footerr", "footerf",
    };
    // Exact, case-sensitive match, as RTF control words are.
    return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// Control words that stand for one character.
char32_t characterWord(std::string_view word) {
    // A zero result means the word stands for no character; no entry maps to zero.
    static constexpr std::pair<std::string_view, char32_t> kWords[] = {
        {"par", U'\n'},        {"line", U'\u2028'},     {"tab", U'\t'},          {"emdash", U'\u2014'},
        {"endash", U'\u2013'}, {"bullet", U'\u2022'},   {"lquote", U'\u2018'},   {"rquote", U'\u2019'},
        {"ldblquote", U'\u201C'}, {"rdblquote", U'\u201D'}, {"emspace", U'\u2003'}, {"enspace", U'\u2002'},
        {"qmspace", U'\u2005'}, {"zwj", U'\u200D'},     {"zwnj", U'\u200C'},     {"ltrmark", U'\u200E'},
        {"rtlmark", U'\u200F'},
    };
    for (auto& [w, c] : kWords)
        if (w == word) return c;
    return 0;
}

// A single-pass reader with a stack of group states. Text goes to result_.text as UTF-8. A group
// begun by NeXTGraphic or NeXTAttachment becomes a U+FFFC and a TextAttachment named by the text
// that directly follows the word.
class RtfReader {
public:
    explicit RtfReader(std::string_view s) : s_(s) {}

    // Needs "{\rtf" after leading whitespace, and stops when the outermost group closes. Input
    // that ends with groups still open returns what was read so far.
    std::optional<AttributedText> read() {
        std::size_t start = s_.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos || s_.substr(start, 5) != "{\\rtf") return std::nullopt;
        p_ = start;
        while (p_ < s_.size()) {
            char c = s_[p_];
            if (c == '{') {
                ++p_;
                if (groups_.size() >= kMaxGroupDepth) return std::nullopt;
                // A high surrogate still waiting when a group opens becomes U+FFFD.
                if (!groups_.empty()) flushSurrogate();
                // A child inherits its parent's uc count and skip state.
                Group child = groups_.empty() ? Group{} : groups_.back();
                // What an attachment group holds besides its name is not text.
                if (child.attachment) child.skip = true;
                child.attachment = false;
                groups_.push_back(child);
                boundary();
            } else if (c == '}') {
                ++p_;
                if (groups_.empty()) break;
                flushSurrogate();
                Group closed = groups_.back();
                groups_.pop_back();
                boundary();
                // Runs after the pop, so the placeholder lands in the parent group and is dropped
                // when that parent is skipped.
                if (closed.attachment && !closed.skip) placeAttachment();
                if (groups_.empty()) break;  // the document's own group
            } else if (groups_.empty()) {
                ++p_;  // outside the document
            } else if (c == '\\') {
                ++p_;
                control();
            } else {
                ++p_;
                auto b = static_cast<unsigned char>(c);
                // Raw line breaks are not text in RTF; only \par or an escaped newline make one,
                // and they never count as fallback characters.
                if (b == '\r' || b == '\n') continue;
                if (consumeFallback()) continue;
                if (b == '\t') emit(U'\t');
                else if (b >= 0x20 && b != 0x7F) emitByte(b);
            }
        }
        if (!groups_.empty()) flushSurrogate();
        return std::move(result_);
    }

private:
    struct Group {
        int uc = 1;
        bool skip = false;
        bool attachment = false;
        bool nameDone = false;
    };

    std::string_view s_;
    std::size_t p_ = 0;
    std::vector<Group> groups_;
    AttributedText result_;
    // Set by \ansicpg. Under any other code page, bytes from 0x80 up become U+FFFD.
    bool cp1252_ = true;
    int fallback_ = 0;              // characters still to skip after \u
    char16_t highSurrogate_ = 0;    // waiting for its partner
    bool afterAttachment_ = false;  // the "¬" that marks an attachment's place may follow
    // The name of the attachment being read: its group's descendants are skipped, so there is
    // never more than one.
    std::string attachmentName_;

    // Only called while at least one group is open, which read ensures before calling control or
    // emitting.
    Group& group() { return groups_.back(); }

    void boundary() {
        fallback_ = 0;
        afterAttachment_ = false;
    }

    // True when the current character is a fallback for the preceding \u and so is dropped.
    bool consumeFallback() {
        if (fallback_ <= 0) return false;
        --fallback_;
        return true;
    }

    void flushSurrogate() {
        if (!highSurrogate_) return;
        highSurrogate_ = 0;
        emitScalar(U'\uFFFD');
    }

    // Routes a character: dropped in a skipped group, added to the attachment name until nameDone,
    // otherwise appended to the text. A "¬" right after an attachment placeholder is dropped.
    void emitScalar(char32_t c) {
        Group& g = group();
        if (g.skip) return;
        if (g.attachment) {
            if (!g.nameDone) json::appendUtf8(attachmentName_, c);
            return;
        }
        if (afterAttachment_) {
            afterAttachment_ = false;
            if (c == U'\u00AC') return;
        }
        json::appendUtf8(result_.text, c);
    }

    void emit(char32_t c) {
        flushSurrogate();
        emitScalar(c);
    }

    // 0x80 to 0x9F go through the table, and 0xA0 to 0xFF are the Latin-1 code points, so \'93
    // becomes U+201C and \'E9 becomes U+00E9.
    void emitByte(unsigned char b) {
        if (b < 0x80) return emit(b);
        // A 0xAC right after an attachment still maps to "¬", so emitScalar drops it whatever the
        // code page.
        if (!cp1252_) return emit(b == 0xAC && afterAttachment_ ? U'\u00AC' : U'\uFFFD');
        emit(b < 0xA0 ? static_cast<char32_t>(kCp1252[b - 0x80]) : static_cast<char32_t>(b));
    }

    // Joins surrogate pairs: D83D then DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A low
    // surrogate with no high one before it, or a high one left unpaired, becomes U+FFFD.
    void emitUnit(char16_t unit) {
        if (unit >= 0xDC00 && unit <= 0xDFFF && highSurrogate_) {
            char32_t c = 0x10000 + ((static_cast<char32_t>(highSurrogate_) - 0xD800) << 10) + (unit - 0xDC00);
            highSurrogate_ = 0;
            return emitScalar(c);
        }
        flushSurrogate();
        if (unit >= 0xD800 && unit <= 0xDBFF) highSurrogate_ = unit;
        else emitScalar(unit >= 0xDC00 && unit <= 0xDFFF ? U'\uFFFD' : unit);
    }

    // The collected name is trimmed of spaces, and an empty name leaves preferredFileName unset.
    void placeAttachment() {
        if (groups_.empty() || group().skip) return;
        std::string name = std::move(attachmentName_);
        attachmentName_.clear();
        auto first = name.find_first_not_of(' ');
        name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
        TextAttachment attachment;
        if (!name.empty()) attachment.preferredFileName = name;
        result_.attachments.push_back(std::move(attachment));
        // Written directly, so the "¬" check in emitScalar does not apply to the placeholder
        // itself.
        json::appendUtf8(result_.text, U'\uFFFC');
        afterAttachment_ = true;
    }

    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Parses a control word, an optional signed number and the single space that ends it. A "-"
    // counts only when a digit follows.
    void control() {
        if (p_ >= s_.size()) return;
        char c = s_[p_];
        if (!isLetter(c)) return symbol(c);

        std::size_t start = p_;
        while (p_ < s_.size() && isLetter(s_[p_])) ++p_;
        std::string_view word = s_.substr(start, p_ - start);
        std::optional<std::int64_t> parameter;
        bool negative = p_ + 1 < s_.size() && s_[p_] == '-' && isDigit(s_[p_ + 1]);
        if (negative) ++p_;
        if (p_ < s_.size() && isDigit(s_[p_])) {
            std::int64_t v = 0;
            // Clamped far beyond any meaningful value, so that it cannot overflow.
            for (; p_ < s_.size() && isDigit(s_[p_]); ++p_)
                v = std::min<std::int64_t>(v * 10 + (s_[p_] - '0'), std::int64_t{1} << 40);
            parameter = negative ? -v : v;
        }
        if (p_ < s_.size() && s_[p_] == ' ') ++p_;

        // The skipped byte count is clamped to the end of the input, and the run as a whole counts
        // as one fallback character.
        if (word == "bin") {
            // Raw bytes follow; they are never text.
            std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int64_t>(parameter.value_or(0), 0));
            p_ += static_cast<std::size_t>(std::min<std::uint64_t>(n, s_.size() - p_));
            consumeFallback();
            return;
        }
        if (consumeFallback()) return;

        Group& g = group();
        if (g.attachment && word != "u") g.nameDone = true;
        if (word == "u") {
            std::int64_t v = parameter.value_or(0);
            if (v < 0) v += 65536;
            if (g.skip) {
                // nothing to emit, but its fallback is still skipped
            } else if (v < 0 || v > 0xFFFF) {
                flushSurrogate();
                emitScalar(U'\uFFFD');
            } else {
                emitUnit(static_cast<char16_t>(v));
            }
            // The next uc characters, plain or escaped, are the fallback and are skipped.
            fallback_ = g.uc;
        } else if (word == "uc") {
            g.uc = static_cast<int>(std::clamp<std::int64_t>(parameter.value_or(1), 0, 1 << 20));
        } else if (word == "ansicpg") {
            // \ansicpg with no number counts as 1252.
            cp1252_ = parameter.value_or(1252) == 1252;
        } else if (word == "NeXTGraphic" || word == "NeXTAttachment") {
            // An attachment word inside a skipped group starts no attachment.
            if (!g.skip) {
                flushSurrogate();
                g.attachment = true;
                g.nameDone = false;
                attachmentName_.clear();
            }
        } else if (isSkippedDestination(word)) {
            // The skip lasts until the group closes, and every group nested in it inherits it.
            g.skip = true;
        } else if (char32_t ch = characterWord(word)) {
            emit(ch);
        }
    }

    void symbol(char c) {
        ++p_;
        if (c == '\'') {
            int high = p_ < s_.size() ? hexValue(s_[p_]) : -1;
            int low = p_ + 1 < s_.size() ? hexValue(s_[p_ + 1]) : -1;
            // An incomplete hex escape drops only the quote, so the characters after it are read
            // as ordinary text.
            if (high < 0 || low < 0) return;
            p_ += 2;
            // \'hh is the usual form of a fallback and counts as one character.
            if (consumeFallback()) return;
            return emitByte(static_cast<unsigned char>(high * 16 + low));
        }
        if (consumeFallback()) return;
        switch (c) {
        case '\\':
        case '{':
        case '}':
            return emit(static_cast<char32_t>(c));
        case '~': return emit(U'\u00A0');
        case '_': return emit(U'\u2011');
        case '\n':
        case '\r': return emit(U'\n');
        // \* marks the group as an optional destination, and its content is dropped.
        case '*': group().skip = true; return;
        default: return;  // optional hyphen, index entries and the like
        }
    }
};

}  // namespace

// Attachment names are normalized with packagePath before lookup, so a name that climbs out of the
// package stays unresolved. fileName is the member's normalized path, and a folder gets no
// contents.
std::optional<AttributedText> readFlatRtfd(std::string_view bytes) {
    try {
        auto members = readArchive(bytes);
        if (!members) return std::nullopt;
        auto rtf = members->find("TXT.rtf");
        // The key is normalized, so a member stored as "./TXT.rtf" is found as well.
        if (rtf == members->end() || rtf->second.folder) return std::nullopt;
        auto text = RtfReader(rtf->second.contents).read();
        if (!text) return std::nullopt;
        for (auto& attachment : text->attachments) {
            if (!attachment.preferredFileName) continue;
            auto path = packagePath(*attachment.preferredFileName);
            auto member = path ? members->find(*path) : members->end();
            if (member == members->end()) continue;
            attachment.fileName = member->first;
            attachment.isRegularFile = !member->second.folder;
            if (attachment.isRegularFile) attachment.contents = std::string(member->second.contents);
        }
        return text;
    } catch (...) {
        // Running out of memory on a large archive is its failure to read, not the caller's.
        return std::nullopt;
    }
}

namespace {

// Writes width - 1 octal digits from the right, zero-padded: width 8 and 0644 give "0000644\0".
void putOctal(std::string& header, std::size_t offset, std::size_t width, std::uint64_t value) {
    // width - 1 digits and a NUL.
    for (std::size_t i = width - 1; i-- > 0; value >>= 3) header[offset + i] = static_cast<char>('0' + (value & 7));
    header[offset + width - 1] = '\0';
}

void appendMember(std::string& out, const std::string& name, std::string_view contents, bool folder) {
    if (name.empty()) throw std::invalid_argument("empty member name");
    std::string header(kBlock, '\0');
    std::string_view prefix, base = name;
    if (name.size() > 100) {
        // Split at a slash so that the prefix takes at most 155 bytes and the name 100.
        auto slash = name.rfind('/', std::min<std::size_t>(155, name.size() - 2));
        // The search starts at most 155 bytes in and leaves at least one byte after the slash.
        // With no slash there, a slash at 0, or a base longer than 100 bytes, the name cannot be
        // stored.
        if (slash == std::string::npos || slash == 0 || name.size() - slash - 1 > 100)
            throw std::invalid_argument("name too long for the archive: " + name);
        prefix = std::string_view(name).substr(0, slash);
        base = std::string_view(name).substr(slash + 1);
    }
    // The 11 octal digits of the size field hold at most 2^33 - 1.
    if (contents.size() >= (std::uint64_t{1} << 33)) throw std::invalid_argument("member too large: " + name);
    header.replace(0, base.size(), base);
    putOctal(header, 100, 8, folder ? 0755 : 0644);
    putOctal(header, 108, 8, 0);
    putOctal(header, 116, 8, 0);
    putOctal(header, 124, 12, contents.size());
    putOctal(header, 136, 12, 0);
    header[156] = folder ? '5' : '0';
    // POSIX magic "ustar\0" followed by version "00".
    header.replace(257, 8, std::string_view("ustar\0" "00", 8));
    header.replace(345, prefix.size(), prefix);
    // The checksum is summed with its own field as spaces. Width 7 then leaves that field's last
    // byte a space after the NUL.
    header.replace(148, 8, 8, ' ');
    std::uint64_t sum = 0;
    for (unsigned char c : header) sum += c;
    putOctal(header, 148, 7, sum);
    out += header;
    out += contents;
    // Pads to a whole block: 700 bytes get 324 zeros, and 1024 bytes get none.
    out.append((kBlock - contents.size() % kBlock) % kBlock, '\0');
}

}  // namespace

// Names ending in "/" are written as folders and their contents are ignored; other names are
// written as given. Throws std::invalid_argument for an empty name, a long name that cannot be
// split, or contents of 8 GiB or more.
std::string writeFlatRtfd(std::string_view rtf, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    appendMember(out, "TXT.rtf", rtf, false);
    for (auto& [name, contents] : files) {
        bool folder = !name.empty() && name.back() == '/';
        appendMember(out, name, folder ? std::string_view() : std::string_view(contents), folder);
    }
    // Two zero blocks end the archive; readArchive stops at the first.
    out.append(2 * kBlock, '\0');
    return out;
}

}  // namespace kivo::platform
