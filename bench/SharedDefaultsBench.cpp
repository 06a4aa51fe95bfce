// The shared defaults on the real SQLite store: reading the capture user while a 1 MiB mirror
// sits in the same suite (every capture method reads it), and writing such a mirror. Prints the
// median read beside its goal.

#include "Lib/KivoSharedDefaults.h"
#include "TauriNativeBridge/DesktopPlatform.h"
#include "platform/core/Platform.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Bundle.h"

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace shared = kivo::lib::KivoSharedDefaults;

constexpr double kReadGoalUs = 20;  // median capture-user read, below
constexpr std::size_t kMirrorBytes = 1u << 20;

double medianReadUs = -1;

// Private XDG folders and the real defaults store, for the whole program.
struct Surroundings {
    fs::path root;
    Surroundings() {
        std::string pattern = (fs::temp_directory_path() / "kivo-defaults-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        auto& platform = kivo::platform::Platform::current();
        platform.bundle = std::make_shared<kivo::platform::BundleInfo>(boost::json::object{
            {"BundleIdentifier", "app.kivo.bench"}, {"KivoAppGroupIdentifier", "group.app.kivo.bench"}});
        platform.defaults = kivo::platform::makeSqliteUserDefaultsStore();
    }
    ~Surroundings() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// A roster whose stored JSON is about 1 MiB.
kivo::lib::Kivo3RosterMirror largeRoster() {
    kivo::lib::Kivo3RosterMirror roster;
    auto& members = roster.membersByTarget["tasks"];
    std::size_t size = 0;
    for (int i = 0; size < kMirrorBytes; ++i) {
        members.push_back({"member-" + std::to_string(i), "Member number " + std::to_string(i) + " of the team"});
        size += boost::json::serialize(members.back().toJSON()).size() + 1;
    }
    return roster;
}

void BM_ReadCaptureUserIdBesideLargeMirror(benchmark::State& state) {
    shared::writeCaptureUserId("user-0123456789");
    shared::suite()->set(shared::storageKey("recentKivoesSnapshot"), kivo::platform::Bytes{std::string(kMirrorBytes, 'k')});
    shared::writeRoster(largeRoster());
    for (auto _ : state) {
        auto user = shared::captureUserId();
        benchmark::DoNotOptimize(user);
        if (!user) state.SkipWithError("no capture user read");
    }
}

void BM_WriteLargeMirror(benchmark::State& state) {
    auto roster = largeRoster();
    std::int64_t bytes = static_cast<std::int64_t>(boost::json::serialize(roster.toJSON()).size());
    for (auto _ : state) shared::writeRoster(roster);
    state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_ReadCaptureUserIdBesideLargeMirror)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteLargeMirror)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median of the read beside printing as usual.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.aggregate_name == "median" &&
                run.run_name.function_name == "BM_ReadCaptureUserIdBesideLargeMirror")
                medianReadUs = run.GetAdjustedRealTime();  // in the benchmark's unit, microseconds
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    Surroundings surroundings;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (medianReadUs >= 0)
        std::printf("\n%-52s %10.2f us   < %.0f us   %s\n", "capture user read beside a 1 MiB mirror, median",
                    medianReadUs, kReadGoalUs, medianReadUs < kReadGoalUs ? "met" : "MISSED");
    return 0;
}
