#pragma once
// PackageKit on a private system bus: python-dbusmock running our template (packagekit_mock.py),
// with the packages it knows, how installations go and a log of the calls it received.

#include "tests/support/PrivateBus.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

class PackageKitMock {
public:
    struct Options {
        // The packages Resolve finds, each with the folder its installation makes (empty: none).
        std::map<std::string, std::filesystem::path> packages;
        // What an installation puts in that folder: the files of this model.
        std::filesystem::path model = "/usr/share/pocketsphinx/model/en-us";
        // "succeed", "fail" (ErrorCode `error`, then Finished failed), "hang" (until Cancel) or
        // "refuse" (InstallPackages itself answers with an error).
        std::string install = "succeed";
        // The Percentage values an installation reports, in order.
        std::vector<std::uint32_t> percentages;
        std::pair<std::uint32_t, std::string> error{0, "failed"};
    };

    // Starts the stand-in on `bus` and waits until it has taken PackageKit's name.
    PackageKitMock(const PrivateSystemBus& bus, const Options& options);
    ~PackageKitMock();
    PackageKitMock(const PackageKitMock&) = delete;
    PackageKitMock& operator=(const PackageKitMock&) = delete;

    bool running() const { return running_; }
    // One line per call so far: "<transaction> <method> <arguments>", e.g.
    // "1_mock Resolve 2 pocketsphinx-en-us".
    std::vector<std::string> calls() const;

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace kivo::test
