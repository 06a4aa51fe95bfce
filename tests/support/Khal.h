#pragma once
// The programs and libraries that read the store's event calendars, each run as its user runs it:
// khal, a process on a configuration of its own that names the calendar folders and reads every
// time as UTC; vobject and python-icalendar, in a Python process; libical, here. Each lists the
// instants it read.

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::test {

// The events that khal lists from `from` to `to` (days as "yyyy-MM-dd") in the folders, each as
// "title|start|end": times as "yyyy-MM-ddTHH:MMZ", all-day events as their days. Fails the test
// (and lists nothing) when khal is missing, fails or does not end within its deadline.
std::vector<std::string> khalList(const std::vector<std::filesystem::path>& calendars, const std::string& from,
                                  const std::string& to);

// The occurrences of timed events that start from `from` to before `to`, as khalList writes
// them, read by Python's `reader`: "vobject", which expands the rules, or "icalendar", which
// expands none and gives each event's DTSTART and DTEND.
std::vector<std::string> pythonList(const std::string& reader, const std::vector<std::filesystem::path>& calendars,
                                    const std::string& from, const std::string& to);

// The same as libical expands the timed events of each file.
std::vector<std::string> libicalList(const std::vector<std::filesystem::path>& calendars, const std::string& from,
                                     const std::string& to);

}  // namespace kivo::test
