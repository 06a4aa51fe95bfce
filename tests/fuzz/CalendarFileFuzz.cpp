// A calendar file of any bytes, as the store reads one that another program wrote: its outline,
// then, when that allows, the iCalendar library's parse and everything the store asks of the
// item (its event or reminder, removing it or an occurrence, writing the file again).
//
// Invariants checked for every input (the target aborts when one breaks):
// - the outline reads the UIDs and the nesting that libical's whole-text parse holds, once the
//   text closes whatever it leaves open;
// - only a text within its outline's bounds is parsed;
// - a parsed item's UID is one its outline names (so that the store, which parses only files
//   whose outline names the UID looked for, misses none);
// - a scan of the UID lines, fed the text in pieces of any size and keeping few bytes of a
//   line, says that the file may name that UID too (the store reads no other file whole).
// The text written again after an occurrence or the item is removed is parsed too.

#include "platform/calendar/ICalendar.h"
#include "tests/support/LibicalReading.h"

#include <libical/ical.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cal = kivo::platform::calendar;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The text closed by 40 END lines (ended by CRLF, or in a text without a line feed by carriage
// returns alone, which keeps its reading), compared with libical's.
void compareWithLibical(std::string_view input) {
    std::string text(input);
    const std::string end = text.find('\n') != std::string::npos ? "\r\n" : "\r";
    text += end;
    for (int i = 0; i < 40; ++i) text += "END:X" + end;
    auto outline = cal::ical::outline(text);
    if (!outline.parseable) return;
    const auto expected = kivo::test::libicalReading(text);
    auto read = outline.uids;
    std::sort(read.begin(), read.end());
    if (read != expected.uids) fail("the outline's UIDs are not libical's");
    if (outline.depth != expected.depth) fail("the outline's depth is not libical's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    icalerror_set_errors_are_fatal(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Components named XROOT would read as libical's own container; 40 ENDs close 32 levels.
    std::string upper(text);
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (text.find('\0') == std::string_view::npos && upper.find("XROOT") == std::string::npos) compareWithLibical(text);
    auto outline = cal::ical::outline(text);
    auto document = cal::ical::Document::parse(text);
    if (!document) return 0;
    if (!outline.parseable) fail("a text beyond its outline's bounds was parsed");
    if (!outline.mayName(document->uid())) fail("the item's UID is not among its outline's");
    for (std::size_t keep : {std::size_t(4), std::size_t(16), cal::ical::UidScan::kKeep}) {
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), text.size() + 1}) {
            cal::ical::UidScan scan(document->uid(), cal::ical::lineEndsOf(text), keep);
            for (std::size_t at = 0; at < text.size(); at += piece) scan.feed(text.substr(at, piece));
            if (!scan.mayName()) fail("a scan of the UID lines missed the item's UID");
        }
    }
    (void)document->event();
    (void)document->reminder();
    // What a removal writes is read again, the item whole or one occurrence of it.
    auto other = cal::ical::Document::parse(text, document->uid());
    if (!other) fail("the item is not found by its UID");
    for (auto removal : {document->removeFirstOccurrence(), other->removeItem()})
        if (removal.text) (void)cal::ical::readsAs(*removal.text, removal.expected);
    return 0;
}
