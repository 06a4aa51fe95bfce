#pragma once
// The rules of the repeating inbox reminder: the settings the host sends, made valid with defaults;
// when the reminder repeats; and what it says. Pure: no clock, calendar or notification centre.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::features {

// The calendar fields a repeating trigger matches; a field left empty matches any value. No
// calendar or zone is carried: the trigger follows the user's current ones.
struct TriggerComponents {
    std::optional<int> weekday;  // 1 Sunday .. 7 Saturday
    std::optional<int> day;      // day of the month
    std::optional<int> hour;     // 0 .. 23
    std::optional<int> minute;   // 0 .. 59

    bool operator==(const TriggerComponents&) const = default;
};

// The defaults below are the record `sanitize` gives for missing or unusable settings.
struct Kivo3InboxReminder {
    struct TimeOfDay {
        int hours = 0;
        int minutes = 0;
        bool operator==(const TimeOfDay&) const = default;
    };
    struct Content {
        std::string title;
        std::string body;
        bool operator==(const Content&) const = default;
    };

    bool enabled = false;
    // As the host wrote it, once it reads as a rule that can schedule something.
    std::string rule = "weekly;byday=MO";
    // As the host wrote it ("7:05" stays one-digit), once it reads as a time of day.
    std::string time = "09:00";
    int minCount = 1;  // 1 .. 999

    bool operator==(const Kivo3InboxReminder&) const = default;

    // `value` is the host's `reminder` setting, or null when it sent none. Never fails: every
    // missing, mistyped or out-of-range field takes its default, and types are strict (a boolean
    // is never a number, a number never a boolean).
    static Kivo3InboxReminder sanitize(const boost::json::value* value);

    // "H:MM" or "HH:MM" on the 24-hour clock, ASCII digits only.
    static std::optional<TimeOfDay> parseTimeOfDay(std::string_view text);

    // One repeating trigger per element, in order; empty when nothing should be scheduled.
    std::vector<TriggerComponents> calendarTriggerComponents() const;

    // Nothing when the inbox is empty or holds fewer than `minCount` kivoes.
    static std::optional<Content> notificationContent(std::int64_t inboxCount, std::int64_t minCount);
};

}  // namespace kivo::features
