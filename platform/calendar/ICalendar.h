#pragma once
// Events and reminders as iCalendar documents (libical): one VCALENDAR holding one VEVENT or one
// VTODO, as one file of a vdir collection holds it. Internal to the vdir store.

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
    // Within kMaxItemLines content lines, kMaxLineParameters parameters on each and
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

// A parsed VCALENDAR.
class Document {
public:
    // None when the text is not a VCALENDAR holding a VEVENT or a VTODO with a UID, or is not
    // parseable by its outline.
    static std::optional<Document> parse(std::string_view text);

    EntityType kind() const;
    const std::string& uid() const { return uid_; }

    // The event (identifier: the UID; no calendar identifier), or none for a reminder.
    std::optional<Event> event() const;
    std::optional<Reminder> reminder() const;

    bool repeats() const;
    // Excludes (EXDATE) the first occurrence not excluded yet. False when there was none left.
    bool excludeFirstOccurrence();
    // Whether an occurrence remains that no EXDATE excludes.
    bool hasOccurrence() const;

    std::string text() const;

private:
    struct Free {
        void operator()(icalcomponent_impl* component) const;
    };
    Document(icalcomponent_impl* root, icalcomponent_impl* item, std::string uid)
        : root_(root), item_(item), uid_(std::move(uid)) {}

    std::unique_ptr<icalcomponent_impl, Free> root_;
    icalcomponent_impl* item_ = nullptr;  // inside root_
    std::string uid_;
};

// The whole file of the item under the UID. Throws PlatformError of kErrorDomain for values that
// no iCalendar file can hold (a day that does not exist, a rule out of bounds).
std::string writeEvent(const Event& event, const std::string& uid);
std::string writeReminder(const Reminder& reminder, const std::string& uid);

}  // namespace kivo::platform::calendar::ical
