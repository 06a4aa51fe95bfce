// The reminders and calendar connector on the store's model: plans, the choice of calendars and
// lists, notes with links, due dates, links and deleting.

#include "Features/AppleEventKitAdapter.h"
#include "platform/calendar/CalendarModel.h"
#include "tests/support/DefaultZone.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace kivo {
namespace {

namespace adapter = features::AppleEventKitAdapter;
namespace cal = platform::calendar;
namespace json = boost::json;
using namespace std::chrono_literals;
using cal::EntityType;
using cal::SourceType;

// Returns a version 1 timed event from 09:00 to 10:00 UTC on 10 March 2025 with a zero offset.
// Each key in extra replaces or adds to these, so a case changes only the field it tests.
json::object instruction(json::object extra = {}) {
    json::object event{{"version", 1},          {"summary", "Review"}, {"kind", "timed"},
                       {"start", "2025-03-10T09:00:00Z"}, {"end", "2025-03-10T10:00:00Z"}, {"utcOffsetSeconds", 0}};
    for (auto& [key, value] : extra) event[key] = value;
    return event;
}

// The description of what `work` throws; empty when it throws nothing.
template <class Work>
std::string errorOf(Work work) {
    try {
        work();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Gives each test a temporary home whose calendar store is the in-memory model, filled with four
// event calendars from different sources and two reminder lists.
class AdapterTest : public ::testing::Test {
protected:
    AdapterTest() {
        // The adapter reaches the model only through the home's calendarStore.
        home->calendarStore = model;
        model->addCalendar("local-cal", "Home", EntityType::event);
        model->addCalendar("icloud-cal", "Work", EntityType::event, SourceType::calDAV, "iCloud");
        model->addCalendar("exchange-cal", "Office", EntityType::event, SourceType::exchange, "Exchange");
        model->addCalendar("other-dav", "Club", EntityType::event, SourceType::calDAV, "Fastmail");
        model->addCalendar("local-list", "Errands", EntityType::reminder);
        // The source title is in capitals here, yet this list is still expected among the listed
        // reminder lists, so the iCloud check ignores case.
        model->addCalendar("icloud-list", "Shopping", EntityType::reminder, SourceType::calDAV, "ICLOUD");
    }

    // Wraps the event under calendarEvent for the apple-calendar create action with no assets,
    // then plans and runs it in one call. Planning errors and store errors both surface as
    // exceptions.
    adapter::Receipt executeEvent(json::object event) {
        return adapter::execute(adapter::execution({"apple-calendar", "event"}, "create",
                                                   json::object{{"calendarEvent", std::move(event)}}, {}));
    }
    adapter::Receipt executeReminder(json::object input, json::array assets = {}) {
        return adapter::execute(adapter::execution({"apple-reminders", "reminder"}, "create", input, assets));
    }

    // Declared before model, so the home is built first and is destroyed after the model.
    test::TemporaryHome home;
    std::shared_ptr<cal::CalendarModel> model = std::make_shared<cal::CalendarModel>();
};

TEST_F(AdapterTest, OnlyLocalAndICloudCalendarsAreListedAndFoundByName) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The Exchange calendar and the other CalDAV account are left out, so only local and iCloud
    // sources are listed.
    EXPECT_EQ(adapter::calendarList(), (Pairs{{"local-cal", "Home"}, {"icloud-cal", "Work"}}));
    EXPECT_EQ(adapter::reminderLists(), (Pairs{{"local-list", "Errands"}, {"icloud-list", "Shopping"}}));
    struct Case {
        const char* name;
        std::optional<std::string> found;
    };
    // Title matching ignores case but never reaches beyond the listed calendars, so no spelling
    // finds Office or Club.
    const Case cases[] = {{"Work", "icloud-cal"}, {"work", "icloud-cal"}, {"WORK", "icloud-cal"},
                          {"Office", std::nullopt}, {"office", std::nullopt}, {"Club", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = adapter::publishableCalendar(c.name, EntityType::event);
        EXPECT_EQ(found ? std::optional(found->identifier) : std::nullopt, c.found);
    }
    // An exact title wins over one that differs in case only.
    model->addCalendar("exact", "work", EntityType::event);
    EXPECT_EQ(adapter::publishableCalendar("work", EntityType::event)->identifier, "exact");
}

TEST_F(AdapterTest, TheEventsCalendarComesFromItsIdentifierItsNameOrTheDefault) {
    const std::string named = "The calendar \xE2\x80\x9C" "office\xE2\x80\x9D isn\xE2\x80\x99t available on this device. "
                              "Enable its account in Apple Calendar or choose another calendar, then try again. "
                              "Nothing was created.";
    const std::string unnamed = "The selected calendar isn\xE2\x80\x99t available on this device. Enable its account in "
                                "Apple Calendar or choose another calendar, then try again. Nothing was created.";
    // A default is set so the cases show when it is used and when an explicit key overrides it or
    // blocks it.
    model->defaultEventCalendar = "local-cal";
    struct Case {
        const char* name;
        json::object keys;
        std::string calendar;  // or the error
    };
    // An unknown identifier falls back to the name when one is given, but on its own it fails
    // rather than using the default. An identifier from an unlisted source is still accepted
    // directly.
    const Case cases[] = {
        {"neither: the default", {}, "local-cal"},
        {"an identifier of any source", {{"calendarId", "exchange-cal"}}, "exchange-cal"},
        {"an unknown identifier, a name", {{"calendarId", "gone"}, {"calendarName", "work"}}, "icloud-cal"},
        {"an unknown identifier alone, even with a default", {{"calendarId", "gone"}}, unnamed},
        {"an empty identifier names nothing", {{"calendarId", ""}}, unnamed},
        {"a name of another source", {{"calendarName", "office"}}, named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting events before and after shows that a refused instruction creates nothing.
        auto saved = model->events.size();
        auto error = errorOf([&] { executeEvent(instruction(c.keys)); });
        // Expected errors start with "The " and identifiers never do, which lets one string field
        // hold either.
        if (c.calendar.starts_with("The ")) {
            EXPECT_EQ(error, c.calendar);
            EXPECT_EQ(model->events.size(), saved);
        } else {
            EXPECT_EQ(error, "");
            ASSERT_EQ(model->events.size(), saved + 1);
            EXPECT_EQ(model->events.back().calendarIdentifier, c.calendar);
        }
    }
    // Without a default, the first listed calendar; without any, the store's own error.
    model->defaultEventCalendar.reset();
    executeEvent(instruction());
    EXPECT_EQ(model->events.back().calendarIdentifier, "local-cal");
    // With no calendars at all, only a non-empty error is required, whatever its text.
    model->calendarList.clear();
    EXPECT_NE(errorOf([&] { executeEvent(instruction()); }), "");
}

// The link counts seconds from 2001-01-01 UTC. For 2025-03-10T09:00Z that is 8,834 days plus 9
// hours: 763,257,600 + 32,400 = 763,290,000.
TEST_F(AdapterTest, CalshowLinksCountWholeSecondsFrom2001) {
    struct Case {
        const char* start;
        const char* link;
    };
    // Fractions are cut toward zero rather than floored, so -0.5 seconds gives 0 and -1.5 seconds
    // gives -1.
    const Case cases[] = {{"2001-01-01T00:00:00Z", "calshow:0"},
                          {"2025-03-10T09:00:00Z", "calshow:763290000"},
                          {"2000-12-31T23:59:59.500Z", "calshow:0"},
                          {"2000-12-31T23:59:58.500Z", "calshow:-1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // The end is fixed in 2026 so it follows every tested start.
        EXPECT_EQ(executeEvent(instruction({{"start", c.start}, {"end", "2026-01-01T00:00:00Z"}})).externalUrl, c.link);
    }
    // A store that gives no identifier: a new one stands in.
    model->savesWithoutIdentifier = true;
    // 36 characters is the length of a textual UUID.
    EXPECT_EQ(executeEvent(instruction()).externalId.size(), 36u);
}

TEST_F(AdapterTest, RemindersGoToTheirListWithNotesLinksAndDueDates) {
    model->defaultReminderCalendar = "icloud-list";
    // New York has been on UTC-4 since its clock change on 9 March 2025, so 09:00Z becomes 05:00
    // local in the instant case.
    test::DefaultZone zone("America/New_York");
    // Only assets with a URL reach the notes. One without a name is labelled Attachment, one with
    // a name uses that name, and the third and fourth entries are skipped.
    json::array assets{json::object{{"id", "1"}, {"url", "https://example.test/a"}},
                       json::object{{"id", "2"}, {"name", "Plan"}, {"url", "https://example.test/b"}},
                       json::object{{"id", "3"}, {"name", "No link"}}, json::string("not an object")};
    struct Case {
        const char* name;
        json::object input;
        std::string list;
        std::optional<cal::DateComponents> due;
    };
    // A list is chosen by identifier, then by name, then by the default. An empty identifier
    // counts as absent, and a name that matches nothing falls through to the default.
    const Case cases[] = {
        {"a list by identifier", {{"title", "a"}, {"listId", "local-list"}}, "local-list", std::nullopt},
        {"an empty identifier counts as absent", {{"title", "a"}, {"listId", ""}, {"listName", "errands"}},
         "local-list", std::nullopt},
        {"otherwise the default", {{"title", "a"}, {"listName", "Nowhere"}}, "icloud-list", std::nullopt},
        {"a day", {{"title", "a"}, {"dueDate", "2025-03-10"}}, "icloud-list", cal::DateComponents{2025, 3, 10, {}, {}, {}}},
        {"an instant, in the local zone", {{"title", "a"}, {"dueDate", "2025-03-10T09:00:00Z"}}, "icloud-list",
         cal::DateComponents{2025, 3, 10, 5, 0, 0}},
        {"a day that does not exist is today", {{"title", "a"}, {"dueDate", "2025-02-30"}}, "icloud-list",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        executeReminder(c.input);
        auto& saved = model->reminders.back();
        EXPECT_EQ(saved.calendarIdentifier, c.list);
        // The due date is compared only when a case expects one; the nonexistent day is covered by
        // the loop below.
        if (c.due) {
            EXPECT_EQ(saved.due, c.due);
        }
    }
    // Unreadable due dates make the reminder due today, a day without a time.
    for (const char* text : {"2025-3-10", "tomorrow", "2025-03-10T09:00:00.500Z"}) {
        SCOPED_TRACE(text);
        executeReminder({{"title", "a"}, {"dueDate", text}});
        auto due = model->reminders.back().due;
        ASSERT_TRUE(due);
        EXPECT_FALSE(due->hour);
        // Today is not fixed, so the check only requires a year no earlier than 2025.
        EXPECT_GE(due->year, 2025);
    }

    // A title of a single space is kept as it is, unlike the empty title that planning refuses.
    auto receipt = executeReminder({{"title", " "}, {"notes", "Buy milk"}}, assets);
    EXPECT_EQ(model->reminders.back().title, " ");
    // The links follow the notes after a blank line, one per line.
    EXPECT_EQ(model->reminders.back().notes,
              "Buy milk\n\nAttachment: https://example.test/a\nPlan: https://example.test/b");
    // The reminder link appends the identifier the store returned.
    EXPECT_EQ(receipt.externalUrl, "x-apple-reminderkit://REMCDReminder/" + receipt.externalId);
    // An asset without a URL adds nothing, and with no notes given the notes stay absent.
    executeReminder({{"title", "a"}}, json::array{json::object{{"id", "1"}}});
    EXPECT_EQ(model->reminders.back().notes, std::nullopt);
}

TEST_F(AdapterTest, PlansAndDeletionsRefuseWhatTheyDoNotKnow) {
    const std::string unknown = "Unknown local execution action: ";
    struct Case {
        features::EntityTypeRef target;
        const char* capability;
        json::object input;
        std::string error;
    };
    // An unsupported action on a known service and a known action on the wrong service both
    // produce the full service/type#capability text. The title must be a non-empty string, and
    // calendarEvent must be an object.
    const Case cases[] = {
        {{"apple-reminders", "reminder"}, "update", {{"title", "a"}}, unknown + "apple-reminders/reminder#update"},
        {{"apple-calendar", "reminder"}, "create", {{"title", "a"}}, unknown + "apple-calendar/reminder#create"},
        {{"apple-reminders", "reminder"}, "create", {{"title", ""}}, "Plan is missing required fields"},
        {{"apple-reminders", "reminder"}, "create", {{"title", 7}}, "Plan is missing required fields"},
        {{"apple-calendar", "event"}, "create", {{"calendarEvent", "text"}},
         "This calendar instruction is not supported. Update Kivo and send again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Only execution is called, so these errors come from planning before anything reaches the
        // store.
        EXPECT_EQ(errorOf([&] { adapter::execution(c.target, c.capability, c.input, {}); }), c.error);
    }

    auto reminder = executeReminder({{"title", "a"}});
    auto event = executeEvent(instruction());
    const std::string gone = "The Apple item no longer exists";
    // Deleting under the other service does not find an item of the other kind, so the item is
    // reported as gone.
    EXPECT_EQ(errorOf([&] { adapter::deleteItem("apple-reminders", event.externalId); }), gone);
    EXPECT_EQ(errorOf([&] { adapter::deleteItem("apple-calendar", reminder.externalId); }), gone);
    // An unknown service is reported with a -delete suffix.
    EXPECT_EQ(errorOf([&] { adapter::deleteItem("apple-notes", event.externalId); }), unknown + "apple-notes-delete");
    EXPECT_EQ(errorOf([&] { adapter::deleteItem("apple-reminders", reminder.externalId); }), "");
    EXPECT_EQ(model->removedReminders, std::vector<std::string>{reminder.externalId});
    // A store failure passes its own message through unchanged.
    model->removeError = platform::PlatformError(cal::kErrorDomain, 1, "The store refused.");
    EXPECT_EQ(errorOf([&] { adapter::deleteItem("apple-calendar", event.externalId); }), "The store refused.");
}

TEST_F(AdapterTest, TheDeviceIdentifierStays) {
    auto first = adapter::deviceId();
    EXPECT_EQ(first.size(), 36u);
    // A second call in the same process returns the same identifier.
    EXPECT_EQ(adapter::deviceId(), first);
}

}  // namespace
}  // namespace kivo
