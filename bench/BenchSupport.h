#pragma once
// What every benchmark program shares.

#include <benchmark/benchmark.h>

namespace kivo::bench {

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
