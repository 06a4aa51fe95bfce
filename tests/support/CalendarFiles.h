#pragma once
// Calendar files as other programs write them, for the store's tests and for the readers run on
// what the store leaves of them.

#include <string>
#include <string_view>

namespace kivo::test {

// The text with each line feed made `ending`.
inline std::string withEndings(std::string_view lines, std::string_view ending) {
    std::string out;
    for (char c : lines) {
        if (c == '\n') out += ending;
        else out += c;
    }
    return out;
}

// Europe/Berlin as groupware servers and phones define it.
inline constexpr const char* kBerlinZone =
    "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nTZNAME:CEST\n"
    "DTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nTZNAME:CET\n"
    "DTSTART:19701025T030000\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n"
    "END:VTIMEZONE\n";

// The UID of `movedMeeting`.
inline constexpr const char* kMovedMeetingUid = "planning@example.org";

// A weekly meeting at 09:00 in Berlin from Monday 4 January 2027, four times, as a groupware
// server exports it: its first two occurrences already removed, so that the one its identifier
// yields now is 18 January, which a RECURRENCE-ID component (`override` its lines, without the
// UID) moved to 14:00. Lines end with `ending`; the file holds what a rewrite must keep as it was:
// an empty X-WR-CALDESC (which the iCalendar library reads as an error), a folded DESCRIPTION,
// a quoted parameter and an alarm after the event's properties.
inline std::string movedMeeting(std::string_view ending = "\r\n",
                                std::string_view override = "RECURRENCE-ID;TZID=Europe/Berlin:20270118T090000\n") {
    const std::string lines = std::string(
                                  "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//Groupware//EN\nX-WR-CALNAME:Team\n"
                                  "X-WR-CALDESC:\n") +
                              kBerlinZone + "BEGIN:VEVENT\nUID:" +
                              kMovedMeetingUid +
                              "\nDTSTAMP:20261201T080000Z\nSUMMARY:Planning\n"
                              "DTSTART;TZID=Europe/Berlin:20270104T090000\nDTEND;TZID=Europe/Berlin:20270104T100000\n"
                              "RRULE:FREQ=WEEKLY;COUNT=4\n"
                              "EXDATE;TZID=Europe/Berlin:20270104T090000,20270111T090000\n"
                              "DESCRIPTION:The figures of the quarter\\, the plans for the next and what the \n"
                              " team needs to get there.\n"
                              "X-GROUPWARE-ROOM;X-LABEL=\"Room: 4\":North\n"
                              "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Planning\nTRIGGER:-PT15M\nEND:VALARM\n"
                              "END:VEVENT\n"
                              "BEGIN:VEVENT\nUID:" +
                              kMovedMeetingUid + "\n" + std::string(override) +
                              "DTSTAMP:20261201T080000Z\nSUMMARY:Planning (moved)\n"
                              "DTSTART;TZID=Europe/Berlin:20270118T140000\nDTEND;TZID=Europe/Berlin:20270118T150000\n"
                              "END:VEVENT\n"
                              "END:VCALENDAR\n";
    return withEndings(lines, ending);
}

// Series of dates without a rule, and with one, as calendar programs write them.
inline constexpr const char* kConferenceUid = "conference@example.org";
inline constexpr const char* kCourseUid = "course@example.org";
inline constexpr const char* kClinicUid = "clinic@example.org";

// A VCALENDAR as another program writes one around `inside` (lines ended by line feeds), its
// lines ended with `ending`.
inline std::string otherCalendar(std::string_view inside, std::string_view ending) {
    return withEndings("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\n" + std::string(inside) + "END:VCALENDAR\n",
                       ending);
}

// The VEVENT of the UID at the wall times of Berlin from `start` to `end`, with `lines`.
inline std::string berlinEvent(std::string_view uid, std::string_view summary, std::string_view start,
                               std::string_view end, std::string_view lines) {
    return "BEGIN:VEVENT\nUID:" + std::string(uid) + "\nDTSTAMP:20261201T080000Z\nSUMMARY:" + std::string(summary) +
           "\nDTSTART;TZID=Europe/Berlin:" + std::string(start) + "\nDTEND;TZID=Europe/Berlin:" + std::string(end) +
           "\n" + std::string(lines) + "END:VEVENT\n";
}

// A conference listed day by day as khal's own test files list one: Monday 8 to Thursday
// 11 March 2027, the first day in DTSTART and the other three on one RDATE line of days.
inline std::string conferenceDays(std::string_view ending = "\r\n") {
    return otherCalendar(std::string("BEGIN:VEVENT\nUID:") + kConferenceUid +
                             "\nDTSTAMP:20261201T080000Z\nSUMMARY:Conference\nDTSTART;VALUE=DATE:20270308\n"
                             "DTEND;VALUE=DATE:20270309\nRDATE;VALUE=DATE:20270309,20270310,20270311\nEND:VEVENT\n",
                         ending);
}

// A course on three Mondays at 18:00 in Berlin, 11, 18 and 25 January 2027: the first in
// DTSTART, the others on RDATE lines of their own with the TZID.
inline std::string courseMondays(std::string_view ending = "\r\n") {
    return otherCalendar(kBerlinZone + berlinEvent(kCourseUid, "Course", "20270111T180000", "20270111T193000",
                                                   "RDATE;TZID=Europe/Berlin:20270118T180000\n"
                                                   "RDATE;TZID=Europe/Berlin:20270125T180000\n"),
                         ending);
}

// A clinic at 09:00 in Berlin on Mondays 4 and 11 January 2027 by its rule, and on Wednesday
// 6 January by an RDATE written in UTC.
inline std::string clinicRuleAndDate(std::string_view ending = "\r\n") {
    return otherCalendar(kBerlinZone + berlinEvent(kClinicUid, "Clinic", "20270104T090000", "20270104T100000",
                                                   "RRULE:FREQ=WEEKLY;COUNT=2\nRDATE:20270106T080000Z\n"),
                         ending);
}

// The order an Android sync adapter (ical4j) writes: the VTIMEZONE after the VEVENT. A weekly
// class at 19:00 in Berlin on Tuesdays from 5 January 2027, four times.
inline constexpr const char* kZoneAfterUid = "6f1c0d2e-zone-after@example.org";
inline std::string zoneAfterEvent(std::string_view ending = "\r\n") {
    return otherCalendar(berlinEvent(kZoneAfterUid, "Yoga", "20270105T190000", "20270105T200000",
                                     "RRULE:FREQ=WEEKLY;COUNT=4\n") +
                             kBerlinZone,
                         ending);
}

// Items without a calendar around them, as event sites and mail programs export one.
inline constexpr const char* kBareEventUid = "event_299431@meetup.example";
inline constexpr const char* kBareTodoUid = "20270301T101500Z-4242-1000-1-7@example.org";
inline std::string bareEvent(std::string_view ending = "\r\n") {
    return withEndings(std::string("BEGIN:VEVENT\nUID:") + kBareEventUid +
                           "\nDTSTAMP:20261201T080000Z\nSUMMARY:Board games night\n"
                           "DTSTART:20270310T180000Z\nDTEND:20270310T210000Z\nLOCATION:Caf\xC3\xA9 Nord\n"
                           "END:VEVENT\n",
                       ending);
}
inline std::string bareTodo(std::string_view ending = "\r\n") {
    return withEndings(std::string("BEGIN:VTODO\nUID:") + kBareTodoUid +
                           "\nDTSTAMP:20270301T101500Z\nSUMMARY:Renew the passport\nDUE;VALUE=DATE:20270401\n"
                           "STATUS:NEEDS-ACTION\nEND:VTODO\n",
                       ending);
}

// Two calendars in one file, as calendars are concatenated into one: the first holds the
// Berlin zone and a weekly meeting ("review", Mondays 1 to 15 March 2027 at 10:00), the second
// a single event in UTC ("dinner").
inline std::string twoCalendars(std::string_view ending = "\r\n") {
    return otherCalendar(kBerlinZone + berlinEvent("review", "Review", "20270301T100000", "20270301T110000",
                                                   "RRULE:FREQ=WEEKLY;COUNT=3\n"),
                         ending) +
           otherCalendar("BEGIN:VEVENT\nUID:dinner\nDTSTAMP:20261201T080000Z\nSUMMARY:Dinner\n"
                         "DTSTART:20270305T190000Z\nDTEND:20270305T210000Z\nEND:VEVENT\n",
                         ending);
}

}  // namespace kivo::test
