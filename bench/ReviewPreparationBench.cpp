// Staging a large file: a 256 MiB copy beside the file system's own copy of the same file (with
// its flush), and the memory the staging adds to the process at its peak. Prints the figures
// beside their goals.

#include "Lib/NativeReviewPreparation.h"
#include "TauriNativeBridge/DesktopPlatform.h"

#include "bench/BenchSupport.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <fcntl.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 256 << 20 is 268,435,456 bytes.
constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr double kRatioGoal = 1.5;            // staging time over the baseline's, at most
// 16 << 10 KiB is 16 MiB.
constexpr long kPeakGrowthGoalKiB = 16 << 10;  // added to the process's peak resident size, at most

fs::path home, source, root;
double baselineSeconds = 0, stagingSeconds = 0;
long peakGrowthKiB = -1;

// ru_maxrss is the process's lifetime peak resident size, in KiB on Linux. It never goes down.
long peakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Written with plain writes, so every byte is actually on the disk. A failed write aborts the
// program.
void writeSource() {
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string chunk(1 << 20, '\0');
    for (std::size_t done = 0; done < kFileBytes; done += chunk.size()) {
        // Stamps the first byte of each 4 KiB page with a value taken from its offset, so the
        // pages do not all hold the same bytes.
        for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(done / 4096 + i);
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    ::close(fd);
}

template <class Work>
void measure(benchmark::State& state, double& best, Work work) {
    for (auto _ : state) {
        auto start = Clock::now();
        work();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (best == 0 || seconds < best) best = seconds;
        state.PauseTiming();
        for (auto& entry : fs::directory_iterator(root)) fs::remove(entry.path());
        state.ResumeTiming();
    }
    // For example, 3 iterations × 268,435,456 bytes gives 805,306,368 bytes processed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_Baseline(benchmark::State& state) {
    // The file system's copy plus an fsync of the result, so the baseline includes getting the
    // data to the disk.
    measure(state, baselineSeconds, [] {
        auto to = root / "baseline";
        fs::copy_file(source, to);
        int fd = ::open(to.c_str(), O_WRONLY);
        ::fsync(fd);
        ::close(fd);
    });
}
BENCHMARK(BM_Baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StageFile(benchmark::State& state) {
    measure(state, stagingSeconds, [] {
        // Because the lifetime peak never falls, growth counts only what stageFile adds beyond
        // every earlier peak. For example, a peak of 40,000 KiB before and 52,000 after gives
        // 12,000.
        long before = peakKiB();
        auto file = kivo::lib::NativeReviewPreparation::stageFile(source, root, std::nullopt, "public.data");
        benchmark::DoNotOptimize(file);
        long growth = peakKiB() - before;
        if (growth > peakGrowthKiB) peakGrowthKiB = growth;
    });
}
BENCHMARK(BM_StageFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void printGoals() {
    // Prints nothing unless both benchmarks ran.
    if (baselineSeconds <= 0 || stagingSeconds <= 0) return;
    double ratio = stagingSeconds / baselineSeconds;
    std::printf("\n%-44s %12s   %-10s\n", "staging goals (256 MiB file)", "measured", "goal");
    std::printf("%-44s %9.1f ms\n", "baseline: file system copy and flush", baselineSeconds * 1e3);
    std::printf("%-44s %9.1f ms   %-10s %s (%.2f x baseline)\n", "stageFile", stagingSeconds * 1e3, "<= 1.5 x",
                ratio <= kRatioGoal ? "met" : "MISSED", ratio);
    std::printf("%-44s %8ld KiB   %-10s %s\n", "peak resident size added by stageFile", peakGrowthKiB, "<= 16 MiB",
                peakGrowthKiB <= kPeakGrowthGoalKiB ? "met" : "MISSED");
}

}  // namespace

// Unlike the other benchmarks, this one returns normally from main instead of calling _Exit.
int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    home = fs::temp_directory_path() / ("kivo-review-bench-" + std::to_string(::getpid()));
    source = home / "large.bin";
    root = home / "SharedCaptures";
    fs::create_directories(root);
    // The source is written once, before any benchmark runs, and both benchmarks copy it.
    writeSource();

    int status = 0;
    status = kivo::bench::runBenchmarks(argc, argv, printGoals);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(stdout);
    return status;
}
