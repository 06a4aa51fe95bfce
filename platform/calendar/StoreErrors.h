#pragma once
// The calendar store's own errors, shared by the vdir store and the model so that both word them
// alike.

#include "platform/calendar/Calendar.h"
#include "platform/core/PlatformError.h"

#include <chrono>
#include <filesystem>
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

inline std::string sizeText(std::size_t bytes) {
    return bytes % (std::size_t(1) << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// A file larger than the store reads back is never written.
inline PlatformError tooLarge(EntityType type, std::size_t limit) {
    return PlatformError(kErrorDomain, unwritableItem,
                         std::string(type == EntityType::event ? "The event" : "The reminder") +
                             " is too large to be saved in a calendar file, which holds at most " + sizeText(limit) + ".");
}

// Nor one with more lines than the store reads.
inline PlatformError tooManyLines(EntityType type) {
    return PlatformError(kErrorDomain, unwritableItem,
                         std::string(type == EntityType::event ? "The event" : "The reminder") +
                             " is too large to be saved in a calendar file, which holds at most " +
                             std::to_string(kMaxItemLines) + " lines.");
}

// A file that may hold the item looked up, but beyond what the store reads.
inline PlatformError unreadableItem(const std::string& path, std::size_t limit) {
    return PlatformError(kErrorDomain, unreadableStore,
                         "The calendar file “" + path + "” is too large to be read: a calendar file holds at most " +
                             sizeText(limit) + ", " + std::to_string(kMaxItemLines) + " lines, " +
                             std::to_string(kMaxLineParameters) + " parameters in a line, " +
                             std::to_string(kFileParameters) + " parameters and one more for every " +
                             std::to_string(kBytesPerParameter) + " of its bytes, a reach of " +
                             sizeText(kParameterReach) + " and " + std::to_string(kReachPerByte) +
                             " bytes more for each of its bytes (the bytes from each parameter to its line's value, "
                             "summed) and components nested " +
                             std::to_string(kMaxItemDepth) +
                             " deep. Shorten or remove it with the program that wrote it, then try again.");
}

// A file that may hold the item outlasted its check: on a busy machine the next try may read it.
inline PlatformError uncheckedItem(const std::string& path, std::chrono::milliseconds limit) {
    return PlatformError(kErrorDomain, unreadableStore,
                         "The calendar file “" + path + "” could not be checked within " +
                             std::to_string(limit.count() / 1000) +
                             " s. Try again; if it keeps failing, shorten or remove it with the program that wrote it.");
}

// More files name the item than one lookup parses: copies left behind by other programs.
inline PlatformError lookupTooLarge(const std::string& uid, const std::filesystem::path& root) {
    return PlatformError(kErrorDomain, unreadableStore,
                         "The calendars are too large to look the item up in: more than " +
                             std::to_string(kMaxLookupParses) + " of their files name “" + uid +
                             "” without holding it. Remove the copies of it from " + root.string() +
                             ", then try again.");
}

inline PlatformError tooManyEntries(const std::filesystem::path& root) {
    return PlatformError(kErrorDomain, unreadableStore,
                         "The calendar store " + root.string() + " holds more than " +
                             std::to_string(kMaxStoreEntries) +
                             " entries, more than are read. Remove the calendars you no longer use from it, then try again.");
}

// A file whose lines our change would not leave as the library read them: nothing is written.
inline PlatformError unchangeable(const std::string& path, EntityType type) {
    return PlatformError(kErrorDomain, unwritableItem,
                         "The calendar file “" + path + "” cannot be changed without changing more of it than the " +
                             (type == EntityType::event ? "event" : "reminder") +
                             ". Remove it with the program that wrote it.");
}

inline PlatformError noSuch(EntityType type) {
    return PlatformError(kErrorDomain, noSuchItem, type == EntityType::event ? "No such event." : "No such reminder.");
}

}  // namespace kivo::platform::calendar::errors
