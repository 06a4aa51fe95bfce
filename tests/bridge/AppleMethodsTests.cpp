// The apple.* methods through the C functions, on the real calendar store (a vdir folder in the
// test's home) and, for what that store never does, on the store's model.

#include "tests/bridge/CaptureFixture.h"

#include "TauriNativeBridge/NativeApple.h"
#include "platform/calendar/CalendarModel.h"
#include "platform/calendar/ICalendar.h"
#include "platform/calendar/Zones.h"
#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "tests/support/CalendarFiles.h"
#include "tests/support/Khal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <unistd.h>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace calendar = platform::calendar;
using boost::json::object;
using namespace std::chrono_literals;

// Short names for resultMessage and errorMessage, so that an expected answer reads as
// result(value) or failure(code, message) and is compared whole with what call returns.
constexpr auto& result = resultMessage;
constexpr auto& failure = errorMessage;

// A version-1 timed instruction of 15 minutes, repeated weekly on two weekdays for 10 occurrences;
// the first test checks that the stored rule keeps exactly these weekdays ({2, 0} and {4, 0}) and
// the count.
const object kWeeklyEvent{
    {"version", 1},
    {"summary", "Stand-up"},
    {"description", "Daily notes"},
    {"kind", "timed"},
    {"start", "2025-03-10T09:00:00Z"},
    {"end", "2025-03-10T09:15:00Z"},
    {"timeZone", "Europe/Berlin"},
    {"recurrence",
     object{{"frequency", "weekly"},
            {"interval", 1},
            {"weekdays", boost::json::array{object{{"day", 2}, {"ordinal", 0}}, object{{"day", 4}, {"ordinal", 0}}}},
            {"monthDays", boost::json::array{}},
            {"months", boost::json::array{}},
            {"count", 10}}},
};

// An apple.execute plan for the apple-calendar destination. The operationId is what a replay is
// matched by: sending the same id again answers the first receipt and creates nothing. The
// instruction is taken by value and moved into the plan.
object eventPlan(const std::string& operationId, object instruction = kWeeklyEvent) {
    return {{"operationId", operationId},
            {"target", object{{"destination", "apple-calendar"}, {"type", "event"}}},
            {"input", object{{"calendarEvent", std::move(instruction)}}}};
}

// An apple.execute plan for apple-reminders with one asset. The stored reminder's notes are the
// plan's notes, a blank line, then "name: url" of the asset, and the date-only dueDate is stored
// with no time of day.
object reminderPlan(const std::string& operationId) {
    return {{"operationId", operationId},
            {"target", object{{"destination", "apple-reminders"}, {"type", "reminder"}}},
            {"input", object{{"title", "Call the bank"}, {"notes", "About the card"}, {"dueDate", "2025-03-10"}}},
            {"assets", boost::json::array{object{{"id", "a1"}, {"url", "https://example.test/a"}, {"name", "Card"}}}}};
}

class AppleMethodsTest : public CaptureTest {
protected:
    // The watch period is set to 20 ms so that apple.watch produces its ticks within the test; the
    // destructor sets it to 30 s again. Both changes go through onMain, like every other use of
    // the bridge's state here.
    AppleMethodsTest() { onMain([] { bridge::NativeApple::watchPeriod = 20ms; }); }
    ~AppleMethodsTest() override {
        onMain([] { bridge::NativeApple::watchPeriod = std::chrono::seconds(30); });
    }

    // Sends `method` with `args` as a new request under `id` and returns its answer, which the
    // tests compare with result(...) or failure(...).
    static object call(const std::string& id, const std::string& method, object args = {}) {
        return test::callAnew(id, method, args);
    }
    // The vdir folder of the real store: one subfolder per collection, one "uid.ics" file per
    // item.
    static fs::path storeRoot() { return calendar::defaultStoreRoot(); }
    // The one item file of the collection that holds items of `type`, parsed with libical.
    static std::optional<calendar::ical::Document> itemIn(const std::string& collection, const std::string& uid) {
        // The item's file is looked up by its uid alone; a file that cannot be opened gives
        // nullopt rather than a failure, so tests can assert on its presence.
        std::ifstream in(storeRoot() / collection / (uid + ".ics"));
        if (!in) return std::nullopt;
        // Reads the whole file into one string, since the parser takes the complete text.
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return calendar::ical::Document::parse(text);
    }
    // The store's calendar of the type: its identifier.
    static std::string collectionOf(calendar::EntityType type) {
        // Stays empty when the store has no default calendar of that type.
        std::string id;
        onMain([&] {
            // The store is reached on the main actor, so the lookup runs inside onMain and only
            // the identifier is carried out.
            auto fallback = type == calendar::EntityType::event ? calendar::store().defaultCalendarForNewEvents()
                                                                : calendar::store().defaultCalendarForNewReminders();
            if (fallback) id = fallback->identifier;
        });
        return id;
    }
    // Puts the model in place of the real store.
    std::shared_ptr<calendar::CalendarModel> useModel() {
        // From here on every request of the test reaches this model and not the vdir store; the
        // model is returned so the test can change its answers.
        auto model = std::make_shared<calendar::CalendarModel>();
        home->calendarStore = model;
        return model;
    }
    // Sends apple.delete as `id` to the model and returns once its lookup waits in the store, which
    // it does until the returned promise is kept.
    std::promise<void> deleteHeldInItsLookup(const std::string& id) {
        // The model's lookup hook holds the store's work: it signals once that it was entered,
        // then waits on the shared future until the caller keeps the returned promise. The caller
        // must set it, or the delete never ends.
        auto model = useModel();
        auto entered = std::make_shared<std::promise<void>>();
        // The hook may run more than once; call_once keeps a second set_value on the same promise
        // from throwing.
        auto once = std::make_shared<std::once_flag>();
        std::promise<void> release;
        // A shared_future is captured so that the hook stays copyable and every run of it waits on
        // the same release.
        model->onLookup = [entered, once, released = release.get_future().share()] {
            std::call_once(*once, [&] { entered->set_value(); });
            released.wait();
        };
        auto waiting = entered->get_future();
        sendRequest(id, "apple.delete", object{{"destination", "apple-calendar"}, {"externalId", "looked-up"}});
        // Returns only once the delete is inside the store's lookup, so the caller's next steps
        // happen while the store's work is in progress.
        waiting.wait();
        return release;
    }
};

TEST_F(AppleMethodsTest, PermissionAndCapabilitiesOnTheRealStore) {
    // Zero-filled so the name is terminated even if gethostname fills the whole buffer.
    char host[256] = {};
    ::gethostname(host, sizeof host);
    auto capabilities = call("c", "apple.capabilities");
    ASSERT_EQ(capabilities.at("event"), "result") << capabilities;
    auto& value = capabilities.at("value").as_object();
    EXPECT_EQ(value.at("deviceName"), host);
    EXPECT_EQ(value.at("platform"), "mac");
    // With access to the real store, exactly one handler is reported, "apple-calendar@1", and one
    // calendar named "Calendar".
    EXPECT_EQ(value.at("handlers"), boost::json::array{"apple-calendar@1"});
    auto calendars = value.at("destinations").at("apple-calendar").as_array();
    ASSERT_EQ(calendars.size(), 1u);
    EXPECT_EQ(calendars[0].at("name"), "Calendar");
    // The listed calendar is the store's default for new events.
    EXPECT_EQ(calendars[0].at("id"), boost::json::value(collectionOf(calendar::EntityType::event)));
    // The device identifier stays.
    EXPECT_EQ(call("c", "apple.capabilities").at("value").at("deviceId"), value.at("deviceId"));
    // Granting the calendar service answers with the same message as apple.capabilities.
    EXPECT_EQ(call("p", "apple.permission", {{"service", "apple-calendar"}}), capabilities);

    struct Case {
        object args;
        object expected;
    };
    // Each case leaves out or changes the service: a missing one is an invalid request, Reminders
    // and unknown services are refused as unsupported, each with its own text.
    const Case refused[] = {
        {{}, failure("invalid_request", "Missing service.")},
        {{{"service", "apple-reminders"}}, failure("unsupported", "Apple Reminders is coming soon.")},
        {{{"service", "apple-notes"}}, failure("unsupported", "Unsupported Apple service.")},
    };
    // The same request id "p" is used for every case, since each call is a new request.
    for (const auto& c : refused) EXPECT_EQ(call("p", "apple.permission", c.args), c.expected);
}

TEST_F(AppleMethodsTest, AccessAnswersOfTheModel) {
    // Two event calendars, one from a CalDAV source and one from Exchange, with only write access
    // granted so far.
    auto model = useModel();
    model->addCalendar("work", "Work", calendar::EntityType::event, calendar::SourceType::calDAV, "iCloud");
    model->addCalendar("team", "Team", calendar::EntityType::event, calendar::SourceType::exchange, "Exchange");
    model->authorization = [](calendar::EntityType) { return calendar::AuthorizationStatus::writeOnly; };
    // Write-only access is not enough: no handler and no destination are reported.
    auto none = call("c", "apple.capabilities").at("value").as_object();
    EXPECT_EQ(none.at("handlers"), boost::json::array{});
    EXPECT_EQ(none.at("destinations"), object{});

    // Granted now: the capabilities count it even though the status still says otherwise.
    auto granted = call("p", "apple.permission", {{"service", "apple-calendar"}});
    EXPECT_EQ(granted.at("value").at("destinations"),
              (object{{"apple-calendar", boost::json::array{object{{"id", "work"}, {"name", "Work"}}}}}));
    // With the grant refused the answer is permission_denied; with an access error the error's own
    // message is passed on as native_error.
    model->grantsAccess = false;
    EXPECT_EQ(call("p", "apple.permission", {{"service", "apple-calendar"}}),
              failure("permission_denied", "Allow Calendar access in System Settings to connect Apple Calendar."));
    model->accessError = platform::PlatformError(calendar::kErrorDomain, 1, "The request failed.");
    EXPECT_EQ(call("p", "apple.permission", {{"service", "apple-calendar"}}), failure("native_error", "The request failed."));

    // Without full access nothing is executed, but a stored receipt still answers.
    EXPECT_EQ(call("e", "apple.execute", eventPlan("op-1")),
              failure("permission_denied", "Calendar access for Apple Calendar was revoked."));
    EXPECT_EQ(call("e", "apple.execute", reminderPlan("op-2")),
              failure("permission_denied", "Access to this Apple service was revoked."));
    model->authorization = [](calendar::EntityType) { return calendar::AuthorizationStatus::fullAccess; };
    // With full access the plan runs and its receipt is stored under "op-1".
    auto receipt = call("e", "apple.execute", eventPlan("op-1"));
    ASSERT_EQ(receipt.at("event"), "result") << receipt;
    model->authorization = [](calendar::EntityType) { return calendar::AuthorizationStatus::denied; };
    // Access is now denied, yet the same operationId answers the stored receipt, and the model
    // still holds the one event made before.
    EXPECT_EQ(call("e", "apple.execute", eventPlan("op-1")), receipt);
    EXPECT_EQ(model->events.size(), 1u);
}

TEST_F(AppleMethodsTest, AnEventAndAReminderLandInTheStoreAndReplayByOperationId) {
    // Runs on the real vdir store, not the model.
    auto eventReceipt = call("e", "apple.execute", eventPlan("op-event"));
    ASSERT_EQ(eventReceipt.at("event"), "result") << eventReceipt;
    std::string eventId(eventReceipt.at("value").at("externalId").as_string());
    // 2025-03-10T09:00:00Z is 763,290,000 seconds after 2001-01-01.
    EXPECT_EQ(eventReceipt.at("value").at("externalUrl"), "calshow:763290000");

    auto eventFile = itemIn(collectionOf(calendar::EntityType::event), eventId);
    ASSERT_TRUE(eventFile);
    auto event = eventFile->event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->title, "Stand-up");
    EXPECT_EQ(event->notes, "Daily notes");
    EXPECT_EQ(event->timeZone, (calendar::Zone{"Europe/Berlin", 0}));
    // Instant counts from 1970: 978,307,200 seconds lie between 1970-01-01 and 2001-01-01, so
    // 763,290,000 + 978,307,200 = 1,741,597,200, which is 2025-03-10T09:00:00Z.
    EXPECT_EQ(event->start, calendar::Instant(std::chrono::seconds(763'290'000 + 978'307'200)));
    ASSERT_TRUE(event->rule);
    EXPECT_EQ(event->rule->frequency, calendar::Frequency::weekly);
    EXPECT_EQ(event->rule->daysOfWeek, (std::vector<calendar::DayOfWeek>{{2, 0}, {4, 0}}));
    EXPECT_EQ(event->rule->occurrenceCount, 10);

    auto reminderReceipt = call("r", "apple.execute", reminderPlan("op-reminder"));
    ASSERT_EQ(reminderReceipt.at("event"), "result") << reminderReceipt;
    std::string reminderId(reminderReceipt.at("value").at("externalId").as_string());
    EXPECT_EQ(reminderReceipt.at("value").at("externalUrl"),
              boost::json::value("x-apple-reminderkit://REMCDReminder/" + reminderId));
    auto reminderFile = itemIn(collectionOf(calendar::EntityType::reminder), reminderId);
    ASSERT_TRUE(reminderFile);
    auto reminder = reminderFile->reminder();
    ASSERT_TRUE(reminder);
    EXPECT_EQ(reminder->title, "Call the bank");
    EXPECT_EQ(reminder->notes, "About the card\n\nCard: https://example.test/a");
    EXPECT_EQ(reminder->due, (calendar::DateComponents{2025, 3, 10, {}, {}, {}}));

    // The same operation answers its first receipt and makes nothing more.
    EXPECT_EQ(call("e", "apple.execute", eventPlan("op-event")), eventReceipt);
    EXPECT_EQ(call("r", "apple.execute", reminderPlan("op-reminder")), reminderReceipt);
    // Counts .ics files across every collection of the store: two means neither replay wrote a
    // file.
    std::size_t files = 0;
    for (auto& collection : fs::directory_iterator(storeRoot()))
        for (auto& item : fs::directory_iterator(collection.path())) files += item.path().extension() == ".ics";
    EXPECT_EQ(files, 2u);

    // Deleting: the reminder's file goes; the weekly event loses one occurrence and stays.
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-reminders"}, {"externalId", reminderId}}),
              result(nullptr));
    EXPECT_FALSE(fs::exists(storeRoot() / collectionOf(calendar::EntityType::reminder) / (reminderId + ".ics")));
    // Deleting the weekly event takes only one occurrence: the file stays and gains an EXDATE.
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-calendar"}, {"externalId", eventId}}), result(nullptr));
    auto after = itemIn(collectionOf(calendar::EntityType::event), eventId);
    ASSERT_TRUE(after);
    EXPECT_NE(after->text().find("EXDATE"), std::string::npos);

    // The answer for an identifier with nothing behind it, whether the item was deleted or is of
    // the other type.
    const object gone = failure("native_error", "The Apple item no longer exists");
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-reminders"}, {"externalId", reminderId}}), gone);
    // An identifier that names an event is no reminder.
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-reminders"}, {"externalId", eventId}}), gone);
    // An unknown destination is named in the error as the destination followed by "-delete".
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-notes"}, {"externalId", eventId}}),
              failure("native_error", "Unknown local execution action: apple-notes-delete"));
}

// What khal reads in the files the library writes: the instants the instruction meant, in every
// form of `timeZone` (and `utcOffsetSeconds`) it takes, across the change to daylight time on
// 14 March 2027 in Los Angeles, where 09:00 is 17:00 UTC before and 16:00 after.
TEST_F(AppleMethodsTest, KhalReadsTheInstantsOfEveryFormOfZone) {
    // timeZone and offset are JSON values; null means the key is left out of the instruction. Each
    // line of listed is "start|end" in UTC.
    struct Case {
        const char* title;
        const char* start;
        const char* end;
        boost::json::value timeZone, offset;
        // The three weekly occurrences as khal lists them: start and end.
        std::vector<const char*> listed;
    };
    // The third occurrence, on 15 March, falls after the change to daylight time and starts an
    // hour earlier in UTC: 09:00 at -07:00 is 16:00Z.
    const std::vector<const char*> pacific{"2027-03-01T17:00Z|2027-03-01T18:00Z", "2027-03-08T17:00Z|2027-03-08T18:00Z",
                                           "2027-03-15T16:00Z|2027-03-15T17:00Z"};
    // A fixed offset has no daylight time, so every occurrence stays at 17:00Z.
    const std::vector<const char*> fixedPacific{"2027-03-01T17:00Z|2027-03-01T18:00Z",
                                                "2027-03-08T17:00Z|2027-03-08T18:00Z",
                                                "2027-03-15T17:00Z|2027-03-15T18:00Z"};
    const char* pacificStart = "2027-03-01T09:00:00-08:00";
    const char* pacificEnd = "2027-03-01T10:00:00-08:00";
    const Case cases[] = {
        {"database zone", pacificStart, pacificEnd, "America/Los_Angeles", nullptr, pacific},
        {"database alias", pacificStart, pacificEnd, "US/Pacific", nullptr, pacific},
        // A name the iCalendar library lacks, written with ICU's rules.
        {"ICU's name", pacificStart, pacificEnd, "PST", nullptr, pacific},
        {"fixed database zone", pacificStart, pacificEnd, "Etc/GMT+8", nullptr, fixedPacific},
        {"UTC", "2027-03-01T09:00:00Z", "2027-03-01T10:00:00Z", "UTC", nullptr,
         {"2027-03-01T09:00Z|2027-03-01T10:00Z", "2027-03-08T09:00Z|2027-03-08T10:00Z",
          "2027-03-15T09:00Z|2027-03-15T10:00Z"}},
        {"offset behind", pacificStart, pacificEnd, nullptr, -28'800, fixedPacific},
        {"offset ahead", "2027-03-01T09:00:00+05:45", "2027-03-01T10:00:00+05:45", nullptr, 20'700,
         {"2027-03-01T03:15Z|2027-03-01T04:15Z", "2027-03-08T03:15Z|2027-03-08T04:15Z",
          "2027-03-15T03:15Z|2027-03-15T04:15Z"}},
        // Days, whatever the zone.
        {"all day", "2027-03-01", "2027-03-02", nullptr, nullptr,
         {"2027-03-01|2027-03-01", "2027-03-08|2027-03-08", "2027-03-15|2027-03-15"}},
    };
    const object weekly{{"frequency", "weekly"}, {"interval", 1}, {"weekdays", boost::json::array{}},
                        {"monthDays", boost::json::array{}}, {"months", boost::json::array{}}, {"count", 3}};
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // The all-day case is told apart by its title; it sends dates only and neither zone key.
        const bool allDay = std::string_view(c.title) == "all day";
        object instruction{{"version", 1},   {"summary", c.title}, {"kind", allDay ? "all-day" : "timed"},
                           {"start", c.start}, {"end", c.end},      {"recurrence", weekly}};
        if (!c.timeZone.is_null()) instruction["timeZone"] = c.timeZone;
        if (!c.offset.is_null()) instruction["utcOffsetSeconds"] = c.offset;
        // Each case has its own operationId, so no plan is answered by another's receipt.
        auto receipt = call("e", "apple.execute", eventPlan(std::string("op-") + c.title, instruction));
        ASSERT_EQ(receipt.at("event"), "result") << c.title << ": " << receipt;
        // Each expected line is "title|start|end", the form in which khalList reports an
        // occurrence.
        for (const char* occurrence : c.listed) expected.push_back(std::string(c.title) + "|" + occurrence);
    }
    // All cases are written to the default event collection and read together; both lists are
    // sorted because their order is not what is checked.
    auto listed = khalList({storeRoot() / collectionOf(calendar::EntityType::event)}, "2027-02-01", "2027-04-01");
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// A start or an end in the hour that a zone's clock repeats when it goes back, whichever pass of
// it the instant is in: every reader of the files reads the instant the host gave. A weekly event
// that starts there repeats on the clock of the offset at its start.
TEST_F(AppleMethodsTest, EveryReaderReadsTheInstantsOfTheHourThatHappensTwice) {
    // listed holds "start|end" in UTC; start and end carry the offset of the pass they belong to,
    // e.g. 01:30 at -07:00 is 08:30Z and 01:45 at -08:00 is 09:45Z.
    struct Case {
        const char* title;
        const char* timeZone;
        const char* start;
        const char* end;
        std::vector<const char*> listed;
    };
    const Case cases[] = {
        {"Los Angeles, first pass", "America/Los_Angeles", "2027-11-07T01:30:00-07:00", "2027-11-07T01:45:00-08:00",
         {"2027-11-07T08:30Z|2027-11-07T09:45Z"}},
        {"Los Angeles, second pass", "America/Los_Angeles", "2027-11-07T01:30:00-08:00", "2027-11-07T02:30:00-08:00",
         {"2027-11-07T09:30Z|2027-11-07T10:30Z"}},
        {"Los Angeles, ends in it", "America/Los_Angeles", "2027-11-07T00:30:00-07:00", "2027-11-07T01:30:00-07:00",
         {"2027-11-07T07:30Z|2027-11-07T08:30Z"}},
        {"Berlin, first pass", "Europe/Berlin", "2027-10-31T02:30:00+02:00", "2027-10-31T03:30:00+01:00",
         {"2027-10-31T00:30Z|2027-10-31T02:30Z"}},
        {"Berlin, second pass", "Europe/Berlin", "2027-10-31T02:30:00+01:00", "2027-10-31T02:45:00+01:00",
         {"2027-10-31T01:30Z|2027-10-31T01:45Z"}},
        // A clock that goes back half an hour.
        {"Lord Howe, first pass", "Australia/Lord_Howe", "2027-04-04T01:45:00+11:00", "2027-04-04T01:50:00+10:30",
         {"2027-04-03T14:45Z|2027-04-03T15:20Z"}},
        {"Lord Howe, second pass", "Australia/Lord_Howe", "2027-04-04T01:45:00+10:30", "2027-04-04T03:00:00+10:30",
         {"2027-04-03T15:15Z|2027-04-03T16:30Z"}},
    };
    const object weekly{{"frequency", "weekly"}, {"interval", 1}, {"weekdays", boost::json::array{}},
                        {"monthDays", boost::json::array{}}, {"months", boost::json::array{}}, {"count", 3}};
    std::vector<std::string> expected, first;
    // Writes one event and records every listed occurrence in expected, but only the first in
    // first.
    auto add = [&](const object& instruction, const std::vector<const char*>& listed) {
        const std::string title(instruction.at("summary").as_string());
        auto receipt = call("e", "apple.execute", eventPlan("op-" + title, instruction));
        ASSERT_EQ(receipt.at("event"), "result") << title << ": " << receipt;
        for (const char* occurrence : listed) expected.push_back(title + "|" + occurrence);
        first.push_back(title + "|" + listed.front());
    };
    for (const auto& c : cases)
        add({{"version", 1}, {"summary", c.title}, {"kind", "timed"}, {"start", c.start}, {"end", c.end},
             {"timeZone", c.timeZone}},
            c.listed);
    // A weekly event starting in the first pass at -07:00: each later occurrence keeps that
    // offset, so 01:30 at -07:00 stays 08:30Z on 14 and 21 November, and the end 02:00 at -08:00
    // stays 10:00Z.
    add({{"version", 1}, {"summary", "Weekly, first pass"}, {"kind", "timed"}, {"start", "2027-11-07T01:30:00-07:00"},
         {"end", "2027-11-07T02:00:00-08:00"}, {"timeZone", "America/Los_Angeles"}, {"recurrence", weekly}},
        {"2027-11-07T08:30Z|2027-11-07T10:00Z", "2027-11-14T08:30Z|2027-11-14T10:00Z",
         "2027-11-21T08:30Z|2027-11-21T10:00Z"});
    std::sort(expected.begin(), expected.end());
    std::sort(first.begin(), first.end());
    const std::vector<fs::path> folder{storeRoot() / collectionOf(calendar::EntityType::event)};
    auto sorted = [](std::vector<std::string> lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    // Four readers of the same folder, each compared with the sorted expectation.
    EXPECT_EQ(sorted(khalList(folder, "2027-03-01", "2027-12-31")), expected) << "khal";
    EXPECT_EQ(sorted(libicalList(folder, "2027-03-01", "2027-12-31")), expected) << "libical";
    EXPECT_EQ(sorted(pythonList("vobject", folder, "2027-03-01", "2027-12-31")), expected) << "vobject";
    // python-icalendar is expected to list only the first occurrence of each event, the weekly one
    // included.
    EXPECT_EQ(sorted(pythonList("icalendar", folder, "2027-03-01", "2027-12-31")), first) << "python-icalendar";
}

// A meeting whose occurrence that the identifier yields was moved by a RECURRENCE-ID component:
// khal lists the moved occurrence before the delete, and nothing on that day after it.
TEST_F(AppleMethodsTest, KhalListsAMovedOccurrenceNoMoreOnceItIsDeleted) {
    const auto folder = storeRoot() / collectionOf(calendar::EntityType::event);
    // The file is written directly into the default event collection under a name of its own,
    // beside the library's files.
    std::ofstream(folder / "team.ics", std::ios::binary) << movedMeeting();
    auto list = [&] { return khalList({folder}, "2027-01-01", "2027-02-01"); };
    // Before the delete: the occurrence moved to 18 January and the regular one on 25 January.
    EXPECT_EQ(list(), (std::vector<std::string>{"Planning (moved)|2027-01-18T13:00Z|2027-01-18T14:00Z",
                                                "Planning|2027-01-25T08:00Z|2027-01-25T09:00Z"}));
    // The identifier yields the moved occurrence, so that is the one deleted; the 25 January
    // occurrence stays.
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-calendar"}, {"externalId", kMovedMeetingUid}}),
              result(nullptr));
    EXPECT_EQ(list(), (std::vector<std::string>{"Planning|2027-01-25T08:00Z|2027-01-25T09:00Z"}));
    // The last occurrence takes the file.
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-calendar"}, {"externalId", kMovedMeetingUid}}),
              result(nullptr));
    EXPECT_TRUE(list().empty());
    EXPECT_FALSE(fs::exists(folder / "team.ics"));
}

// Files of other programs as khal lists them, before and after deletes: a series of dates
// without a rule (days; times with a TZID), one with a rule and a date, one whose VTIMEZONE follows
// the VEVENT, and a bare VEVENT. Each delete takes the one occurrence its identifier yields.
TEST_F(AppleMethodsTest, KhalListsEveryDateButTheOneDeleted) {
    // Asked first, before any file is written into the collections the store reports.
    ASSERT_EQ(call("c", "apple.capabilities").at("event"), "result");
    const auto folder = storeRoot() / collectionOf(calendar::EntityType::event);
    const auto reminders = storeRoot() / collectionOf(calendar::EntityType::reminder);
    std::ofstream(folder / "conference.ics", std::ios::binary) << conferenceDays();
    std::ofstream(folder / "course.ics", std::ios::binary) << courseMondays("\n");
    std::ofstream(folder / "clinic.ics", std::ios::binary) << clinicRuleAndDate();
    std::ofstream(folder / "class.ics", std::ios::binary) << zoneAfterEvent();
    std::ofstream(folder / "meetup.ics", std::ios::binary) << bareEvent("\n");
    std::ofstream(reminders / "task.ics", std::ios::binary) << bareTodo();
    // Sorted, so it compares with `all`, whose lines are written in sorted order.
    auto list = [&] {
        auto listed = khalList({folder}, "2027-01-01", "2027-04-01");
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    auto remove = [&](const char* destination, const char* uid) {
        EXPECT_EQ(call("d", "apple.delete", {{"destination", destination}, {"externalId", uid}}), result(nullptr)) << uid;
    };
    // Every occurrence the six files give between January and April 2027, as "title|start|end";
    // all-day ones carry dates only.
    const std::vector<std::string> all{
        "Board games night|2027-03-10T18:00Z|2027-03-10T21:00Z",
        "Clinic|2027-01-04T08:00Z|2027-01-04T09:00Z",
        "Clinic|2027-01-06T08:00Z|2027-01-06T09:00Z",
        "Clinic|2027-01-11T08:00Z|2027-01-11T09:00Z",
        "Conference|2027-03-08|2027-03-08",
        "Conference|2027-03-09|2027-03-09",
        "Conference|2027-03-10|2027-03-10",
        "Conference|2027-03-11|2027-03-11",
        "Course|2027-01-11T17:00Z|2027-01-11T18:30Z",
        "Course|2027-01-18T17:00Z|2027-01-18T18:30Z",
        "Course|2027-01-25T17:00Z|2027-01-25T18:30Z",
        "Yoga|2027-01-05T18:00Z|2027-01-05T19:00Z",
        "Yoga|2027-01-12T18:00Z|2027-01-12T19:00Z",
        "Yoga|2027-01-19T18:00Z|2027-01-19T19:00Z",
        "Yoga|2027-01-26T18:00Z|2027-01-26T19:00Z",
    };
    ASSERT_EQ(list(), all);
    // Erases one copy of each given line from a copy of `listed`.
    auto without = [&](std::vector<std::string> listed, const std::vector<std::string>& gone) {
        for (const auto& line : gone) listed.erase(std::find(listed.begin(), listed.end(), line));
        return listed;
    };
    // One delete per file: each takes the occurrence its identifier yields, the earliest one
    // listed for each event.
    for (const char* uid : {kConferenceUid, kCourseUid, kClinicUid, kZoneAfterUid, kBareEventUid})
        remove("apple-calendar", uid);
    remove("apple-reminders", kBareTodoUid);
    // The bare event had a single occurrence, so its file goes, as does the bare to-do's in the
    // reminders collection.
    auto expected = without(all, {"Board games night|2027-03-10T18:00Z|2027-03-10T21:00Z",
                                  "Clinic|2027-01-04T08:00Z|2027-01-04T09:00Z", "Conference|2027-03-08|2027-03-08",
                                  "Course|2027-01-11T17:00Z|2027-01-11T18:30Z",
                                  "Yoga|2027-01-05T18:00Z|2027-01-05T19:00Z"});
    EXPECT_EQ(list(), expected);
    EXPECT_FALSE(fs::exists(folder / "meetup.ics"));
    EXPECT_FALSE(fs::exists(reminders / "task.ics"));
    // Next: the dates, one in UTC and one with the TZID, each excluded as it is written.
    remove("apple-calendar", kClinicUid);
    remove("apple-calendar", kCourseUid);
    EXPECT_EQ(list(), without(expected, {"Clinic|2027-01-06T08:00Z|2027-01-06T09:00Z",
                                         "Course|2027-01-18T17:00Z|2027-01-18T18:30Z"}));
}

TEST_F(AppleMethodsTest, ADeeplyNestedCalendarFileIsAnErrorAndTheHostLives) {
    // 400,000 components inside one another, 8 MB, not under the file name its UID gives.
    ASSERT_EQ(call("c", "apple.capabilities").at("event"), "result");
    // One event whose body holds 400,000 components nested inside each other, far beyond the 32
    // levels the error message allows.
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:deep\r\nDTSTART:20250310T090000Z\r\n";
    for (int i = 0; i < 400'000; ++i) text += "BEGIN:X-A\r\n";
    for (int i = 0; i < 400'000; ++i) text += "END:X-A\r\n";
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    // The file's name does not match the UID "deep", so finding the item requires reading files
    // other than "deep.ics".
    const auto file = storeRoot() / collectionOf(calendar::EntityType::event) / "nested.ics";
    std::ofstream(file, std::ios::binary) << text;

    // Not taken for the item's absence: the file may be the item.
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-calendar"}, {"externalId", "deep"}}),
              failure("native_error", "The calendar file “" + file.string() +
                                          "” is too large to be read: a calendar file holds at most 16 MiB, 200000 "
                                          "lines, 100 parameters in a line, 4096 parameters and one more for every 8 "
                                          "of its bytes, a reach of 1 MiB and 8 bytes more for each of its bytes (the "
                                          "bytes from each parameter to its line's value, summed) and components "
                                          "nested 32 deep. Shorten or remove it with the program that wrote it, then "
                                          "try again."));
    // The reminders collection does not contain the nested file, and a lookup there answers as for
    // any absent item.
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-reminders"}, {"externalId", "elsewhere"}}),
              failure("native_error", "The Apple item no longer exists"));
    // A new request is still answered after the oversized file.
    EXPECT_EQ(call("c", "apple.capabilities").at("event"), "result");
}

// 1,001 room calendars as a sync program makes them for an organisation's resources, sorting
// before the user's own: every one is listed, and new items go to the user's defaults.
TEST_F(AppleMethodsTest, OverAThousandCalendarsAreListedAndTheDefaultsChosen) {
    ASSERT_EQ(call("c", "apple.capabilities").at("event"), "result");
    const auto events = collectionOf(calendar::EntityType::event);
    const auto reminders = collectionOf(calendar::EntityType::reminder);
    // 1,001 collections, each with a display name, whose folder names begin "c_" and run in
    // lowercase hex from 0x1000 upward.
    for (int i = 0; i < 1'001; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "c_%016x@resource.calendar.google.com", 0x1000 + i);
        fs::create_directory(storeRoot() / name);
        std::ofstream(storeRoot() / name / "displayname") << "Room " << i;
    }
    auto calendars = call("c", "apple.capabilities").at("value").at("destinations").at("apple-calendar").as_array();
    // 1,001 room calendars plus the user's own make 1,002, with the user's own listed last.
    EXPECT_EQ(calendars.size(), 1'002u);
    EXPECT_EQ(calendars.back(), (object{{"id", events}, {"name", "Calendar"}}));

    // New items go to the user's default collections, not to any of the room calendars listed
    // before them.
    auto eventReceipt = call("e", "apple.execute", eventPlan("op-event"));
    ASSERT_EQ(eventReceipt.at("event"), "result") << eventReceipt;
    std::string eventId(eventReceipt.at("value").at("externalId").as_string());
    EXPECT_TRUE(itemIn(events, eventId));
    auto reminderReceipt = call("r", "apple.execute", reminderPlan("op-reminder"));
    ASSERT_EQ(reminderReceipt.at("event"), "result") << reminderReceipt;
    std::string reminderId(reminderReceipt.at("value").at("externalId").as_string());
    EXPECT_TRUE(itemIn(reminders, reminderId));

    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-calendar"}, {"externalId", eventId}}), result(nullptr));
    EXPECT_EQ(call("d", "apple.delete", {{"destination", "apple-reminders"}, {"externalId", reminderId}}),
              result(nullptr));
    EXPECT_FALSE(fs::exists(storeRoot() / reminders / (reminderId + ".ics")));
}

TEST_F(AppleMethodsTest, TheStoresWorkLeavesTheMainActorFree) {
    // The delete "d" now waits inside the model's lookup until `release` is kept.
    auto release = deleteHeldInItsLookup("d");
    // While the lookup goes on (held until the answer has come), a cheap request is answered.
    sendRequest("l", "login.status");
    auto answered = finalMessage("l");
    // Begun, the store's work is answered as it ends, even when cancelled meanwhile.
    kivo_native_cancel("d");
    release.set_value();
    // if_contains guards against an answer without an "event" key, which then compares as null and
    // fails with the message shown.
    EXPECT_EQ(answered.if_contains("event") ? *answered.if_contains("event") : nullptr, "result") << answered;
    EXPECT_EQ(finalMessage("d"), failure("native_error", "The Apple item no longer exists"));
}

// The store waits on the check of the user's files, up to its time limit for each: meanwhile every
// worker of the pool stays free for the other requests' work.
TEST_F(AppleMethodsTest, TheStoresWorkHoldsNoWorkerOfThePool) {
    // The delete "d" is held inside the store's lookup for the whole time the pieces run.
    auto release = deleteHeldInItsLookup("d");
    // Four pieces of work that end only once all four run at once.
    constexpr int kWorkers = 4;
    // Each piece waits at the latch, so none ends before all four run on the pool at the same
    // time.
    std::latch together(kWorkers);
    std::vector<std::future<void>> pieces;
    for (int i = 0; i < kWorkers; ++i) {
        auto piece = std::make_shared<std::promise<void>>();
        pieces.push_back(piece->get_future());
        boost::asio::post(platform::backgroundPool(), [&together, piece] {
            together.arrive_and_wait();
            piece->set_value();
        });
    }
    // Checked before the release: if the held store work occupied a worker, the four pieces could
    // not all run at once.
    bool allRan = pieces.back().wait_for(test::patience) == std::future_status::ready;
    // Released before waiting on every piece, so the delete and any piece still waiting can end
    // and the test finishes.
    release.set_value();
    for (auto& piece : pieces) piece.wait();
    EXPECT_TRUE(allRan) << "the store's wait held a worker of the pool";
    EXPECT_EQ(finalMessage("d"), failure("native_error", "The Apple item no longer exists"));
}

TEST_F(AppleMethodsTest, ExecuteReadsItsArgumentsInOrder) {
    struct Case {
        const char* name;
        object args;
        object expected;
    };
    // Each case misses a later requirement than the one before it, so each error shows which
    // argument is read next: operationId, destination, capability, instruction, then the
    // reminder's fields.
    auto numericTarget = eventPlan("op-n");
    // A destination that is a number counts as missing.
    numericTarget["target"] = object{{"destination", 1}, {"type", "event"}};
    auto update = eventPlan("op-u");
    // An unknown capability is named in the error as "destination/type#capability".
    update["capability"] = "update";
    auto noInstruction = eventPlan("op-i");
    noInstruction["input"] = object{};
    auto noTitle = reminderPlan("op-t");
    noTitle["input"].as_object()["title"] = "";
    const Case cases[] = {
        {"no operation id", {}, failure("invalid_request", "Missing operationId.")},
        {"no target", {{"operationId", "op-x"}}, failure("invalid_request", "Missing destination.")},
        {"a numeric target value", numericTarget, failure("invalid_request", "Missing destination.")},
        {"an unknown capability", update,
         failure("native_error", "Unknown local execution action: apple-calendar/event#update")},
        {"no instruction", noInstruction,
         failure("native_error", "This calendar instruction is not supported. Update Kivo and send again.")},
        {"a reminder without title", noTitle, failure("native_error", "Plan is missing required fields")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("e", "apple.execute", c.args), c.expected);
    }
    // A failed execution stores nothing: the same id may be tried again.
    auto retried = call("e", "apple.execute", reminderPlan("op-t"));
    EXPECT_EQ(retried.at("event"), "result") << retried;
}

TEST_F(AppleMethodsTest, CompleteSyncEndsTheWaitingRequest) {
    // boot and the stored user id come before requestSync, which then registers one sync request.
    boot();
    lib::KivoSharedDefaults::writeCaptureUserId("user-1");
    std::string id;
    onMain([&] {
        // Spawned detached on the main actor's executor; drainMain runs it until the request is
        // registered, and its identifier is the map's key.
        boost::asio::co_spawn(platform::MainActor::executor(), bridge::NativeCapture::shared().requestSync(),
                              boost::asio::detached);
    });
    drainMain();
    onMain([&] {
        auto& requests = bridge::NativeCapture::shared().syncRequests;
        ASSERT_EQ(requests.size(), 1u);
        id = requests.begin()->first;
    });
    // The watch reports it, with the network state, at once and then at every tick.
    sendRequest("w", "apple.watch");
    EXPECT_EQ(waitEvent("w", "ready"), (object{{"event", "ready"}, {"value", nullptr}}));
    // Three messages of "w": index 0 is the ready event, the others ticks, each carrying the
    // waiting sync id and a boolean for unmetered.
    auto ticks = MessageLog::instance().waitCount("w", 3);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].at("event"), "tick");
        EXPECT_EQ(ticks[i].at("value").at("syncIds"), boost::json::array{boost::json::string(id)});
        EXPECT_TRUE(ticks[i].at("value").at("unmetered").is_bool());
    }

    // Completing the sync removes its waiting request; the count is passed as a string.
    EXPECT_EQ(call("s", "apple.completeSync", {{"requestId", id}, {"count", "3"}}), result(nullptr));
    std::size_t left = 1;
    onMain([&] { left = bridge::NativeCapture::shared().syncRequests.size(); });
    EXPECT_EQ(left, 0u);
    // An unknown request id is still answered as a success, while a missing one is an invalid
    // request.
    EXPECT_EQ(call("s", "apple.completeSync", {{"requestId", "unknown"}}), result(nullptr));
    EXPECT_EQ(call("s", "apple.completeSync"), failure("invalid_request", "Missing requestId."));

    // The watch runs until cancelled, and then ends with the cancelled error.
    kivo_native_cancel("w");
    EXPECT_EQ(finalMessage("w"), failure("cancelled", "Operation cancelled."));
}

}  // namespace
}  // namespace kivo::test
