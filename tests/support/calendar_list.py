"""Lists the events of calendar folders as a Python reader reads them.

    calendar_list.py vobject|icalendar FROM TO FOLDER...

One line an occurrence that starts from FROM to before TO (days as yyyy-MM-dd, UTC):
"title|start|end", times as yyyy-MM-ddTHH:MMZ. vobject expands the rules; icalendar, which
expands none, gives each event's DTSTART and DTEND.
"""
import datetime
import pathlib
import sys

UTC = datetime.timezone.utc


def text(moment):
    return moment.astimezone(UTC).strftime("%Y-%m-%dT%H:%MZ")


def with_vobject(data, begin, end):
    import vobject

    for calendar in vobject.readComponents(data):
        for event in getattr(calendar, "vevent_list", []):
            start = event.dtstart.value
            length = event.dtend.value - start
            rules = event.getrruleset(addRDate=True)
            for moment in rules if rules is not None else [start]:
                if moment >= end:
                    break
                if moment >= begin:
                    yield event.summary.value, moment, moment + length


def with_icalendar(data, begin, end):
    import icalendar

    for event in icalendar.Calendar.from_ical(data).walk("VEVENT"):
        start, finish = event.decoded("DTSTART"), event.decoded("DTEND")
        if begin <= start < end:
            yield str(event.get("SUMMARY")), start, finish


def main():
    reader = {"vobject": with_vobject, "icalendar": with_icalendar}[sys.argv[1]]
    begin, end = (datetime.datetime.fromisoformat(day).replace(tzinfo=UTC) for day in sys.argv[2:4])
    for folder in sys.argv[4:]:
        for path in sorted(pathlib.Path(folder).glob("*.ics")):
            for title, start, finish in reader(path.read_text(encoding="utf-8"), begin, end):
                print(f"{title}|{text(start)}|{text(finish)}")


main()
