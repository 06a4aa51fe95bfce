// Listing a crowded inbox: 10,000 envelope files, listed for everybody and for one user, beside
// the least any listing has to do (list the names, sort them, read and decode the first 50).
// Prints the figures beside their goals.

#include "Lib/Kivo3NativeInbox.h"
#include "TauriNativeBridge/DesktopPlatform.h"
#include "platform/core/Platform.h"
#include "platform/core/Uuid.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Bundle.h"

#include "bench/BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace inbox = kivo::lib::Kivo3NativeInbox;
using Clock = std::chrono::steady_clock;

// Each fill writes this many envelope files; items per second counts all of them for every
// listing, though a listing returns at most listingLimit.
constexpr int kEnvelopes = 10'000;
// A baseline of 4 ms and pending() at 7 ms give 1.75, met; at 9 ms the ratio is 2.25, MISSED.
constexpr double kRatioGoal = 2;  // listing time over the baseline's, at most

// Mean seconds per listing; 0 until measured, and printGoals skips a 0.
struct Figures {
    double baseline = 0, everybody = 0, oneUser = 0, sharedInbox = 0;
} figures;

// Resolved in main under the bench's own app group; BM_Baseline reads it directly.
fs::path folder;  // the inbox folder of the current fill
// The inbox under a second app group, half of it B's envelopes; only the shared-inbox benchmark
// lists it.
fs::path mixedFolder;

// Writes the envelopes straight into `into`; every `otherEvery`-th one belongs to user B, the
// rest to A.
void fill(const fs::path& into, int otherEvery) {
    // One template capture is copied into every envelope, so the files differ only in their ids
    // and user.
    kivo::lib::Kivo3PendingKivo kivo;
    kivo.entityType = "note";
    kivo.title = "A captured page";
    kivo.description = std::string(400, 'd');
    kivo.url = "https://example.com/some/page";
    kivo.createdAt = 1700000000.25;
    kivo.files = {{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F-shot.png", "shot.png", "image/png"}};
    for (int i = 0; i < kEnvelopes; ++i) {
        kivo::lib::NativeInboxEnvelope envelope;
        envelope.id = kivo::platform::newUuidString();
        // With otherEvery 2, indexes 0, 2, 4 and so on go to B, 5,000 each; with 0 all go to A,
        // and the test for 0 comes first so the modulo is never by zero.
        envelope.userId = otherEvery > 0 && i % otherEvery == 0 ? "B" : "A";
        envelope.capture = kivo;
        envelope.capture->id = "kivo-" + std::to_string(i);
        // Named by the envelope id plus .json, the pattern baseline filters on; the random ids
        // make name order unrelated to i.
        std::ofstream(into / (envelope.id + ".json"), std::ios::binary) << envelope.encode();
    }
}

// What any listing must do at least.
std::vector<kivo::lib::NativeInboxEnvelope> baseline(const fs::path& from) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(from))
        if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
    // All 10,000 names are sorted on every call before any file is read.
    std::sort(names.begin(), names.end());
    std::vector<kivo::lib::NativeInboxEnvelope> out;
    // Stops at listingLimit decoded envelopes; a file that fails to decode is skipped and the next
    // name is read in its place.
    for (std::size_t i = 0; i < names.size() && out.size() < inbox::listingLimit; ++i) {
        std::ifstream in(from / names[i], std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (auto envelope = kivo::lib::NativeInboxEnvelope::decode(text.str())) out.push_back(std::move(*envelope));
    }
    return out;
}

template <class F>
void measure(benchmark::State& state, double& figure, std::size_t expected, F list) {
    // An untimed first call checks the count; a wrong count skips the benchmark before any timing.
    if (auto first = list(); first.size() != expected) {
        state.SkipWithError(("listed " + std::to_string(first.size()) + " envelopes").c_str());
        return;
    }
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto listed = list();
        benchmark::DoNotOptimize(listed);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
    }
    state.SetItemsProcessed(runs * kEnvelopes);
    // The mean over all timed runs, not the best.
    figure = total / runs;
}

void BM_Baseline(benchmark::State& state) {
    measure(state, figures.baseline, inbox::listingLimit, [] { return baseline(folder); });
}
void BM_Pending(benchmark::State& state) {
    // With no user, pending() lists the plain fill, where every envelope is A's.
    measure(state, figures.everybody, inbox::listingLimit, [] { return inbox::pending(); });
}
void BM_PendingForUser(benchmark::State& state) {
    measure(state, figures.oneUser, inbox::listingLimit, [] { return inbox::pending("A"); });
}
// Half the inbox belongs to another user: about a hundred files are read for fifty of A's.
void BM_PendingForUserSharedInbox(benchmark::State& state) {
    measure(state, figures.sharedInbox, inbox::listingLimit, [] {
        // The app-group swap and its restore run inside the timed call, so their cost counts in
        // this figure; restoring keeps the other benchmarks on the plain folder.
        auto saved = kivo::platform::Platform::current().bundle;
        kivo::platform::Platform::current().bundle = std::make_shared<kivo::platform::BundleInfo>(
            boost::json::object{{"KivoAppGroupIdentifier", "group.app.kivo.bench.mixed"}});
        auto listed = inbox::pending("A");
        kivo::platform::Platform::current().bundle = saved;
        return listed;
    });
}

// MinTime(1) repeats each listing for at least one second.
BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Pending)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_PendingForUser)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_PendingForUserSharedInbox)->Unit(benchmark::kMillisecond)->MinTime(1);

void printGoals() {
    std::printf("\n%-52s %12s   %-10s\n", "inbox goals (10,000 envelope files)", "measured", "goal");
    auto ms = [](double seconds) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.2f ms", seconds * 1e3);
        return std::string(buffer);
    };
    // Every ratio divides by the baseline, so without it only the header prints.
    if (figures.baseline <= 0) return;
    std::printf("%-52s %12s\n", "baseline: names, sort, read and decode 50", ms(figures.baseline).c_str());
    auto row = [&](const char* what, double seconds) {
        if (seconds <= 0) return;
        double ratio = seconds / figures.baseline;
        std::printf("%-52s %12s   %-10s %s (%.2f x baseline)\n", what, ms(seconds).c_str(), "<= 2 x", ratio <= kRatioGoal ? "met" : "MISSED", ratio);
    };
    row("pending()", figures.everybody);
    row("pending(A)", figures.oneUser);
    row("pending(A), every other envelope of B", figures.sharedInbox);
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    auto home = kivo::bench::privateHome("kivo-inbox-bench");

    int status = 0;
    {
        // Everything the listings need is set on this scoped platform, and the block closes before
        // home is removed.
        kivo::platform::ScopedPlatform scoped;
        scoped->bundle = std::make_shared<kivo::platform::BundleInfo>(
            boost::json::object{{"KivoAppGroupIdentifier", "group.app.kivo.bench"}});
        scoped->defaults = kivo::platform::makeMemoryUserDefaultsStore();
        scoped->notifications = std::make_shared<kivo::platform::NotificationCenter>();
        scoped->distributed = kivo::platform::makeModelDistributedNotificationCenter();

        // The mixed fill is resolved and written under the mixed app group first; the plain bundle
        // is then restored, so folder and every later listing but the shared-inbox one use
        // group.app.kivo.bench.
        auto saved = scoped->bundle;
        scoped->bundle = std::make_shared<kivo::platform::BundleInfo>(
            boost::json::object{{"KivoAppGroupIdentifier", "group.app.kivo.bench.mixed"}});
        mixedFolder = inbox::directory();
        // 2 gives every other envelope to B.
        fill(mixedFolder, 2);
        scoped->bundle = saved;
        folder = inbox::directory();
        // 0 gives every envelope to A.
        fill(folder, 0);

        status = kivo::bench::runBenchmarks(argc, argv, printGoals);
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(stdout);
    return status;
}
