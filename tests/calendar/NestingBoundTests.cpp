// The nesting bound of calendar files, at the figure the host's reference states, with files that
// stay within every other bound: only their depth decides.

#include "platform/calendar/ICalendar.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::platform::calendar {
namespace {

// One event whose components nest `depth` deep, VCALENDAR counted: the event inside it, and
// further components inside the event.
std::string nestedEvent(std::size_t depth) {
    std::string inside, outside;
    for (std::size_t level = 3; level <= depth; ++level) {
        inside += "BEGIN:X-LEVEL\r\n";
        outside += "END:X-LEVEL\r\n";
    }
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:deep@example.org\r\n"
           "DTSTAMP:20250101T000000Z\r\nDTSTART:20250310T140000Z\r\nSUMMARY:Deep\r\n" +
           inside + outside + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(CalendarNestingBound, AFileIsReadUpToThirtyTwoLevelsDeep) {
    constexpr std::size_t documentedDepth = 32;
    struct Case {
        std::size_t depth;
        bool read;
        const char* before = "";
    };
    // After a byte order mark, which the library passes over, VCALENDAR is counted as it is.
    const char* bom = "\xEF\xBB\xBF";
    for (auto [depth, read, before] : {Case{documentedDepth, true}, Case{documentedDepth + 1, false},
                                       Case{documentedDepth, true, bom}, Case{documentedDepth + 1, false, bom}}) {
        SCOPED_TRACE(testing::Message() << depth << (*before ? " after a byte order mark" : ""));
        auto text = before + nestedEvent(depth);
        // Far within the bounds of lines and bytes, and no NUL.
        ASSERT_LT(text.size(), std::size_t{2048});
        auto document = ical::Document::parse(text);
        EXPECT_EQ(document.has_value(), read);
        if (document) {
            EXPECT_EQ(document->uid(), "deep@example.org");
        }
    }
}

}  // namespace
}  // namespace kivo::platform::calendar
