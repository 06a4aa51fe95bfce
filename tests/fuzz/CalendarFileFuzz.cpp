// A calendar file of any bytes, as the store reads one that another program wrote: its outline,
// then, when that allows, the iCalendar library's parse and everything the store asks of the
// item (its event or reminder, removing it or an occurrence, writing the file again).
//
// Invariants checked for every input (the target aborts when one breaks):
// - only a text within its outline's bounds is parsed;
// - a parsed item's UID is one its outline names (so that the store, which parses only files
//   whose outline names the UID looked for, misses none);
// - a scan of the UID lines, fed the text in pieces of any size and keeping few bytes of a
//   line, says that the file may name that UID too (the store reads no other file whole).
// The text written again after an occurrence or the item is removed is parsed too.

#include "platform/calendar/ICalendar.h"

#include <libical/ical.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

namespace cal = kivo::platform::calendar;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    icalerror_set_errors_are_fatal(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto outline = cal::ical::outline(text);
    auto document = cal::ical::Document::parse(text);
    if (!document) return 0;
    if (!outline.parseable) fail("a text beyond its outline's bounds was parsed");
    if (!outline.mayName(document->uid())) fail("the item's UID is not among its outline's");
    for (std::size_t keep : {std::size_t(4), std::size_t(16), cal::ical::UidScan::kKeep}) {
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), text.size() + 1}) {
            cal::ical::UidScan scan(document->uid(), keep);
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
