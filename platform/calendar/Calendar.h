#pragma once
// The calendar store: calendars of events and lists of reminders, grouped by source, with the
// items in them. Real implementation: a folder of collections in the vdir layout (one folder per
// collection, one iCalendar file per item), the layout that khal, todoman and vdirsyncer read.
// The model (CalendarModel.h) plays what the real store never does: other source types, missing
// defaults, authorisation answers, saves without an identifier, failing saves.

#include "platform/core/Task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform::calendar {

// The domain of the store's own errors (PlatformError): a save without a calendar, an item that
// cannot be written or read. File-system errors keep their own domain.
inline constexpr const char* kErrorDomain = "CalendarStore";

// What an item of the store can hold, the same for every store so that an instruction can be
// judged before anything is made. A text: valid UTF-8 without control characters other than tab
// and line feed (an iCalendar TEXT value has no way to carry the others, a carriage return
// included). A rule: an interval of at most kMaxRuleInterval. A whole item: a calendar file of
// at most kMaxItemBytes and kMaxItemLines content lines, which is also the most that is read back.
bool canHoldText(std::string_view text);
inline constexpr int kMaxRuleInterval = 32'767;
inline constexpr std::size_t kMaxItemBytes = std::size_t(16) << 20;
// A file is read only within these, whoever wrote it: the iCalendar library frees components
// recursively (a deeper file overflows the stack) and takes time that grows faster than the
// number of lines it finds fault with. Depth counts VCALENDAR itself. A file beyond them that may
// hold an item looked up makes the lookup fail: it is never taken for the item's absence.
inline constexpr std::size_t kMaxItemLines = 200'000;
inline constexpr std::size_t kMaxItemDepth = 32;
// The library's time grows with the parameters of a line times its length: a line of 30,000 short
// ones (120 KB) takes it 2 s; at this bound, a file of the largest size about one.
inline constexpr std::size_t kMaxLineParameters = 100;
// It also spends on every parameter of a whole file, and searches for each the bytes up to its
// line's value: in a file of many lines of such parameters (a line of 100 short ones in every
// 400 bytes) that costs 20 times the rest of the file. A file holds at most kFileParameters
// parameters and one more for every kBytesPerParameter bytes of it, and the bytes from each to its
// line's value add up to at most kParameterReach and kReachPerByte more for each of its bytes:
// at least twice what a meeting's attendee lines take, which cost the library more than any other
// honest lines.
inline constexpr std::size_t kFileParameters = 4'096;
inline constexpr std::size_t kBytesPerParameter = 8;
inline constexpr std::size_t kParameterReach = std::size_t(1) << 20;
inline constexpr std::size_t kReachPerByte = 8;
inline constexpr std::size_t maxFileParameters(std::size_t bytes) { return kFileParameters + bytes / kBytesPerParameter; }
inline constexpr std::size_t maxParameterReach(std::size_t bytes) { return kParameterReach + bytes * kReachPerByte; }
// The files that one lookup of an item parses: those whose UID lines give the identifier but
// which do not hold the item count too. Every other file costs the reading of its UID lines only.
inline constexpr std::size_t kMaxLookupParses = 16;
// The entries of the store's folder that are listed, each a collection or not: a store with more
// fails every call that lists it, so that no calendar is ever left out.
inline constexpr std::size_t kMaxStoreEntries = 100'000;

// An absolute point in time, to the millisecond.
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

enum class EntityType { event, reminder };

enum class SourceType { local, exchange, calDAV, mobileMe, subscribed, birthdays };

// The values of the platform's authorisation status, in its numbering.
enum class AuthorizationStatus : int { notDetermined = 0, restricted = 1, denied = 2, fullAccess = 3, writeOnly = 4 };

struct Calendar {
    std::string identifier;
    std::string title;
    EntityType entityType = EntityType::event;
    SourceType sourceType = SourceType::local;
    std::string sourceTitle;
};

// The zone of a timed event: a zone of the time-zone database by its identifier, or a fixed
// offset from UTC that has no identifier.
struct Zone {
    std::optional<std::string> identifier;
    std::int32_t offsetSeconds = 0;
    bool operator==(const Zone&) const = default;
};

struct DayOfWeek {
    int day = 1;   // 1 = Sunday ... 7 = Saturday
    int week = 0;  // 0: every such day; 1 to 5 the first to fifth; -1 to -5 from the end
    bool operator==(const DayOfWeek&) const = default;
};

enum class Frequency : int { daily = 0, weekly = 1, monthly = 2, yearly = 3 };

struct RecurrenceRule {
    Frequency frequency = Frequency::daily;
    int interval = 1;
    // Empty lists are left out of the rule.
    std::vector<DayOfWeek> daysOfWeek;
    std::vector<int> daysOfMonth;
    std::vector<int> monthsOfYear;
    // At most one of the two; neither: the rule never ends.
    std::optional<Instant> endDate;
    std::optional<int> occurrenceCount;
    bool operator==(const RecurrenceRule&) const = default;
};

struct Event {
    // The store's identifier; empty for an event not saved yet.
    std::string identifier;
    std::string calendarIdentifier;
    std::string title;
    std::optional<std::string> notes;
    std::optional<std::string> location;
    // None: a floating event (every all-day event).
    std::optional<Zone> timeZone;
    bool allDay = false;
    // An all-day event starts at midnight of its first day and ends at 23:59:59 of its last, in
    // the process's default zone.
    Instant start{};
    Instant end{};
    std::optional<RecurrenceRule> rule;
};

// A reminder's due date: a day, or a day and a time, without a zone.
struct DateComponents {
    int year = 0, month = 0, day = 0;
    std::optional<int> hour, minute, second;
    bool operator==(const DateComponents&) const = default;
};

struct Reminder {
    std::string identifier;
    std::string calendarIdentifier;
    std::string title;
    std::optional<std::string> notes;
    std::optional<DateComponents> due;
};

// One store, used from one sequence at a time (the bridge's store work runs off the main actor).
class EventStore {
public:
    virtual ~EventStore() = default;

    virtual AuthorizationStatus authorizationStatus(EntityType type) = 0;
    // Asks for full access to events (never to reminders): true when granted. Throws the
    // system's error when the request itself fails.
    virtual Awaitable<bool> requestFullAccessToEvents() = 0;
    // Forgets what it has read, so that calendars added or removed since are seen.
    virtual void reset() = 0;

    // Every calendar of the type, in the store's order.
    virtual std::vector<Calendar> calendars(EntityType type) = 0;
    virtual std::optional<Calendar> calendar(const std::string& identifier) = 0;
    virtual std::optional<Calendar> defaultCalendarForNewEvents() = 0;
    virtual std::optional<Calendar> defaultCalendarForNewReminders() = 0;

    // Save and commit at once: the item in the calendar its `calendarIdentifier` names. Return
    // the identifier the store gave, which may be none. An unknown or empty calendar, or a failed
    // write, throws the store's error and saves nothing. An event is saved for this occurrence
    // only.
    virtual std::optional<std::string> saveReminder(const Reminder& reminder) = 0;
    virtual std::optional<std::string> saveEvent(const Event& event) = 0;

    // The item that the identifier names now (any kind), or none.
    virtual std::optional<EntityType> itemKind(const std::string& identifier) = 0;
    virtual std::optional<Event> event(const std::string& identifier) = 0;
    virtual std::optional<Reminder> reminder(const std::string& identifier) = 0;
    // Remove and commit at once; an identifier naming nothing of that kind throws the store's
    // error. Removing a repeating event removes only the occurrence that its identifier yields
    // (the first one not yet removed); the others stay.
    virtual void removeReminder(const std::string& identifier) = 0;
    virtual void removeEvent(const std::string& identifier) = 0;
};

// The store in force: the platform context's, else the machine's own (made on first use).
EventStore& store();

// The bounds of the vdir store; tests make them small.
struct VdirLimits {
    // Item files larger are neither read nor written.
    std::size_t itemBytes = kMaxItemBytes;
};

// The machine's own: the vdir folder at `root` (made with a calendar for events and a list for
// reminders, the defaults, when it holds no collection). The folder is the bundle's
// `KivoCalendarStore` path when that is text, else "calendars" in the application's own files.
// A lookup or listing beyond the bounds above throws the store's error. The store keeps no state of its own: it
// may be used from any one thread at a time.
std::shared_ptr<EventStore> makeVdirStore(const std::filesystem::path& root, VdirLimits limits = {});
std::filesystem::path defaultStoreRoot();

}  // namespace kivo::platform::calendar
