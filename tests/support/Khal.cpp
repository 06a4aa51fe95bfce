#include "tests/support/Khal.h"

#include "platform/core/Spawn.h"
#include "platform/files/FileMove.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::test {

namespace fs = std::filesystem;

std::vector<std::string> khalList(const std::vector<fs::path>& calendars, const std::string& from,
                                  const std::string& to) {
    // Far above the seconds khal takes to start on a busy machine.
    constexpr auto kDeadline = std::chrono::minutes(2);
    std::string pattern = (fs::temp_directory_path() / "khal-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no folder for khal's configuration";
        return {};
    }
    const fs::path folder = pattern;
    // A database of its own each run: khal never answers from what it read before.
    std::string config = "[calendars]\n";
    for (std::size_t i = 0; i < calendars.size(); ++i)
        config += "[[calendar-" + std::to_string(i) + "]]\npath = " + calendars[i].string() + "\ntype = calendar\n";
    config += "[sqlite]\npath = " + (folder / "khal.db").string() +
              "\n[locale]\nlocal_timezone = UTC\ndefault_timezone = UTC\ntimeformat = %H:%M\n"
              "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%dT%H:%MZ\n"
              "longdatetimeformat = %Y-%m-%dT%H:%MZ\n";
    writeFile(folder / "config", config);

    std::vector<std::string> lines;
    platform::files::Fd output(::open((folder / "listing").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    int failure = 0;
    platform::SpawnOptions options;
    options.output = output.fd;
    auto child = platform::spawnChild({"khal", "-c", (folder / "config").string(), "list", "--format",
                                       "{title}|{start}|{end}", "--day-format", "", from, to},
                                      options, failure);
    if (!child) {
        ADD_FAILURE() << "khal cannot be started (" << std::strerror(failure) << "): scripts/setup-deps installs it";
    } else if (!child->waitWithin(kDeadline)) {
        ADD_FAILURE() << "khal did not end within its deadline";
    } else if (!child->status() || !WIFEXITED(*child->status()) || WEXITSTATUS(*child->status()) != 0) {
        ADD_FAILURE() << "khal failed: " << readFile(folder / "listing");
    } else {
        std::istringstream in(readFile(folder / "listing"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    fs::remove_all(folder);
    return lines;
}

}  // namespace kivo::test
