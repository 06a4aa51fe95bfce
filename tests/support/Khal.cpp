/*
 * Runs each calendar reader over the same folders and returns its listing as lines of
 * "title|start|end". khalList and pythonList each get a fresh folder from newFolder and hand a
 * command to listing, which runs it with its output going to a file there, waits up to kDeadline,
 * keeps the non-empty lines and removes the folder. When something goes wrong they report it with
 * ADD_FAILURE and return an empty list instead of throwing. libicalList parses each .ics file in
 * this process and expands events between the two days, writing times with utcText.
 */
#include "tests/support/Khal.h"

#include "platform/core/Spawn.h"
#include "platform/files/FileMove.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

// Far above the seconds khal or Python takes to start on a busy machine.
constexpr auto kDeadline = std::chrono::minutes(2);

// The lines a reader writes, run with its output in `folder`, which goes afterwards.
std::vector<std::string> listing(const std::vector<std::string>& command, const fs::path& folder) {
    std::vector<std::string> lines;
    // O_EXCL cannot collide because the folder was just made by mkdtemp, and the child's output is
    // read only after it has ended.
    platform::files::Fd output(::open((folder / "listing").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    int failure = 0;
    platform::SpawnOptions options;
    options.output = output.fd;
    auto child = platform::spawnChild(command, options, failure);
    if (!child) {
        ADD_FAILURE() << command[0] << " cannot be started (" << std::strerror(failure)
                      << "): scripts/setup-deps installs it";
    } else if (!child->waitWithin(kDeadline)) {
        ADD_FAILURE() << command[0] << " did not end within its deadline";
    } else if (!child->status() || !WIFEXITED(*child->status()) || WEXITSTATUS(*child->status()) != 0) {
        // Whatever the reader wrote goes into the failure message.
        ADD_FAILURE() << command[0] << " failed: " << readFile(folder / "listing");
    } else {
        std::istringstream in(readFile(folder / "listing"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    // Reached on every path, so a failed run leaves no folder behind.
    fs::remove_all(folder);
    return lines;
}

std::optional<fs::path> newFolder(const char* what) {
    std::string pattern = (fs::temp_directory_path() / (std::string(what) + "-XXXXXX")).string();
    // mkdtemp rewrites the XXXXXX in place, so pattern holds the created path afterwards.
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no folder for " << what;
        return std::nullopt;
    }
    return fs::path(pattern);
}

std::string utcText(std::time_t seconds) {
    std::tm fields{};
    ::gmtime_r(&seconds, &fields);
    char text[32];
    // For example, 0 seconds gives "1970-01-01T00:00Z", the same form as khal's datetimeformat
    // below, so the listings can be compared line by line.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%MZ", &fields);
    return text;
}

}  // namespace

std::vector<std::string> khalList(const std::vector<fs::path>& calendars, const std::string& from,
                                  const std::string& to) {
    const auto folder = newFolder("khal");
    if (!folder) return {};
    // A database of its own each run: khal never answers from what it read before.
    std::string config = "[calendars]\n";
    // The folders become calendar-0, calendar-1 and so on, in the order given.
    for (std::size_t i = 0; i < calendars.size(); ++i)
        config += "[[calendar-" + std::to_string(i) + "]]\npath = " + calendars[i].string() + "\ntype = calendar\n";
    // UTC zones and these formats make khal write instants exactly as utcText does.
    config += "[sqlite]\npath = " + (*folder / "khal.db").string() +
              "\n[locale]\nlocal_timezone = UTC\ndefault_timezone = UTC\ntimeformat = %H:%M\n"
              "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%dT%H:%MZ\n"
              "longdatetimeformat = %Y-%m-%dT%H:%MZ\n";
    writeFile(*folder / "config", config);
    // Any empty lines the empty day format produces are dropped by listing.
    return listing({"khal", "-c", (*folder / "config").string(), "list", "--format", "{title}|{start}|{end}",
                    "--day-format", "", from, to},
                   *folder);
}

std::vector<std::string> pythonList(const std::string& reader, const std::vector<fs::path>& calendars,
                                    const std::string& from, const std::string& to) {
    const auto folder = newFolder("python-reader");
    if (!folder) return {};
    // The system's Python, which has the Debian packages.
    std::vector<std::string> command{"/usr/bin/python3", (fs::path(KIVO_SOURCE_DIR) / "tests/support/calendar_list.py").string(),
                                     reader, from, to};
    for (const auto& calendar : calendars) command.push_back(calendar.string());
    return listing(command, *folder);
}

std::vector<std::string> libicalList(const std::vector<fs::path>& calendars, const std::string& from,
                                     const std::string& to) {
    std::vector<std::string> lines;
    // Turns "yyyy-MM-dd" into "yyyyMMddT000000Z", midnight UTC, by cutting out the digits at fixed
    // places, so `from` and `to` must have that shape.
    const auto begin = icaltime_from_string((from.substr(0, 4) + from.substr(5, 2) + from.substr(8, 2) + "T000000Z").c_str());
    const auto end = icaltime_from_string((to.substr(0, 4) + to.substr(5, 2) + to.substr(8, 2) + "T000000Z").c_str());
    for (const auto& calendar : calendars) {
        for (const auto& entry : fs::directory_iterator(calendar)) {
            if (entry.path().extension() != ".ics") continue;
            // Frees each file's parsed tree when the loop moves on; files libical cannot parse are
            // skipped.
            std::unique_ptr<icalcomponent, void (*)(icalcomponent*)> root(
                icalparser_parse_string(readFile(entry.path()).c_str()), icalcomponent_free);
            if (!root) continue;
            for (auto* event = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); event;
                 event = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
                // The callback is a captureless lambda that receives only a void pointer, so the
                // target list and title travel together in this struct.
                struct Out {
                    std::vector<std::string>& lines;
                    std::string title;
                } out{lines, icalcomponent_get_summary(event) ? icalcomponent_get_summary(event) : ""};
                // The callback runs once for each occurrence libical finds between begin and end,
                // and adds one line per occurrence.
                icalcomponent_foreach_recurrence(event, begin, end, [](icalcomponent*, icaltime_span* span, void* data) {
                    auto& o = *static_cast<Out*>(data);
                    o.lines.push_back(o.title + "|" + utcText(span->start) + "|" + utcText(span->end));
                }, &out);
            }
        }
    }
    return lines;
}

}  // namespace kivo::test
