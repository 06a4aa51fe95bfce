#pragma once
// The reminders and calendar connector: turns a plan of `apple.execute` into a reminder or a
// calendar event of the calendar store, deletes such an item again, asks for access to calendar
// events, and lists the calendars and the device identifier that `apple.capabilities` reports.
// Asking for access and the device identifier belong to the main actor; the store's operations
// run wherever the caller runs them, one at a time (the bridge runs them off the main actor, as
// they read files of any size).

#include "Features/PreparedCalendarEvent.h"
#include "platform/calendar/Calendar.h"
#include "platform/core/Task.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::features {

// The plan's target.
struct EntityTypeRef {
    std::string destination;
    std::string type;
};

namespace AppleEventKitAdapter {

struct LocalAsset {
    std::string id, name, mimeType, url;
};

struct ReminderInput {
    std::string title;
    std::optional<std::string> notes, listId, listName, dueDate;
    std::vector<LocalAsset> assets;
};

struct CalendarEventInput {
    PreparedCalendarEvent event;
};

using InstructionError = PreparedCalendarEvent::InstructionError;

using LocalExecution = std::variant<ReminderInput, CalendarEventInput>;

// The connector's own errors; their description is what the host reads.
class PlanError : public std::runtime_error {
public:
    enum class Kind { unknownAction, missingArgs, missingItem };
    static PlanError unknownAction(const std::string& value);
    static PlanError missingArgs();
    static PlanError missingItem();
    Kind kind;

private:
    PlanError(Kind k, const std::string& description) : std::runtime_error(description), kind(k) {}
};

// What a created item is known by: its identifier and a link that opens it.
struct Receipt {
    std::string externalId;
    std::string externalUrl;
};

// The calendar store every operation uses (the platform context's).
platform::calendar::EventStore& store();

// Asks for full access to calendar events (never to reminders): true when granted. Throws the
// system's error when the request itself fails.
platform::Awaitable<bool> requestEventsAccess();

// The event calendars (or reminder lists) on local or iCloud accounts, as (identifier, title),
// in the store's order.
std::vector<std::pair<std::string, std::string>> calendarList();
std::vector<std::pair<std::string, std::string>> reminderLists();

// The per-installation identifier, made and kept in the standard user defaults on first use.
std::string deviceId();

// Turns a plan into a local execution, or throws PlanError or InstructionError.
LocalExecution execution(const EntityTypeRef& target, const std::string& capability, const boost::json::object& input,
                         const boost::json::array& assets);
// Creates and saves the item; throws InstructionError or the store's error.
Receipt execute(const LocalExecution& execution);
// Removes the reminder, or the one occurrence of the event, that the identifier names.
void deleteItem(const std::string& destination, const std::string& externalId);

// The parts below are used by the operations above and by tests.

// The notes followed by one "name: url" line per asset, after an empty line.
std::optional<std::string> notesWithAssetLinks(const std::optional<std::string>& notes,
                                               const std::vector<LocalAsset>& assets);
// A due date's components: a day from "yyyy-MM-dd", a local date and time from an internet
// date-time without fractional seconds, else today.
platform::calendar::DateComponents dateComponents(const std::string& text);
// The first calendar on a local or iCloud account titled `name` exactly, else ignoring case.
std::optional<platform::calendar::Calendar> publishableCalendar(const std::string& name,
                                                                platform::calendar::EntityType type);
// "calshow:" and the whole seconds since 2001-01-01 00:00:00 UTC, truncated toward zero.
std::string calshowLink(platform::calendar::Instant start);

}  // namespace AppleEventKitAdapter
}  // namespace kivo::features
