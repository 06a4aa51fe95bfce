/*
 * Tests the inbox reminder settings record. sanitize turns host JSON into a record, keeping each
 * field only when it has the exact type and range and using the default otherwise. parseTimeOfDay
 * reads H:MM or HH:MM, and calendarTriggerComponents turns the rule and time into weekday or
 * day-of-month triggers. notificationContent builds the alert text from the inbox count and the
 * minimum.
 */
#include "Features/Kivo3InboxReminder.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::features {
namespace {

namespace json = boost::json;
using TimeOfDay = Kivo3InboxReminder::TimeOfDay;

// Parses a settings string and passes sanitize a pointer to the value, the same entry point that
// also accepts nullptr.
Kivo3InboxReminder sanitized(std::string_view settings) {
    json::value v = json::parse(settings);
    return Kivo3InboxReminder::sanitize(&v);
}

// Starts from a default-constructed record and applies one change, so each expected value differs
// from the defaults in a single field.
Kivo3InboxReminder withDefaults(void (*change)(Kivo3InboxReminder&)) {
    Kivo3InboxReminder r;
    change(r);
    return r;
}

TEST(Kivo3InboxReminder, SanitizeGivesTheDefaultRecordForAnythingButAnObject) {
    // A default-constructed record must equal this, which is why {} stands for the defaults in the
    // cases below.
    const Kivo3InboxReminder defaults{false, "weekly;byday=MO", "09:00", 1};
    EXPECT_EQ(Kivo3InboxReminder::sanitize(nullptr), defaults);
    // Arrays, strings, numbers, booleans and JSON null are not objects. An empty object, or one
    // with only unknown keys, also keeps every default.
    for (const char* settings : {"null", "[]", "[{\"enabled\":true}]", "\"weekly\"", "3", "true", "{}",
                                 "{\"unknown\":1}"}) {
        SCOPED_TRACE(settings);
        EXPECT_EQ(sanitized(settings), defaults);
    }
}

TEST(Kivo3InboxReminder, SanitizeKeepsOnlyStrictlyTypedInRangeFields) {
    struct Case {
        const char* settings;
        Kivo3InboxReminder expected;
    };
    // Rules keep their case and spacing and need a usable frequency: daily, weekly with valid day
    // codes, or monthly. Weekly alone, bad day codes, yearly and key=value frequencies all fall
    // back. In the last case three good fields survive while the bad time returns to 09:00.
    const std::vector<Case> cases = {
        // enabled: only the JSON boolean true.
        {R"({"enabled":true})", withDefaults([](auto& r) { r.enabled = true; })},
        {R"({"enabled":1})", {}},
        {R"({"enabled":"true"})", {}},
        {R"({"enabled":null})", {}},
        // minCount: a whole JSON number in 1...999; a boolean is never a number.
        {R"({"minCount":999})", withDefaults([](auto& r) { r.minCount = 999; })},
        {R"({"minCount":7.0})", withDefaults([](auto& r) { r.minCount = 7; })},
        {R"({"minCount":true})", {}},
        {R"({"minCount":false})", {}},
        {R"({"minCount":1000})", {}},
        {R"({"minCount":0})", {}},
        {R"({"minCount":-3})", {}},
        {R"({"minCount":2.5})", {}},
        {R"({"minCount":"5"})", {}},
        {R"({"minCount":18446744073709551615})", {}},
        {R"({"minCount":1e300})", {}},
        // rule: kept as written when it can schedule something by itself.
        {R"({"rule":"DAILY"})", withDefaults([](auto& r) { r.rule = "DAILY"; })},
        {R"({"rule":"daily;byday=MO"})", withDefaults([](auto& r) { r.rule = "daily;byday=MO"; })},
        {R"({"rule":" Weekly ; byday = fr "})", withDefaults([](auto& r) { r.rule = " Weekly ; byday = fr "; })},
        {R"({"rule":"weekly;byday=MO,TU,WE,TH,FR"})",
         withDefaults([](auto& r) { r.rule = "weekly;byday=MO,TU,WE,TH,FR"; })},
        {R"({"rule":"monthly;bymonthday=40"})", withDefaults([](auto& r) { r.rule = "monthly;bymonthday=40"; })},
        {R"({"rule":"yearly;bymonthday=3"})", {}},
        {R"({"rule":"weekly"})", {}},
        {R"({"rule":"weekly;byday=XX"})", {}},
        {R"({"rule":"weekly;byday=1MO"})", {}},
        {R"({"rule":"freq=weekly"})", {}},
        {R"({"rule":""})", {}},
        {R"({"rule":["daily"]})", {}},
        // time: kept as written when it reads as a time of day.
        {R"({"time":"7:05"})", withDefaults([](auto& r) { r.time = "7:05"; })},
        {R"({"time":"24:00"})", {}},
        {R"({"time":" 09:00"})", {}},
        {R"({"time":900})", {}},
        // Each field stands alone: one bad value does not spoil the others.
        {R"({"enabled":true,"rule":"monthly","time":"bad","minCount":3})",
         {true, "monthly", "09:00", 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(sanitized(c.settings), c.expected);
    }
}

// Hours take one or two ASCII digits and minutes exactly two, with no sign, space, extra field or
// trailing byte. 24:00 and minute 60 are out of range.
TEST(Kivo3InboxReminder, ParsesTimesOfDay) {
    struct Case {
        std::string text;
        std::optional<TimeOfDay> expected;
    };
    const std::vector<Case> cases = {
        {"7:05", TimeOfDay{7, 5}},   {"0:00", TimeOfDay{0, 0}},   {"00:00", TimeOfDay{0, 0}},
        {"23:59", TimeOfDay{23, 59}}, {"09:00", TimeOfDay{9, 0}},
        {"24:00", std::nullopt},     {"12:60", std::nullopt},     {"9:5", std::nullopt},
        {"09:000", std::nullopt},    {"009:00", std::nullopt},    {" 09:00", std::nullopt},
        {"09:00 ", std::nullopt},    {"09-00", std::nullopt},     {"09:00:00", std::nullopt},
        {"0900", std::nullopt},      {":00", std::nullopt},       {"09:", std::nullopt},
        {"", std::nullopt},          {":", std::nullopt},         {"+9:00", std::nullopt},
        {"-1:00", std::nullopt},     {"9:-1", std::nullopt},      {"\u0669:00", std::nullopt},
        {"9:0\u0660", std::nullopt}, {std::string("9:0\0", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        // Quotes in the trace make leading or trailing spaces visible.
        SCOPED_TRACE("\"" + c.text + "\"");
        auto parsed = Kivo3InboxReminder::parseTimeOfDay(c.text);
        // Comparing presence first stops the test before a nullopt is dereferenced.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.expected);
        }
    }
}

TEST(Kivo3InboxReminder, TriggerComponentsFollowTheRuleAndTime) {
    // Weekday runs from 1 for Sunday to 7 for Saturday, as SA gives 7 and MO gives 2. Day is the
    // day of the month.
    auto at = [](std::optional<int> weekday, std::optional<int> day, int hour, int minute) {
        return TriggerComponents{weekday, day, hour, minute};
    };
    struct Case {
        const char* rule;
        const char* time;
        std::vector<TriggerComponents> expected;
    };
    // Triggers come out sorted by weekday. Weekly without days means Monday, monthly without a day
    // means the 1st, and an unreadable rule or time gives no triggers.
    const std::vector<Case> cases = {
        {"daily", "7:05", {at({}, {}, 7, 5)}},
        {"daily;byday=MO;bymonthday=3", "0:00", {at({}, {}, 0, 0)}},  // stray parts change nothing
        {"weekly;byday=SA,SU", "23:59", {at(1, {}, 23, 59), at(7, {}, 23, 59)}},  // ascending, not as written
        {"weekly;byday=FR,MO,WE", "09:00", {at(2, {}, 9, 0), at(4, {}, 9, 0), at(6, {}, 9, 0)}},
        {"weekly", "09:00", {at(2, {}, 9, 0)}},
        {"monthly", "10:30", {at({}, 1, 10, 30)}},
        {"monthly;bymonthday=31", "10:30", {at({}, 31, 10, 30)}},
        {"yearly;bymonthday=3", "09:00", {}},
        {"freq=weekly", "09:00", {}},
        {"daily", "24:00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " at " + c.time);
        Kivo3InboxReminder reminder;
        // Set directly, skipping sanitize, so rules that sanitize would reject still reach the
        // trigger code.
        reminder.rule = c.rule;
        reminder.time = c.time;
        auto triggers = reminder.calendarTriggerComponents();
        // The size is asserted first so the index loop stays inside both vectors.
        ASSERT_EQ(triggers.size(), c.expected.size());
        for (std::size_t i = 0; i < triggers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(triggers[i].weekday, c.expected[i].weekday);
            EXPECT_EQ(triggers[i].day, c.expected[i].day);
            EXPECT_EQ(triggers[i].hour, c.expected[i].hour);
            EXPECT_EQ(triggers[i].minute, c.expected[i].minute);
        }
    }
}

TEST(Kivo3InboxReminder, WhatTheHostSendsIsWhatGetsScheduled) {
    // A rule that would schedule nothing is replaced, so the settings still plan Monday mornings.
    auto yearly = sanitized(R"({"enabled":true,"rule":"yearly;bymonthday=3","time":"8:30"})");
    // sanitize swaps the yearly rule for the default weekly Monday rule but keeps 8:30, giving one
    // trigger on weekday 2 at 8:30.
    EXPECT_EQ(yearly.calendarTriggerComponents(), (std::vector<TriggerComponents>{{2, {}, 8, 30}}));

    // No time is sent, so 09:00 applies, and Monday through Friday map to weekdays 2 to 6.
    auto workdays = sanitized(R"({"enabled":true,"rule":"weekly;byday=MO,TU,WE,TH,FR","minCount":3})");
    auto triggers = workdays.calendarTriggerComponents();
    ASSERT_EQ(triggers.size(), 5u);
    EXPECT_EQ(triggers.front(), (TriggerComponents{2, {}, 9, 0}));
    EXPECT_EQ(triggers.back(), (TriggerComponents{6, {}, 9, 0}));
}

TEST(Kivo3InboxReminder, NotificationContentByteForByte) {
    const std::string title = "It\xE2\x80\x99s time to clear your Inbox";  // U+2019 apostrophe
    struct Case {
        std::int64_t inboxCount;
        std::int64_t minCount;
        std::optional<std::string> body;
    };
    // A body needs at least one item and at least minCount. The minimum is not clamped here, so 0
    // and negative values are used as given.
    const std::vector<Case> cases = {
        {0, 1, std::nullopt},
        {0, 0, std::nullopt},
        {-4, -5, std::nullopt},
        {2, 3, std::nullopt},
        {1, 1, "1 kivo needs your attention."},
        {1, 0, "1 kivo needs your attention."},
        {2, 1, "2 kivoes need your attention."},
        {3, 3, "3 kivoes need your attention."},
        {1234567, 999, "1234567 kivoes need your attention."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inboxCount) + "/" + std::to_string(c.minCount));
        auto content = Kivo3InboxReminder::notificationContent(c.inboxCount, c.minCount);
        ASSERT_EQ(content.has_value(), c.body.has_value());
        if (!content) continue;
        EXPECT_EQ(content->title, title);
        EXPECT_EQ(content->body, *c.body);
    }
}

}  // namespace
}  // namespace kivo::features
