/*
 * Starts python-dbusmock as a child process running the PackageKit template, hands it the options
 * as one JSON parameter, and waits until org.freedesktop.PackageKit has an owner on the given bus
 * or the child has ended. Each mock gets a temporary folder of its own, whose "calls" file is the
 * log path given to the template and is what `calls` reads back line by line. The destructor ends
 * and reaps the child, then removes the folder.
 */
#include "tests/support/PackageKitMock.h"

#include "tests/support/Eventually.h"
#include "tests/support/Files.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo::test {

namespace fs = std::filesystem;

PackageKitMock::PackageKitMock(const PrivateSystemBus& bus, const Options& options) {
    // Seeded once per process; the random number in the folder's name keeps two mocks from sharing
    // one call log.
    static std::mt19937_64 random{std::random_device{}()};
    folder_ = fs::temp_directory_path() / ("kivo-packagekit-" + std::to_string(random()));
    fs::create_directories(folder_);

    boost::json::object packages;
    for (const auto& [name, folder] : options.packages) packages[name] = folder.string();
    boost::json::array percentages;
    for (auto percentage : options.percentages) percentages.push_back(percentage);
    // Becomes the single JSON text passed with -p; `error` goes as a two-element array, so the
    // default {0, "failed"} is sent as [0,"failed"].
    boost::json::object parameters{
        {"packages", packages},
        {"model", options.model.string()},
        {"install", options.install},
        {"percentages", percentages},
        {"error", boost::json::array{options.error.first, options.error.second}},
        {"log", (folder_ / "calls").string()},
    };
    auto json = boost::json::serialize(parameters);
    auto tmpl = (fs::path(KIVO_SOURCE_DIR) / "tests/support/packagekit_mock.py").string();

    pid_ = ::fork();
    if (pid_ == 0) {
        // Ends with the test process, also when a test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Only standard output is silenced; the mock's standard error still reaches the test's
        // output.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        // Debian's interpreter: python-dbusmock is installed for it.
        ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", tmpl.c_str(), "-p", json.c_str(),
                nullptr);
        ::_exit(127);
    }
    // Fork failed: pid_ stays negative and running_ false, so the destructor has nothing to kill.
    if (pid_ < 0) return;
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        if (bus.hasOwner("org.freedesktop.PackageKit")) {
            running_ = true;
            return;
        }
        // The child ended before taking the name, e.g. after exec failed and it left with 127; it
        // is already reaped here, so pid_ is cleared and the destructor does not signal it.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        // Polls every 20 ms; once `patience` has passed it returns with running_ false but leaves
        // the child running for the destructor to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PackageKitMock::~PackageKitMock() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::vector<std::string> PackageKitMock::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(folder_ / "calls"));
    // getline yields one entry per line, including a last line without a newline.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kivo::test
