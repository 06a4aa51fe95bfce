/*
 * Makes the host's inbox-reminder settings valid and derives the reminder's triggers and
 * notification text from them. `sanitize` keeps a field only when it reads back correctly: the
 * rule through `keepsRule`, which uses `Kivo3Recurrence::parse`, and the time through
 * `parseTimeOfDay`; every other field keeps its default. `calendarTriggerComponents` parses both
 * again and turns them into one `TriggerComponents` per firing pattern. `notificationContent` is
 * independent of the record and decides from the counts alone.
 */
#include "Features/Kivo3InboxReminder.h"

#include "Features/Kivo3Recurrence.h"
#include "platform/core/Json.h"

#include <algorithm>

namespace kivo::features {

namespace {

// Accepted by exact text before any parsing is done.
constexpr std::string_view kWorkdaysRule = "weekly;byday=MO,TU,WE,TH,FR";

// A rule that parses but would schedule nothing (yearly) or only by our fallback (weekly without
// a day) is replaced, so what the host reads back is what is scheduled.
bool keepsRule(std::string_view rule) {
    if (rule == kWorkdaysRule) return true;
    auto parsed = Kivo3Recurrence::parse(rule);
    if (!parsed) return false;
    switch (parsed->frequency) {
    case Kivo3RecurrenceFrequency::daily:
    case Kivo3RecurrenceFrequency::monthly: return true;
    // A weekly rule without days is refused here, although `calendarTriggerComponents` would
    // schedule it on Monday.
    case Kivo3RecurrenceFrequency::weekly: return !parsed->weekdays.empty();
    case Kivo3RecurrenceFrequency::yearly: return false;
    }
    return false;
}

bool isAsciiDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers pass at most two digits that have already been checked, so the value stays between 0 and
// 99.
int decimal(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

Kivo3InboxReminder Kivo3InboxReminder::sanitize(const boost::json::value* value) {
    Kivo3InboxReminder reminder;
    // A non-object value, such as an array or a string, gives the defaults, just as a null does.
    const boost::json::object* settings = value ? value->if_object() : nullptr;
    if (!settings) return reminder;

    if (auto* rule = platform::json::find(*settings, "rule"); rule && rule->is_string()) {
        std::string_view text = rule->get_string();
        // A refused rule leaves the default "weekly;byday=MO" in place.
        if (keepsRule(text)) reminder.rule = std::string(text);
    }
    if (auto* time = platform::json::find(*settings, "time"); time && time->is_string()) {
        std::string_view text = time->get_string();
        if (parseTimeOfDay(text)) reminder.time = std::string(text);
    }
    // Booleans are their own JSON kind, so the exact-integer reader never takes true as 1.
    if (auto count = platform::json::exactInt64(*settings, "minCount"); count && *count >= 1 && *count <= 999)
        reminder.minCount = static_cast<int>(*count);
    // A missing or non-boolean `enabled` reads as false.
    reminder.enabled = platform::json::optionalBool(*settings, "enabled").value_or(false);
    return reminder;
}

std::optional<Kivo3InboxReminder::TimeOfDay> Kivo3InboxReminder::parseTimeOfDay(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hours = text.substr(0, colon);
    std::string_view minutes = text.substr(colon + 1);
    // A second colon lands in the minutes and fails the digit test.
    if (hours.empty() || hours.size() > 2 || minutes.size() != 2) return std::nullopt;
    if (!isAsciiDigits(hours) || !isAsciiDigits(minutes)) return std::nullopt;
    TimeOfDay time{decimal(hours), decimal(minutes)};
    // "24:00" and "12:60" are refused, because the digits alone cannot rule them out.
    if (time.hours > 23 || time.minutes > 59) return std::nullopt;
    return time;
}

std::vector<TriggerComponents> Kivo3InboxReminder::calendarTriggerComponents() const {
    auto time = parseTimeOfDay(this->time);
    if (!time) return {};
    auto parsed = Kivo3Recurrence::parse(rule);
    if (!parsed) return {};

    TriggerComponents base;
    base.hour = time->hours;
    base.minute = time->minutes;
    switch (parsed->frequency) {
    case Kivo3RecurrenceFrequency::daily: return {base};
    case Kivo3RecurrenceFrequency::weekly: {
        if (parsed->weekdays.empty()) {
            // 2 is Monday in the 1-to-7, Sunday-first numbering of `TriggerComponents`.
            base.weekday = 2;
            return {base};
        }
        std::vector<TriggerComponents> triggers;
        for (int weekday : parsed->weekdays) {
            TriggerComponents trigger = base;
            // Parsed weekdays run from 0 (Sunday) to 6, so each is shifted by one. "MO" is parsed
            // as 1 and becomes 2.
            trigger.weekday = weekday + 1;
            triggers.push_back(trigger);
        }
        return triggers;
    }
    case Kivo3RecurrenceFrequency::monthly:
        // A monthly rule without `bymonthday` fires on day 1.
        base.day = parsed->monthDay.value_or(1);
        return {base};
    case Kivo3RecurrenceFrequency::yearly: return {};
    }
    return {};
}

std::optional<Kivo3InboxReminder::Content> Kivo3InboxReminder::notificationContent(std::int64_t inboxCount,
                                                                                   std::int64_t minCount) {
    // At least one kivo is always needed, even with a `minCount` of 0. A count of 3 with
    // `minCount` 5 gives nothing.
    if (inboxCount < 1 || inboxCount < minCount) return std::nullopt;
    Content content;
    content.title = "It\u2019s time to clear your Inbox";
    content.body = inboxCount == 1 ? std::string("1 kivo needs your attention.")
                                   : std::to_string(inboxCount) + " kivoes need your attention.";
    return content;
}

}  // namespace kivo::features
