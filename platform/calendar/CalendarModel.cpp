/*
 * A scriptable in-memory EventStore that keeps calendars, events and reminders in vectors. Fields
 * set beforehand shape its answers: errors to throw on access requests, saves and removals,
 * whether access is granted, whether saves return no identifier, and a hook run before each
 * lookup. Counters and lists record what was asked. Saves check their calendar through target and
 * then store the item through keep, which replaces an item with the same identifier or appends
 * one. Every lookup and removal goes through findItem.
 */
#include "platform/calendar/CalendarModel.h"

#include "platform/calendar/StoreErrors.h"

#include <algorithm>

namespace kivo::platform::calendar {
namespace {

// An empty identifier matches nothing, so an unsaved item is never found, and looking up "" gives
// none.
template <class Item>
auto findItem(std::vector<Item>& items, const std::string& identifier) {
    return std::find_if(items.begin(), items.end(), [&](const Item& item) {
        return !identifier.empty() && item.identifier == identifier;
    });
}

// Replaces an item with the same identifier, else appends it. An item that arrives without an
// identifier takes `fresh`, and one with an identifier that is not stored yet keeps it. With
// withoutIdentifier, the item is kept with an empty identifier and none is returned, so it can
// never be looked up.
template <class Item>
std::optional<std::string> keep(std::vector<Item>& items, Item item, bool withoutIdentifier, std::string fresh) {
    if (withoutIdentifier) {
        item.identifier.clear();
        items.push_back(std::move(item));
        return std::nullopt;
    }
    if (auto existing = findItem(items, item.identifier); existing != items.end()) {
        *existing = std::move(item);
        return existing->identifier;
    }
    if (item.identifier.empty()) item.identifier = std::move(fresh);
    items.push_back(item);
    return item.identifier;
}

}  // namespace

Calendar& CalendarModel::addCalendar(std::string identifier, std::string title, EntityType type, SourceType source,
                                     std::string sourceTitle) {
    return calendarList.emplace_back(
        Calendar{std::move(identifier), std::move(title), type, source, std::move(sourceTitle)});
}

AuthorizationStatus CalendarModel::authorizationStatus(EntityType type) { return authorization(type); }

// The count rises before the error check, so a failing request is counted too.
Awaitable<bool> CalendarModel::requestFullAccessToEvents() {
    ++accessRequests;
    if (accessError) throw *accessError;
    co_return grantsAccess;
}

void CalendarModel::reset() { ++resets; }

std::vector<Calendar> CalendarModel::calendars(EntityType type) {
    std::vector<Calendar> out;
    std::copy_if(calendarList.begin(), calendarList.end(), std::back_inserter(out),
                 [&](const Calendar& c) { return c.entityType == type; });
    return out;
}

std::optional<Calendar> CalendarModel::calendar(const std::string& identifier) {
    for (const auto& c : calendarList)
        if (c.identifier == identifier) return c;
    return std::nullopt;
}

std::optional<Calendar> CalendarModel::defaultCalendarForNewEvents() {
    return defaultEventCalendar ? calendar(*defaultEventCalendar) : std::nullopt;
}

std::optional<Calendar> CalendarModel::defaultCalendarForNewReminders() {
    return defaultReminderCalendar ? calendar(*defaultReminderCalendar) : std::nullopt;
}

// Checks run in this order: an empty identifier, then an unknown calendar, then a calendar of the
// other entity type.
const Calendar& CalendarModel::target(const std::string& identifier, EntityType type) {
    if (identifier.empty()) throw errors::calendarNotSet();
    auto found = std::find_if(calendarList.begin(), calendarList.end(),
                              [&](const Calendar& c) { return c.identifier == identifier; });
    if (found == calendarList.end()) throw errors::unknownCalendar(identifier);
    if (found->entityType != type) throw errors::calendarOfOtherType(*found, type);
    return *found;
}

// made_ rises on every save, used or not: if a first save makes model-item-1 and a second replaces
// an existing item, the next new item is model-item-3.
std::string CalendarModel::nextIdentifier() { return "model-item-" + std::to_string(++made_); }

std::optional<std::string> CalendarModel::saveReminder(const Reminder& reminder) {
    // saveError is checked before target, so it is thrown even for an unknown or empty calendar.
    if (saveError) throw *saveError;
    target(reminder.calendarIdentifier, EntityType::reminder);
    return keep(reminders, reminder, savesWithoutIdentifier, nextIdentifier());
}

std::optional<std::string> CalendarModel::saveEvent(const Event& event) {
    if (saveError) throw *saveError;
    target(event.calendarIdentifier, EntityType::event);
    return keep(events, event, savesWithoutIdentifier, nextIdentifier());
}

std::optional<EntityType> CalendarModel::itemKind(const std::string& identifier) {
    // The hook runs before the search, including lookups that find nothing.
    if (onLookup) onLookup();
    if (findItem(events, identifier) != events.end()) return EntityType::event;
    if (findItem(reminders, identifier) != reminders.end()) return EntityType::reminder;
    return std::nullopt;
}

std::optional<Event> CalendarModel::event(const std::string& identifier) {
    if (onLookup) onLookup();
    auto found = findItem(events, identifier);
    return found == events.end() ? std::nullopt : std::optional(*found);
}

std::optional<Reminder> CalendarModel::reminder(const std::string& identifier) {
    if (onLookup) onLookup();
    auto found = findItem(reminders, identifier);
    return found == reminders.end() ? std::nullopt : std::optional(*found);
}

void CalendarModel::removeReminder(const std::string& identifier) {
    if (onLookup) onLookup();
    auto found = findItem(reminders, identifier);
    // A missing item is reported before removeError, so removeError is thrown only for an existing
    // item, which then stays.
    if (found == reminders.end()) throw errors::noSuch(EntityType::reminder);
    if (removeError) throw *removeError;
    reminders.erase(found);
    removedReminders.push_back(identifier);
}

void CalendarModel::removeEvent(const std::string& identifier) {
    if (onLookup) onLookup();
    auto found = findItem(events, identifier);
    if (found == events.end()) throw errors::noSuch(EntityType::event);
    if (removeError) throw *removeError;
    // A repeating event stays stored and only its identifier is recorded, in line with the store's
    // rule that one occurrence goes at a time.
    if (!found->rule) events.erase(found);
    removedEventOccurrences.push_back(identifier);
}

}  // namespace kivo::platform::calendar
