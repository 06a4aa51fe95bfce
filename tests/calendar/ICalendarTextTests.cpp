// Calendar files are read piece by piece as libical's own string reader reads them, line ends,
// folds, long lines and files whose lines end in carriage returns alone included; and the store's
// own reader of their lines finds the UIDs and the nesting that libical finds, on any text.

#include "platform/calendar/ICalendar.h"
#include "tests/support/LibicalReading.h"

#include <libical/ical.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kivo::platform::calendar {
namespace {

// The text of what libical's string reader makes of `text`.
std::string asLibicalReadsIt(const std::string& text) {
    std::unique_ptr<icalcomponent, void (*)(icalcomponent*)> root(icalparser_parse_string(text.c_str()),
                                                                   icalcomponent_free);
    if (!root) return {};
    std::unique_ptr<char, void (*)(void*)> written(icalcomponent_as_ical_string_r(root.get()), std::free);
    return written.get();
}

std::string event(const std::string& inside, const std::string& end) {
    std::string text;
    for (const std::string line : {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Other//EN", "BEGIN:VEVENT",
                                   "UID:pieces@example.org", "DTSTAMP:20250101T000000Z", "DTSTART:20250310T140000Z"})
        text += line + end;
    return text + inside + "END:VEVENT" + end + "END:VCALENDAR" + end;
}

TEST(CalendarText, IsReadAsLibicalReadsIt) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string aroundThePiece;
    for (std::size_t length = 75; length <= 82; ++length)
        aroundThePiece += "X-L" + std::to_string(length) + ":" + std::string(length - 6, 'a') + "\r\n";
    const Case cases[] = {
        {"line feeds", event("SUMMARY:Plain\n", "\n")},
        {"carriage returns and line feeds, folded", event("SUMMARY:Fol\r\n ded\r\n\tand again\r\n", "\r\n")},
        {"lines about as long as a piece", event(aroundThePiece, "\r\n")},
        {"a line of 1 MiB", event("DESCRIPTION:" + std::string(1 << 20, 'y') + "\r\n", "\r\n")},
        {"carriage returns alone", event("SUMMARY:Returns\r", "\r")},
        {"carriage returns alone after a long line", event("X-A:" + std::string(100'000, 'y') + "\rSUMMARY:Late\r", "\r")},
        {"carriage returns alone after the last line feed",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:tail@example.org\rSUMMARY:" + std::string(200, 'z') +
             "\rEND:VEVENT\rEND:VCALENDAR\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = ical::Document::parse(c.text);
        ASSERT_TRUE(document);
        EXPECT_EQ(document->text(), asLibicalReadsIt(c.text));
    }
}


// Whether a scan of the UID lines, fed the text in pieces of `piece` bytes, may find the UID.
bool scanned(const std::string& text, const std::string& uid, std::size_t piece) {
    ical::UidScan scan(uid, ical::lineEndsOf(text));
    for (std::size_t at = 0; at < text.size(); at += piece) scan.feed(std::string_view(text).substr(at, piece));
    return scan.mayName();
}

// Texts as other programs and damage leave them: every line end and mixture of them, folds
// anywhere, control characters around names and separators, parameters quoted and not, byte
// order marks, lines across the reader's pieces, components opened and closed in every form.
// Each ends by closing whatever may still be open, so that libical's tree shows all it read.
std::string generatedText(std::mt19937& random) {
    auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };
    static const char* const ends[] = {"\r\n", "\n", "\r", "\r\r\n", "\n\r"};
    static const char* const names[] = {"UID", "uid", "UID\r", "UID\v", "UID\f", "UID\t", "UID ", " UID",
                                        "\vUID", "U\r\n ID", "UID\r\n \r", "X-UID", "UI\"D"};
    static const char* const separators[] = {":", ":", ";X-A=1:", ";X-A=\"a:b\":", ";X-A=1;X-B=2:", ";TZID=a:b:",
                                             ";tzid=\"x;y\":q:", ";BAD:", ";BAD;X-A=1:", ";X-A=1;", ";\"X=1:",
                                             ";X-A=\"a\\\":", ";;X-A=1:", "\\;X-A=1:", ";VALUE=TEXT:", ";X-A=1;:",
                                             "\v;X-A=1:", ";X-A =1:", ";TZID=a;b:c:"};
    static const char* const begins[] = {"BEGIN:X-A", "begin:X-A", "BEGIN\v:X-A", "BEGIN\f:X-A", "BEGIN\r:X-A",
                                         "BEGIN :X-A", " BEGIN:X-A", "BEGIN;X-P=1:X-A", "\vBEGIN:X-A", "BE\r\n GIN:X-A",
                                         "BEGIN:VEVENT", "BEGIN"};
    static const char* const endings[] = {"END:X-A", "end:X-A", "END\v:X-A", "END\r:X-A", "END :X-A", " END:X-A",
                                          "END;X=1:X-A", "END", "END\f;:X"};
    static const char* const others[] = {"SUMMARY:plain", "DESCRIPTION;LANGUAGE=en:a\\, b\\; c", "X-EMPTY:",
                                         "\r", "\v", " ", "", "\t", ":", "NOTHING", "X-Q;A=\"a;b:c\";B=2:v"};
    const std::string alphabet = "abc019-@.\\\\,;:\" \t\r\v\f=nN";
    auto value = [&] {
        std::string v;
        for (std::size_t n = random() % 8; n > 0; --n) v += alphabet[random() % alphabet.size()];
        return v;
    };
    const std::string end = pick(ends);
    const bool mixed = random() % 4 == 0;
    auto lineEnd = [&] { return mixed ? std::string(pick(ends)) : end; };
    std::string text = random() % 6 == 0 ? "\xEF\xBB\xBF" : "";
    text += "BEGIN:VCALENDAR" + lineEnd();
    std::size_t begun = 1;
    for (std::size_t n = random() % 24; n > 0; --n) {
        std::string line;
        switch (random() % 6) {
        case 0:
            if (begun < 20) {
                line = pick(begins);
                ++begun;
            }
            break;
        case 1: line = pick(endings); break;
        case 2:
        case 3: line = std::string(pick(names)) + pick(separators) + value(); break;
        case 4: line = pick(others); break;
        default:
            // Across the ends of the reader's pieces.
            line = "X-LONG:" + std::string(60 + random() % 110, 'y') + (random() % 2 ? "UID:x" : "");
        }
        // Folded somewhere, with a blank or a tab.
        if (!line.empty() && random() % 5 == 0) {
            const auto at = random() % line.size();
            line.insert(at, lineEnd() + (random() % 2 ? " " : "\t"));
        }
        if (random() % 20 == 0) line += "\xEF\xBB\xBF";
        text += line + lineEnd();
    }
    // Each closing line begins with its name (not after "\n\r"), also after a line that a carriage
    // return alone does not end.
    const std::string close = end == "\n\r" ? "\n" : end;
    text += close;
    for (std::size_t i = 0; i < begun; ++i) text += "END:X-A" + close;
    return text;
}

TEST(CalendarText, TheReaderFindsTheUidsAndTheNestingThatLibicalFinds) {
    std::mt19937 random(20'251'213);
    for (int n = 0; n < 5'000; ++n) {
        const auto text = generatedText(random);
        SCOPED_TRACE(::testing::PrintToString(text));
        const auto expected = kivo::test::libicalReading(text);
        const auto outline = ical::outline(text);
        ASSERT_TRUE(outline.parseable);
        auto uids = outline.uids;
        std::sort(uids.begin(), uids.end());
        ASSERT_EQ(uids, expected.uids);
        ASSERT_EQ(outline.depth, expected.depth);
        for (const auto& uid : expected.uids) {
            if (uid.empty()) continue;
            ASSERT_TRUE(scanned(text, uid, 1 + random() % 100)) << uid;
            // A UID that only contains one, or that one contains, is not it.
            ASSERT_FALSE(scanned(text, uid + "~", 1 + random() % 100)) << uid;
        }
    }
}


// A scan keeps the first bytes of each line: what it cannot see of a UID line may give the UID.
TEST(CalendarText, AUidLineLongerThanTheKeptBytesMayGiveTheUid) {
    constexpr std::size_t keep = 16;
    const std::string uid(40, 'u');
    struct Case {
        const char* name;
        std::string line;
        bool may;
    };
    const Case cases[] = {
        {"a long value", "UID:" + uid, true},
        {"a long parameter", "UID;X-A=" + std::string(40, 'p') + ":" + uid, true},
        {"a name with white space up to beyond the kept bytes", "UID" + std::string(40, ' ') + ":" + uid, true},
        {"another long line", "SUMMARY:" + uid, false},
        {"a long name that is not UID", "UIDX" + std::string(40, ' ') + ":" + uid, false},
        {"a short UID line of another", "UID:other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + c.line + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        ical::UidScan scan(uid, ical::lineEndsOf(text), keep);
        scan.feed(text);
        EXPECT_EQ(scan.mayName(), c.may);
    }
}

}  // namespace
}  // namespace kivo::platform::calendar
