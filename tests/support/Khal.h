#pragma once
// khal, the calendar program that reads the store's event calendars, run as its user runs it: a
// process on a configuration of its own that names the calendar folders and reads every time as
// UTC, so that what it lists are the instants it read.

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::test {

// The events that khal lists from `from` to `to` (days as "yyyy-MM-dd") in the folders, each as
// "title|start|end": times as "yyyy-MM-ddTHH:MMZ", all-day events as their days. Fails the test
// (and lists nothing) when khal is missing, fails or does not end within its deadline.
std::vector<std::string> khalList(const std::vector<std::filesystem::path>& calendars, const std::string& from,
                                  const std::string& to);

}  // namespace kivo::test
