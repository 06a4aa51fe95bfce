#pragma once
// Calendar files as other programs write them, for the store's tests and for the readers run on
// what the store leaves of them.

#include <string>
#include <string_view>

namespace kivo::test {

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
                                  "X-WR-CALDESC:\n"
                                  "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
                                  "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nTZNAME:CEST\n"
                                  "DTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n"
                                  "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nTZNAME:CET\n"
                                  "DTSTART:19701025T030000\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n"
                                  "END:VTIMEZONE\n"
                                  "BEGIN:VEVENT\nUID:") +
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
    std::string out;
    for (char c : lines) {
        if (c == '\n') out += ending;
        else out += c;
    }
    return out;
}

}  // namespace kivo::test
