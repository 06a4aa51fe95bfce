/*
 * Turns host plans into reminders or events in the platform calendar store, removes them again,
 * and reports the calendars, lists and device identifier the host can use. `execution` checks a
 * plan's JSON and builds a `LocalExecution` variant. `execute` dispatches on that variant to
 * `createReminder` or `createEvent`; each picks a target calendar through a chain of fallbacks,
 * saves through `store()`, and returns a `Receipt` holding the identifier and a link. `deleteItem`
 * maps the store's no-such-item error to `PlanError::missingItem`. The listing helpers keep only
 * local and iCloud calendars, through `isPublishable`.
 */
#include "Features/AppleEventKitAdapter.h"

#include "platform/calendar/DateText.h"
#include "platform/calendar/StoreErrors.h"
#include "platform/calendar/Zones.h"
#include "platform/core/Platform.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"
#include "platform/defaults/UserDefaults.h"

#include <chrono>
#include <cstdint>

namespace kivo::features::AppleEventKitAdapter {

namespace calendar = platform::calendar;
namespace zones = platform::calendar::zones;
using calendar::EntityType;

namespace {

// Prefix of the link `execute` returns for a reminder; the path-encoded identifier is appended to
// it.
constexpr std::string_view kReminderLink = "x-apple-reminderkit://REMCDReminder/";
// The user-defaults key under which `deviceId` keeps the generated identifier between launches.
constexpr const char* kDeviceIdKey = "kivo3.appleConnector.deviceId";

// A value counts only as a non-empty text.
std::optional<std::string> textOf(const boost::json::object& object, std::string_view key) {
    // A missing key, a null, a number and "" all give nullopt, so callers treat a blank field
    // exactly like an absent one.
    auto* value = object.if_contains(key);
    if (!value || !value->is_string() || value->get_string().empty()) return std::nullopt;
    return std::string(value->get_string());
}

// Calendars on the machine itself or on an iCloud account.
bool isPublishable(const calendar::Calendar& c) {
    // Local calendars always pass. A CalDAV source passes only when its title contains "icloud" in
    // any case, such as "iCloud" or "ICLOUD". Every other source type is dropped.
    if (c.sourceType == calendar::SourceType::local) return true;
    return c.sourceType == calendar::SourceType::calDAV &&
           platform::text::caseFolded(c.sourceTitle).find("icloud") != std::string::npos;
}

// Keeps the store's order, which `calendarList`, `reminderLists` and the first-match search in
// `publishableCalendar` all depend on.
std::vector<calendar::Calendar> publishable(EntityType type) {
    std::vector<calendar::Calendar> kept;
    for (auto& c : store().calendars(type))
        if (isPublishable(c)) kept.push_back(std::move(c));
    return kept;
}

// Shared body of `calendarList` and `reminderLists`; the identifier comes first, then the title.
std::vector<std::pair<std::string, std::string>> pairsOf(EntityType type) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& c : publishable(type)) pairs.emplace_back(std::move(c.identifier), std::move(c.title));
    return pairs;
}

// The identifier percent-encoded with the characters a URL path allows left as they are.
std::string pathEncoded(std::string_view text) {
    // Unreserved characters, sub-delimiters, ':', '@' and '/' stay literal. Every other byte
    // becomes %XX, including each byte of a multi-byte UTF-8 sequence: "a b" gives "a%20b", since
    // a space is 0x20, with high nibble 2 and low nibble 0.
    static constexpr std::string_view kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Reading the bytes as unsigned keeps bytes of 0x80 and above non-negative, so `c >> 4`
    // indexes 8 to 15 of `kHex`.
    for (unsigned char c : text) {
        if (kAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The reminder's list: by identifier, by name, the default, the first list; none at last (the
// save then fails).
std::string reminderListFor(const ReminderInput& input) {
    auto& s = store();
    if (input.listId) {
        // A `listId` is looked up among all the store's calendars, not only publishable ones. An
        // unknown `listId` falls through to the name and then the defaults, with no error.
        if (auto found = s.calendar(*input.listId)) return found->identifier;
    }
    if (input.listName) {
        // Names are matched only among local and iCloud lists: an exact title first, then one that
        // ignores case.
        if (auto found = publishableCalendar(*input.listName, EntityType::reminder)) return found->identifier;
    }
    if (auto fallback = s.defaultCalendarForNewReminders()) return fallback->identifier;
    auto lists = reminderLists();
    // With no lists at all the identifier is empty.
    return lists.empty() ? std::string() : lists.front().first;
}

std::string createReminder(const ReminderInput& input) {
    calendar::Reminder reminder;
    reminder.title = input.title;
    reminder.notes = notesWithAssetLinks(input.notes, input.assets);
    reminder.calendarIdentifier = reminderListFor(input);
    // A day-only due date carries no time components (see `dateComponents`).
    if (input.dueDate) reminder.due = dateComponents(*input.dueDate);
    // As for events: a store that gives no identifier still answers with one.
    return store().saveReminder(reminder).value_or(platform::newUuidString());
}

// The event's calendar, from the instruction's identifier and name.
std::string eventCalendarFor(const PreparedCalendarEvent& instruction) {
    auto& s = store();
    const auto& id = instruction.calendarId;
    const auto& name = instruction.calendarName;
    // Unlike a reminder, an event whose calendar was named and not found is an error, not a
    // fallback. An unknown id with no name throws without a name; an unknown id with a name tries
    // that name, and if the name is also unknown, the error carries the name.
    if (id) {
        if (auto found = s.calendar(*id)) return found->identifier;
        if (!name) throw InstructionError::calendarUnavailable(std::nullopt);
    }
    if (name) {
        if (auto found = publishableCalendar(*name, EntityType::event)) return found->identifier;
        throw InstructionError::calendarUnavailable(*name);
    }
    // The store's default and then the first listed calendar are used only when the instruction
    // names no calendar at all.
    if (auto fallback = s.defaultCalendarForNewEvents()) return fallback->identifier;
    auto list = calendarList();
    return list.empty() ? std::string() : list.front().first;
}

Receipt createEvent(const CalendarEventInput& input) {
    calendar::Event event;
    input.event.apply(event);
    // The calendar is set after `apply`, so the calendar resolved here is the one saved.
    event.calendarIdentifier = eventCalendarFor(input.event);
    auto identifier = store().saveEvent(event);
    // The link is built from the start time that `apply` gave the event.
    return {identifier.value_or(platform::newUuidString()), calshowLink(event.start)};
}

}  // namespace

PlanError PlanError::unknownAction(const std::string& value) {
    return PlanError(Kind::unknownAction, "Unknown local execution action: " + value);
}
PlanError PlanError::missingArgs() { return PlanError(Kind::missingArgs, "Plan is missing required fields"); }
PlanError PlanError::missingItem() { return PlanError(Kind::missingItem, "The Apple item no longer exists"); }

// Every operation in this namespace goes through this one store.
calendar::EventStore& store() { return calendar::store(); }

platform::Awaitable<bool> requestEventsAccess() {
    // The request starts here, and the coroutine then suspends until the system answers.
    auto asking = store().requestFullAccessToEvents();
    co_return co_await std::move(asking);
}

std::vector<std::pair<std::string, std::string>> calendarList() { return pairsOf(EntityType::event); }

std::vector<std::pair<std::string, std::string>> reminderLists() { return pairsOf(EntityType::reminder); }

std::string deviceId() {
    auto defaults = platform::Platform::current().defaults->standard();
    if (auto stored = defaults->get(kDeviceIdKey)) {
        // A stored value that is not a string is ignored, and a new identifier is made and stored
        // over it.
        if (auto* text = std::get_if<std::string>(&*stored)) return *text;
    }
    auto id = platform::newUuidString();
    // Storing the identifier makes each later call return the same one.
    defaults->set(kDeviceIdKey, id);
    return id;
}

LocalExecution execution(const EntityTypeRef& target, const std::string& capability, const boost::json::object& input,
                         const boost::json::array& assets) {
    // Only two (destination, type, capability) triples are accepted; anything else reaches the
    // `unknownAction` throw at the end.
    if (target.destination == "apple-reminders" && target.type == "reminder" && capability == "create") {
        auto title = textOf(input, "title");
        // Only the title is required. The notes, list id, list name and due date each become
        // nullopt when absent or blank.
        if (!title) throw PlanError::missingArgs();
        ReminderInput reminder{*title, textOf(input, "notes"), textOf(input, "listId"), textOf(input, "listName"),
                               textOf(input, "dueDate"), {}};
        for (const auto& element : assets) {
            // Elements that are not objects, or that lack a string id or url, are skipped
            // silently. The name defaults to "Attachment" and the MIME type to
            // "application/octet-stream".
            if (!element.is_object()) continue;
            const auto& asset = element.get_object();
            auto* id = asset.if_contains("id");
            auto* url = asset.if_contains("url");
            if (!id || !id->is_string() || !url || !url->is_string()) continue;
            auto* name = asset.if_contains("name");
            auto* mimeType = asset.if_contains("mimeType");
            reminder.assets.push_back(
                {std::string(id->get_string()),
                 name && name->is_string() ? std::string(name->get_string()) : std::string("Attachment"),
                 mimeType && mimeType->is_string() ? std::string(mimeType->get_string())
                                                   : std::string("application/octet-stream"),
                 std::string(url->get_string())});
        }
        return reminder;
    }
    if (target.destination == "apple-calendar" && target.type == "event" && capability == "create") {
        auto* instruction = input.if_contains("calendarEvent");
        // A missing or non-object `calendarEvent` throws; `decode` may throw its own
        // `InstructionError` for bad contents.
        if (!instruction || !instruction->is_object()) throw InstructionError::unsupported();
        return CalendarEventInput{PreparedCalendarEvent::decode(instruction->get_object())};
    }
    // The error names the whole triple, such as "apple-calendar/event#delete".
    throw PlanError::unknownAction(target.destination + "/" + target.type + "#" + capability);
}

Receipt execute(const LocalExecution& execution) {
    if (auto* reminder = std::get_if<ReminderInput>(&execution)) {
        auto identifier = createReminder(*reminder);
        auto encoded = pathEncoded(identifier);
        std::string url(kReminderLink);
        // For an identifier "a b", the link ends in "a%20b".
        url += encoded.empty() ? identifier : encoded;
        return {identifier, url};
    }
    return createEvent(std::get<CalendarEventInput>(execution));
}

void deleteItem(const std::string& destination, const std::string& externalId) {
    auto& s = store();
    // The removal looks the item up itself: in a large store each lookup reads every file's UID
    // lines, so none is made twice.
    auto removing = [](const auto& remove) {
        try {
            remove();
        } catch (const platform::PlatformError& e) {
            if (e.domain == calendar::kErrorDomain && e.code == calendar::errors::noSuchItem) throw PlanError::missingItem();
            throw;
        }
    };
    if (destination == "apple-reminders") {
        removing([&] { s.removeReminder(externalId); });
    } else if (destination == "apple-calendar") {
        removing([&] { s.removeEvent(externalId); });
    } else {
        // The message reads like "apple-notes-delete", built from the destination passed in.
        throw PlanError::unknownAction(destination + "-delete");
    }
}

std::optional<std::string> notesWithAssetLinks(const std::optional<std::string>& notes,
                                               const std::vector<LocalAsset>& assets) {
    // With no assets, the notes are returned as they are, nullopt included.
    if (assets.empty()) return notes;
    std::string links;
    for (const auto& asset : assets) {
        if (!links.empty()) links += '\n';
        links += asset.name;
        links += ": ";
        links += asset.url;
    }
    // For example, notes "Buy" and one asset named "Plan" with url "u" give "Buy\n\nPlan: u".
    // Without notes, the result is only "Plan: u".
    if (!notes || notes->empty()) return links;
    return *notes + "\n\n" + links;
}

calendar::DateComponents dateComponents(const std::string& text) {
    // The day is read from the text itself, never through a zone.
    if (auto day = calendar::parseDay(text)) return {day->year, day->month, day->day, {}, {}, {}};
    // Fractional seconds are refused here, so such a text falls through to today.
    if (auto instant = calendar::parseInstant(text, calendar::Fraction::refused)) {
        auto local = zones::localTime(*instant, zones::defaultZone());
        return {local.year, local.month, local.day, local.hour, local.minute, local.second};
    }
    // Any unreadable text gives today's date in the default zone, with no time of day.
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto today = zones::localTime(now, zones::defaultZone());
    return {today.year, today.month, today.day, {}, {}, {}};
}

std::optional<calendar::Calendar> publishableCalendar(const std::string& name, EntityType type) {
    auto candidates = publishable(type);
    // The exact pass runs first, so an exact title wins over an earlier case-only match. With
    // calendars "work" then "Work", the name "Work" picks the second.
    for (auto& c : candidates)
        if (c.title == name) return c;
    auto folded = platform::text::caseFolded(name);
    for (auto& c : candidates)
        if (platform::text::caseFolded(c.title) == folded) return c;
    return std::nullopt;
}

std::string calshowLink(calendar::Instant start) {
    // 978,307,200 seconds lie between 1970-01-01 and 2001-01-01, both UTC.
    auto millis = start.time_since_epoch().count() - std::int64_t(978'307'200) * 1000;
    // For example, an instant 1,500 ms before the reference gives -1, not -2.
    std::int64_t seconds = millis / 1000;  // toward zero
    return "calshow:" + std::to_string(seconds);
}

}  // namespace kivo::features::AppleEventKitAdapter
