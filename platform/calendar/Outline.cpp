// A calendar text read line by line as libical reads it, without the library: the outline that
// decides whether a file may be parsed, and the scan of its UID lines.

#include "platform/calendar/ICalendar.h"

#include "platform/calendar/IcalSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kivo::platform::calendar::ical {
using namespace detail;

namespace {

// A TEXT value with its escapes undone as the library undoes them: an escape it does not know
// reads as a space, a backslash at the end as nothing.
std::string unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) break;
        switch (value[i]) {
        case 'n': case 'N': out += '\n'; break;
        case 't': case 'T': out += '\t'; break;
        case 'r': case 'R': out += '\r'; break;
        case 'b': case 'B': out += '\b'; break;
        case 'f': case 'F': out += '\f'; break;
        case ';': case ',': case '"': case '\\': out += value[i]; break;
        default: out += ' ';
        }
    }
    return out;
}

}  // namespace

LineEnds lineEndsOf(std::string_view text) {
    return {text.rfind('\n'), text.rfind('\r')};
}

namespace {

constexpr auto npos = std::string_view::npos;

// The most the parser asks of its source at a time: a piece of a line.
constexpr std::size_t kPiece = 79;

// White space as the parser trims it (the C locale's).
bool isWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view rightTrimmed(std::string_view text) {
    while (!text.empty() && isWhite(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isWhite(text.front())) text.remove_prefix(1);
    return rightTrimmed(text);
}

// Lines as libical's string reader and parser make them, from text given in pieces. The reader
// skips a byte order mark at the text's start and hands out pieces of at most 79 bytes, each
// ended by a line feed while one lies ahead, else by a carriage return (which it makes a line
// feed) while one lies ahead. The parser joins a piece to the line before when that one filled
// its piece, or when it begins with a blank after a line feed (the line feed, a carriage return
// before it and the blank dropped); from each line it drops the line feed ending it, a carriage
// return before that and white space at its end (never its first byte), and it skips a line of
// one blank. Each line is kept to its first `keep` bytes, so that a pass over any file holds one
// bounded line at a time.
class LineReader {
public:
    struct Line {
        std::string_view kept;
        bool cut = false;  // more followed the kept bytes
    };

    LineReader(std::size_t keep, LineEnds ends, std::size_t reserve = 0) : keep_(keep), ends_(ends) {
        line_.reserve(reserve);
    }

    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& onLine) {
        if (opening_.size() < 3) {
            const std::size_t n = std::min(3 - opening_.size(), bytes.size());
            opening_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (opening_.size() < 3) return;
            openText(onLine);
        }
        readPieces(bytes, onLine);
    }

    template <class OnLine>
    void finish(OnLine&& onLine) {
        if (opening_.size() < 3) {
            openText(onLine);
            opening_.assign(3, '\0');
        }
        // A piece cut short by the text's end ends there (only a changed file ends otherwise).
        if (pieceSize_ > 0) take({piece_, pieceSize_}, onLine);
        pieceSize_ = 0;
        if (begun_) emit(onLine);
        begun_ = false;
    }

private:
    template <class OnLine>
    void openText(OnLine& onLine) {
        if (opening_ == "\xEF\xBB\xBF") {
            at_ = 3;
            return;
        }
        readPieces(opening_, onLine);
    }

    template <class OnLine>
    void readPieces(std::string_view bytes, OnLine& onLine) {
        while (!bytes.empty()) {
            if (pieceSize_ == 0) {
                const bool feedAhead = ends_.lastFeed != npos && ends_.lastFeed >= at_;
                const bool returnAhead = ends_.lastReturn != npos && ends_.lastReturn >= at_;
                pieceEnd_ = feedAhead ? '\n' : returnAhead ? '\r' : '\0';
            }
            std::size_t n = std::min(kPiece - pieceSize_, bytes.size());
            bool ended = false;
            if (pieceEnd_ != '\0') {
                if (const void* found = std::memchr(bytes.data(), pieceEnd_, n)) {
                    n = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
                    ended = true;
                }
            }
            std::memcpy(piece_ + pieceSize_, bytes.data(), n);
            pieceSize_ += n;
            at_ += n;
            bytes.remove_prefix(n);
            if (!ended && pieceSize_ < kPiece) return;
            if (pieceEnd_ == '\r') piece_[pieceSize_ - 1] = '\n';
            take({piece_, pieceSize_}, onLine);
            pieceSize_ = 0;
        }
    }

    template <class OnLine>
    void take(std::string_view piece, OnLine& onLine) {
        if (!begun_) {
            begun_ = true;
            append(piece);
        } else if (length_ >= 2 && last() == '\n' && (piece[0] == ' ' || piece[0] == '\t')) {
            pop();
            if (last() == '\r') pop();
            append(piece.substr(1));
        } else if (full_) {
            append(piece);
        } else {
            emit(onLine);
            append(piece);
        }
        full_ = piece.size() == kPiece && piece.back() != '\n';
    }

    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        if (line_.size() < keep_) line_.append(bytes.substr(0, keep_ - line_.size()));
        for (std::size_t i = bytes.size(); i-- > 0;) {
            if (!isWhite(bytes[i])) {
                lastNonWhite_ = length_ + i;
                break;
            }
        }
        length_ += bytes.size();
        recent_.append(bytes.substr(bytes.size() - std::min(bytes.size(), kRecent)));
        if (recent_.size() > kRecent) recent_.erase(0, recent_.size() - kRecent);
    }

    // Only line feeds and carriage returns are ever taken off.
    void pop() {
        --length_;
        if (line_.size() > length_) line_.pop_back();
        if (!recent_.empty()) recent_.pop_back();
    }

    char last() const { return recent_.empty() ? '\0' : recent_.back(); }

    template <class OnLine>
    void emit(OnLine& onLine) {
        if (length_ >= 2 && last() == '\n') {
            pop();
            if (last() == '\r') pop();
        }
        const std::size_t size = lastNonWhite_ == npos ? std::min<std::size_t>(length_, 1) : lastNonWhite_ + 1;
        const bool blank = size == 1 && (line_[0] == ' ' || line_[0] == '\n' || line_[0] == '\t');
        if (size > 0 && !blank) onLine(Line{std::string_view(line_).substr(0, std::min(size, line_.size())), size > keep_});
        line_.clear();
        recent_.clear();
        length_ = 0;
        lastNonWhite_ = npos;
    }

    static constexpr std::size_t kRecent = 8;

    std::size_t keep_;
    LineEnds ends_;
    std::string opening_;  // the first bytes, until they tell whether they are a byte order mark
    std::size_t at_ = 0;   // the offset in the text of the next byte for a piece
    char piece_[kPiece] = {};
    std::size_t pieceSize_ = 0;
    char pieceEnd_ = '\0';
    // The line: its first `keep_` bytes, its length, its last bytes and its last byte that is not
    // white space.
    std::string line_;
    std::size_t length_ = 0;
    std::string recent_;
    std::size_t lastNonWhite_ = npos;
    bool begun_ = false, full_ = false;
};

// A content line as the parser reads it. It looks for each separator from a byte on (never that
// byte itself): a byte after a backslash is never one, and a double quote hides what follows it
// up to the next, counted from where the search begins.
class ContentLine {
public:
    enum class Name { none, begin, end, uid, other };

    explicit ContentLine(std::string_view line) : line_(line) {
        bool quoted = false;
        for (std::size_t j = 1; j < line.size() && nameEnd_ == npos; ++j) {
            if (!counts(j)) continue;
            if (line[j] == '"') quoted = !quoted;
            else if (!quoted && (line[j] == ';' || line[j] == ':')) nameEnd_ = j;
        }
    }

    // Whether the name is within the line (a line cut short may hold only part of it).
    bool hasSeparator() const { return nameEnd_ != npos; }

    Name name() const {
        if (nameEnd_ == npos) return Name::none;
        auto name = rightTrimmed(line_.substr(0, nameEnd_));
        if (name.empty()) return Name::none;
        if (equalsIgnoringCase(name, "BEGIN")) return Name::begin;
        if (equalsIgnoringCase(name, "END")) return Name::end;
        return equalsIgnoringCase(name, "UID") ? Name::uid : Name::other;
    }

    // The parameters the parser reads, up to `most` and one more, and where it takes the value
    // to begin.
    struct Parameters {
        std::size_t count = 0;
        std::size_t valueAt = 0;
        // The bytes from each parameter to the value, summed: the library searches them all for
        // each parameter.
        std::size_t reach = 0;
    };
    Parameters parameters(std::size_t most);

    // The value of a TEXT property as the library holds it: none when the line has none.
    std::optional<std::string> text(std::size_t valueAt) const {
        if (valueAt >= line_.size()) return std::nullopt;
        return unescaped(trimmed(line_.substr(valueAt)));
    }

private:
    bool counts(std::size_t j) const { return j > 0 && line_[j - 1] != '\\'; }

    // The first of `wanted` after `from` and before `to`, outside quotes counted from `from`.
    std::size_t next(std::size_t from, std::string_view wanted, std::size_t to) const {
        if (from + 1 >= to) return npos;
        const bool base = quoted(from + 1);
        for (std::size_t j = from + 1; j < to; ++j)
            if (counts(j) && wanted.find(line_[j]) != npos && quoted(j) == base) return j;
        return npos;
    }

    // Whether an odd number of quotes precede the byte; the parity is what a search compares.
    bool quoted(std::size_t j) const {
        return (std::lower_bound(quotes_.begin(), quotes_.end(), j) - quotes_.begin()) % 2 != 0;
    }

    void countQuotes() {
        for (auto j = line_.find('"'); j != npos; j = line_.find('"', j + 1))
            if (counts(j)) quotes_.push_back(j);
        for (auto j = line_.rfind(':'); j != npos && (lastColon_[0] == npos || lastColon_[1] == npos);
             j = j > 0 ? line_.rfind(':', j - 1) : npos) {
            if (!counts(j)) continue;
            auto& last = lastColon_[quoted(j)];
            if (last == npos) last = j;
        }
    }

    std::string_view line_;
    std::size_t nameEnd_ = npos;
    // Where the quotes that count lie, in order.
    std::vector<std::size_t> quotes_;
    std::size_t lastColon_[2] = {npos, npos};
};

// The parser reads parameters while the last separator was a semicolon: each up to the next
// semicolon or colon, but only while a colon lies ahead; it stops at one without a name (no
// "=" or an unclosed quoted value). A TZID that ends at a colon runs on to the last colon, or
// to a semicolon before that. Every search here goes on from where the last ended, so that a
// line costs time in proportion to its length.
ContentLine::Parameters ContentLine::parameters(std::size_t most) {
    Parameters out{0, nameEnd_ + 1};
    if (nameEnd_ == npos || line_[nameEnd_] == ':') return out;
    countQuotes();
    std::size_t end = nameEnd_ + 1, starts = 0;
    while (out.count <= most && line_[end - 1] != ':') {
        const std::size_t start = end;
        const std::size_t at = next(start, ";:", line_.size());
        if (at == npos) break;
        if (line_[at] == ';') {
            const std::size_t colon = start + 1 <= line_.size() ? lastColon_[quoted(start + 1)] : npos;
            if (colon == npos || colon <= start) break;
        }
        ++out.count;
        starts += start;
        end = at + 1;
        std::size_t from = start, to = at;
        while (from < to && isWhite(line_[from])) ++from;
        while (to > from && isWhite(line_[to - 1])) --to;
        const std::size_t equals = next(from, "=", to);
        if (equals == npos) break;
        const std::size_t valueFrom = equals + 1;
        std::size_t valueSize = to - valueFrom;
        if (valueFrom < to && line_[valueFrom] == '"') {
            std::size_t close = npos;
            for (std::size_t j = valueFrom + 2; j < to && close == npos; ++j)
                if (counts(j) && line_[j] == '"') close = j;
            if (close == npos) break;
            valueSize = close - valueFrom - 1;
        }
        auto name = line_.substr(from, equals - from);
        // A long name or value is copied another way, which trims the name.
        if (name.size() >= kPiece || valueSize >= kPiece) name = rightTrimmed(name);
        if (line_[at] == ':' && equalsIgnoringCase(name, "TZID") && end < line_.size()) {
            std::size_t colon = lastColon_[quoted(end + 1)];
            if (colon != npos && colon <= end) colon = npos;
            if (colon != npos) {
                if (auto semicolon = next(end, ";", colon); semicolon != npos) colon = semicolon;
                if (colon + 1 < line_.size()) end = colon + 1;
            }
        }
    }
    out.valueAt = end;
    out.reach = out.count * end - starts;
    return out;
}

}  // namespace

Outline outline(std::string_view text) {
    Outline out;
    if (text.find('\0') != std::string_view::npos) return out;
    std::size_t lines = 0, level = 0, parameters = 0, reach = 0;
    // A line may be nearly the whole text: room for it at once, not by doubling.
    LineReader reader(SIZE_MAX, lineEndsOf(text), text.size());
    auto onLine = [&](const LineReader::Line& line) {
        if (out.beyondBounds) return;
        ++lines;
        ContentLine content(line.kept);
        switch (content.name()) {
        case ContentLine::Name::begin: out.depth = std::max(out.depth, ++level); break;
        case ContentLine::Name::end:
            if (level > 0) --level;
            break;
        case ContentLine::Name::none: break;
        case ContentLine::Name::uid:
        case ContentLine::Name::other: {
            auto line = content.parameters(kMaxLineParameters);
            parameters += line.count;
            reach += line.reach;
            if (line.count > kMaxLineParameters) out.beyondBounds = true;
            // Outside every component the library drops a property.
            else if (content.name() == ContentLine::Name::uid && level > 0)
                if (auto uid = content.text(line.valueAt)) out.uids.push_back(std::move(*uid));
            break;
        }
        }
        if (lines > kMaxItemLines || out.depth > kMaxItemDepth || parameters > maxFileParameters(text.size()) ||
            reach > maxParameterReach(text.size()))
            out.beyondBounds = true;
    };
    reader.feed(text, onLine);
    reader.finish(onLine);
    out.parseable = !out.beyondBounds;
    return out;
}

bool Outline::mayName(std::string_view uid) const { return std::find(uids.begin(), uids.end(), uid) != uids.end(); }

struct UidScan::Lines : LineReader {
    using LineReader::LineReader;
};

namespace {

// Takes each line of a UidScan: `may` once one may give the UID.
auto namingLines(std::string_view uid, bool& may) {
    return [uid, &may](const LineReader::Line& line) {
        if (may) return;
        ContentLine content(line.kept);
        if (!content.hasSeparator()) {
            // A name that goes on beyond the kept bytes may be UID and white space.
            auto name = rightTrimmed(line.kept);
            may = line.cut && name.size() <= 3 && equalsIgnoringCase(name, std::string_view("UID").substr(0, name.size()));
            return;
        }
        if (content.name() != ContentLine::Name::uid) return;
        // What lies beyond the kept bytes is unknown: the value may be the UID.
        if (line.cut) {
            may = true;
            return;
        }
        may = content.text(content.parameters(SIZE_MAX).valueAt) == uid;
    };
}

}  // namespace

UidScan::UidScan(std::string uid, LineEnds ends, std::size_t keep)
    : uid_(std::move(uid)), lines_(std::make_unique<Lines>(keep, ends)) {}
UidScan::~UidScan() = default;

void UidScan::feed(std::string_view piece) {
    if (may_ || nul_) return;
    // The library takes a NUL for the text's end; the store reads no such file.
    if (piece.find('\0') != std::string_view::npos) {
        nul_ = true;
        return;
    }
    lines_->feed(piece, namingLines(uid_, may_));
}

bool UidScan::mayName() {
    if (!may_ && !nul_) lines_->finish(namingLines(uid_, may_));
    return may_ && !nul_;
}

}  // namespace kivo::platform::calendar::ical
