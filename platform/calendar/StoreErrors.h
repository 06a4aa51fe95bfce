#pragma once
// The calendar store's own errors, shared by the vdir store and the model so that both word them
// alike.

#include "platform/calendar/Calendar.h"
#include "platform/core/PlatformError.h"

#include <string>

namespace kivo::platform::calendar::errors {

enum : long { noCalendar = 1, wrongCalendar = 2, noSuchItem = 3, unwritableItem = 4, unreadableStore = 5 };

inline PlatformError calendarNotSet() { return PlatformError(kErrorDomain, noCalendar, "No calendar has been set."); }

inline PlatformError unknownCalendar(const std::string& identifier) {
    return PlatformError(kErrorDomain, noCalendar, "No calendar has the identifier “" + identifier + "”.");
}

inline PlatformError calendarOfOtherType(const Calendar& calendar, EntityType wanted) {
    return PlatformError(kErrorDomain, wrongCalendar,
                         "The calendar “" + calendar.title + "” cannot hold " +
                             (wanted == EntityType::event ? "events." : "reminders."));
}

// A file larger than the store reads back is never written.
inline PlatformError tooLarge(EntityType type, std::size_t limit) {
    const std::string size =
        limit % (std::size_t(1) << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
    return PlatformError(kErrorDomain, unwritableItem,
                         std::string(type == EntityType::event ? "The event" : "The reminder") +
                             " is too large to be saved in a calendar file, which holds at most " + size + ".");
}

// Nor one with more lines than the store reads.
inline PlatformError tooManyLines(EntityType type) {
    return PlatformError(kErrorDomain, unwritableItem,
                         std::string(type == EntityType::event ? "The event" : "The reminder") +
                             " is too large to be saved in a calendar file, which holds at most " +
                             std::to_string(kMaxItemLines) + " lines.");
}

inline PlatformError noSuch(EntityType type) {
    return PlatformError(kErrorDomain, noSuchItem, type == EntityType::event ? "No such event." : "No such reminder.");
}

}  // namespace kivo::platform::calendar::errors
