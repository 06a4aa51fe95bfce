// Calendar files are read piece by piece as libical's own string reader reads them, line ends,
// folds, long lines and files whose lines end in carriage returns alone included.

#include "platform/calendar/ICalendar.h"

#include <libical/ical.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace kivo::platform::calendar
