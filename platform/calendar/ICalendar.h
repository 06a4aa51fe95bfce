#pragma once
// Events and reminders as iCalendar documents (libical): a VCALENDAR holding a VEVENT or a VTODO,
// as a file of a vdir collection holds it (other programs' files may hold several items, several
// VCALENDARs, or items without one). Internal to the vdir store.

#include "platform/calendar/Calendar.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct icalcomponent_impl;

namespace kivo::platform::calendar::ical {

// Where a text's last line feed and last carriage return lie (npos for none): the library ends
// each piece of a line by what lies ahead of it in the whole text.
struct LineEnds {
    std::size_t lastFeed = std::string_view::npos;
    std::size_t lastReturn = std::string_view::npos;
};
LineEnds lineEndsOf(std::string_view text);

// What a cheap pass over a file's text finds, reading its lines as the iCalendar library reads
// them, before the library is given it.
struct Outline {
    // Within kMaxItemLines content lines, kMaxLineParameters parameters on each, the whole
    // text's bounds of parameters and their reach (maxFileParameters, maxParameterReach) and
    // kMaxItemDepth nested components, without a NUL (which the library would take for the
    // text's end).
    bool parseable = false;
    // Beyond those bounds (a text with a NUL is not iCalendar at all, and is not).
    bool beyondBounds = false;
    // The UID of each UID property that the library makes, as it holds it.
    std::vector<std::string> uids;
    // The deepest the library nests components (VCALENDAR alone: 1), up to the first bound passed.
    std::size_t depth = 0;
    // Whether one of the UIDs is this one.
    bool mayName(std::string_view uid) const;
};
Outline outline(std::string_view text);

// Whether a file may give the UID, from its text given in pieces and where its last line ends
// lie: the UID lines as `outline` reads them, also those outside every component. Holds one
// line's first bytes at a time, so it reads a file of any size; a UID line longer than the bytes
// it holds counts as naming the UID.
class UidScan {
public:
    // `keep`: the bytes of a line held; the default holds any UID line an honest file has.
    static constexpr std::size_t kKeep = 64 << 10;
    UidScan(std::string uid, LineEnds ends, std::size_t keep = kKeep);
    ~UidScan();
    UidScan(const UidScan&) = delete;
    UidScan& operator=(const UidScan&) = delete;

    void feed(std::string_view piece);
    // Once the whole text is fed.
    bool mayName();

private:
    struct Lines;

    std::string uid_;
    std::unique_ptr<Lines> lines_;
    bool may_ = false, nul_ = false;
};

// What is left of a calendar file once an item, or one occurrence of it, is removed.
struct Removal {
    // The file's new text: every byte of it as it was but the components removed and the EXDATE
    // line added. None when nothing but time zones would be left, so the file goes. Empty when
    // the file's lines could not be matched to the components the library read: nothing may be
    // written then.
    std::optional<std::string> text;
    // What the library must read in `text` (its own writing of the document it changed), for
    // `readsAs`.
    std::string expected;
};

// A parsed calendar file, one item of it chosen: the VEVENT or VTODO with its UID that carries no
// RECURRENCE-ID (its changed occurrences do), and the components of that UID beside it. A file
// may hold several items, in one VCALENDAR or in several, or items without a VCALENDAR.
class Document {
public:
    // None when the text holds no such item (of the UID, when one is
    // given), or is not parseable by its outline. Without a UID, the file's first item that has
    // one.
    static std::optional<Document> parse(std::string_view text, std::optional<std::string_view> uid = std::nullopt);

    EntityType kind() const;
    const std::string& uid() const { return uid_; }

    // The event (identifier: the UID; no calendar identifier), or none for a reminder.
    std::optional<Event> event() const;
    std::optional<Reminder> reminder() const;

    // With an RRULE, RDATEs, or both.
    bool repeats() const;

    // Each removal spends the document.
    // The item taken out of the file: every component of its UID.
    Removal removeItem();
    // The occurrence that the identifier yields taken out: the first one that no EXDATE excludes
    // (DTSTART, else the earliest of the rule and the RDATEs) gets one, and the component that
    // changed it (its RECURRENCE-ID) goes with it. The item whole when it does not repeat or that
    // was its last occurrence. A VCALENDAR among several left with nothing but time zones goes.
    Removal removeFirstOccurrence();

    // The library's writing of the document.
    std::string text() const;

private:
    struct Free {
        void operator()(icalcomponent_impl* component) const;
    };
    Document(icalcomponent_impl* root, icalcomponent_impl* item, std::string uid, std::string_view text)
        : root_(root), item_(item), uid_(std::move(uid)), source_(text) {}

    std::unique_ptr<icalcomponent_impl, Free> root_;
    icalcomponent_impl* item_ = nullptr;  // inside root_
    std::string uid_;
    std::string source_;  // the text parsed, which a removal changes only where it must
};

// Whether the library reads the text as `expected` says it must (Removal): a text of ours that
// changed another program's file and that it might read otherwise is never written.
bool readsAs(std::string_view text, const std::string& expected);

// The whole file of the item under the UID. Throws PlatformError of kErrorDomain for values that
// no iCalendar file can hold (a day that does not exist, a rule out of bounds).
std::string writeEvent(const Event& event, const std::string& uid);
std::string writeReminder(const Reminder& reminder, const std::string& uid);

}  // namespace kivo::platform::calendar::ical
