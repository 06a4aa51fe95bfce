#pragma once
// What every benchmark program shares.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kivo::bench {

// A folder of this run that HOME, the XDG folders and TMPDIR point into, so that whatever the
// platform layer writes goes there. The caller removes it.
inline std::filesystem::path privateHome(std::string_view name) {
    auto home = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "tmp");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    return home;
}

// Runs the benchmarks the command line selects, then prints the program's goals beside its
// figures. Returns the exit status.
template <class PrintGoals>
int runBenchmarks(int& argc, char** argv, PrintGoals printGoals) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printGoals();
    return 0;
}

}  // namespace kivo::bench
