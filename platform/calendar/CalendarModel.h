#pragma once
// A calendar store in memory that tests script: calendars of any source, missing defaults,
// authorisation answers, access requests, saves without an identifier, failing saves and
// removals. What was saved and removed stays readable in its public fields.

#include "platform/calendar/Calendar.h"
#include "platform/core/PlatformError.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform::calendar {

class CalendarModel : public EventStore {
public:
    // The calendars of every type, in the store's order.
    std::vector<Calendar> calendarList;
    std::optional<std::string> defaultEventCalendar;
    std::optional<std::string> defaultReminderCalendar;

    // Asked on every call, so that an answer can change between two calls.
    std::function<AuthorizationStatus(EntityType)> authorization = [](EntityType) {
        return AuthorizationStatus::fullAccess;
    };
    // The answer to a request for access: the flag, or this error thrown.
    bool grantsAccess = true;
    std::optional<PlatformError> accessError;
    int accessRequests = 0;
    int resets = 0;
    // Called at the start of every lookup of an item (a removal's too), on the thread that looks
    // it up.
    std::function<void()> onLookup;

    // Saves that succeed but give no identifier (the item is kept with an empty one).
    bool savesWithoutIdentifier = false;
    // Thrown by every save, or every removal, while set; nothing is saved or removed then.
    std::optional<PlatformError> saveError;
    std::optional<PlatformError> removeError;

    // The items in the store, in the order they were saved.
    std::vector<Event> events;
    std::vector<Reminder> reminders;
    // Identifiers of the removed reminders, and of the events one occurrence of which was
    // removed (a repeating event stays in `events`).
    std::vector<std::string> removedReminders;
    std::vector<std::string> removedEventOccurrences;

    // A calendar of the type, added to `calendarList`; the source defaults to local ("Local").
    Calendar& addCalendar(std::string identifier, std::string title, EntityType type,
                          SourceType source = SourceType::local, std::string sourceTitle = "Local");

    AuthorizationStatus authorizationStatus(EntityType type) override;
    Awaitable<bool> requestFullAccessToEvents() override;
    void reset() override;
    std::vector<Calendar> calendars(EntityType type) override;
    std::optional<Calendar> calendar(const std::string& identifier) override;
    std::optional<Calendar> defaultCalendarForNewEvents() override;
    std::optional<Calendar> defaultCalendarForNewReminders() override;
    std::optional<std::string> saveReminder(const Reminder& reminder) override;
    std::optional<std::string> saveEvent(const Event& event) override;
    std::optional<EntityType> itemKind(const std::string& identifier) override;
    std::optional<Event> event(const std::string& identifier) override;
    std::optional<Reminder> reminder(const std::string& identifier) override;
    void removeReminder(const std::string& identifier) override;
    void removeEvent(const std::string& identifier) override;

private:
    // The calendar the item goes into, or the store's error.
    const Calendar& target(const std::string& identifier, EntityType type);
    std::string nextIdentifier();
    int made_ = 0;
};

}  // namespace kivo::platform::calendar
