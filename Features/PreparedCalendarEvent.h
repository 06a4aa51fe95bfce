#pragma once
// The versioned calendar-event instruction that the host prepares in full: decoded strictly
// (known keys only, version 1), then validated once more while it is written onto a new event.

#include "platform/calendar/Calendar.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kivo::features {

struct PreparedCalendarEvent {
    enum class Kind { allDay, timed };
    // In the store's numbering: daily 0 to yearly 3.
    enum class Frequency : int { daily = 0, weekly = 1, monthly = 2, yearly = 3 };

    struct Recurrence {
        struct Weekday {
            std::int64_t day = 1;      // 1 = Sunday ... 7 = Saturday
            std::int64_t ordinal = 0;  // the week number: 0 any, 1 to 5, -1 to -5 from the end
            bool operator==(const Weekday&) const = default;
        };

        Frequency frequency = Frequency::daily;
        std::int64_t interval = 1;
        std::vector<Weekday> weekdays;
        std::vector<std::int64_t> monthDays;
        std::vector<std::int64_t> months;
        std::optional<std::int64_t> count;
        // A day "yyyy-MM-dd" (all-day, inclusive) or an internet date-time (timed).
        std::optional<std::string> until;
        bool operator==(const Recurrence&) const = default;
    };

    // The refusal of an instruction; what() is the user-facing description.
    class InstructionError : public std::exception {
    public:
        enum class Case { calendarUnavailable, unsupported, invalid };

        static InstructionError calendarUnavailable(std::optional<std::string> name = std::nullopt);
        static InstructionError unsupported();
        static InstructionError invalid();

        Case kind() const { return case_; }
        // The calendar's name, for calendarUnavailable only.
        const std::optional<std::string>& calendarName() const { return name_; }
        const std::string& errorDescription() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        InstructionError(Case kind, std::optional<std::string> name);
        Case case_;
        std::optional<std::string> name_;
        std::string description_;
    };

    std::int64_t version = 1;
    std::string summary;
    std::optional<std::string> description;
    std::optional<std::string> location;
    std::optional<std::string> calendarId;
    std::optional<std::string> calendarName;
    Kind kind = Kind::timed;
    // All-day: days "yyyy-MM-dd", the end exclusive. Timed: internet date-times.
    std::string start;
    std::string end;
    std::optional<std::string> timeZone;
    std::optional<std::int64_t> utcOffsetSeconds;
    std::optional<Recurrence> recurrence;

    bool operator==(const PreparedCalendarEvent&) const = default;

    // Keys outside the allow-lists: unsupported; values that do not decode: invalid; a decoded
    // version other than 1: unsupported.
    static PreparedCalendarEvent decode(const boost::json::object& instruction);

    // Validates everything first and writes title, notes, location, zone, all-day flag, start,
    // end and rule onto the event; throws invalid and leaves the event untouched otherwise. The
    // event's identifier and calendar are not touched. An all-day event's days are read in the
    // process's default zone.
    void apply(platform::calendar::Event& event) const;
};

}  // namespace kivo::features
