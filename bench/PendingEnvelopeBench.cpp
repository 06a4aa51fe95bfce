// capture.pending beside an envelope file of 1 GiB (a sparse file: nothing of it is on the disk),
// driven as a host drives the library: the peak memory and the time of one listing of ten
// ordinary envelopes, with and without the large file. Prints the figures beside their goals.

#include "Lib/Kivo3NativeInbox.h"
#include "TauriNativeBridge/DesktopPlatform.h"
#include "kivo_native.h"
#include "platform/core/Platform.h"
#include "platform/files/Bundle.h"

#include "bench/BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace inbox = kivo::lib::Kivo3NativeInbox;
using Clock = std::chrono::steady_clock;

// The number of envelopes main appends. measure fails a run unless exactly this many are listed,
// so the large file must never appear in the list.
constexpr int kEnvelopes = 10;
// 1 << 30 is 1,073,741,824 bytes.
constexpr std::uintmax_t kLargeFile = std::uintmax_t(1) << 30;
// 16 MiB is 16,777,216 bytes.
constexpr double kMemoryGoal = 16.0 * (1 << 20);  // peak with the file over the peak without, at most

// Sorts before every UUID the store makes, so each listing meets it first.
const std::string kLargeId = "00000000-0000-0000-0000-000000000000";

// -1 means not measured; printGoals prints nothing unless both runs finished.
struct Figures {
    // Highest peak above the resident size before the call, and the best time, of each run.
    double peakWithout = -1, peakWith = -1;
    double secondsWithout = 0, secondsWith = 0;
} figures;

struct Reply {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    bool ok = false;
    std::size_t listed = 0;
    std::string error;
} reply;

// Every message is treated as the final one. The listed count is taken from each message, so on an
// error it stays at whatever that message contains.
void onMessage(const char* text) {
    std::string_view message(text);
    bool result = message.find("\"event\":\"result\"") != std::string_view::npos;
    std::lock_guard lock(reply.mutex);
    reply.ok = result;
    if (!result) reply.error = std::string(message.substr(0, 300));
    // Each envelope of the list carries "review" once.
    reply.listed = 0;
    for (auto at = message.find("\"review\":"); at != std::string_view::npos; at = message.find("\"review\":", at + 1))
        ++reply.listed;
    reply.done = true;
    reply.arrived.notify_one();
}

// Clears `done` before sending, so only this request's reply ends the wait.
bool call(const std::string& request) {
    {
        std::lock_guard lock(reply.mutex);
        reply.done = false;
    }
    kivo_native_request(request.c_str(), &onMessage);
    std::unique_lock lock(reply.mutex);
    reply.arrived.wait(lock, [] { return reply.done; });
    return reply.ok;
}

void setLargeFile(bool present) {
    // The path the inbox uses for kLargeId.
    auto path = inbox::file(kLargeId);
    std::error_code ignored;
    // Removed first, so each call starts from the same state whether or not the file was there
    // before.
    fs::remove(path, ignored);
    if (!present) return;
    std::ofstream(path).close();
    // Extending an empty file this way writes no data, which keeps the file sparse.
    fs::resize_file(path, kLargeFile);
}

void measure(benchmark::State& state, bool withLargeFile, double& peak, double& best) {
    setLargeFile(withLargeFile);
    int serial = 0;
    for (auto _ : state) {
        std::string request = R"({"id":"p)" + std::to_string(++serial) +
                              R"(","method":"capture.pending","args":{"userId":"bench-user"}})";
        // Resident size just before the call, used as the baseline for this iteration's peak.
        double idle = kivo::bench::statusBytes("VmRSS:");
        // Writing "5" to clear_refs resets the process's VmHWM peak to its current resident size,
        // so the peak read afterwards belongs to this call.
        std::ofstream("/proc/self/clear_refs") << "5";
        auto start = Clock::now();
        bool ok = call(request);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError(("capture.pending failed: " + reply.error).c_str());
            break;
        }
        if (reply.listed != kEnvelopes) {
            state.SkipWithError(("listed " + std::to_string(reply.listed) + " envelopes").c_str());
            break;
        }
        // The peak since the reset minus the resident size before the call, keeping the worst
        // iteration. For example, 50 MiB idle and a 58 MiB peak gives 8 MiB.
        peak = std::max(peak, kivo::bench::statusBytes("VmHWM:") - idle);
        // Keeps the fastest time; 0 means none yet.
        best = best > 0 ? std::min(best, seconds) : seconds;
    }
    // Removes the large file so the next benchmark and the final cleanup start without it.
    setLargeFile(false);
}

void BM_PendingWithoutLargeEnvelope(benchmark::State& state) {
    measure(state, false, figures.peakWithout, figures.secondsWithout);
}
void BM_PendingWithLargeEnvelope(benchmark::State& state) {
    measure(state, true, figures.peakWith, figures.secondsWith);
}

BENCHMARK(BM_PendingWithoutLargeEnvelope)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PendingWithLargeEnvelope)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void printGoals() {
    if (figures.peakWithout < 0 || figures.peakWith < 0) return;
    auto mib = [](double bytes) { return bytes / (1 << 20); };
    std::printf("\n%-52s %12s   %-12s\n", "capture.pending, 10 envelopes (worst of 5)", "measured", "goal");
    std::printf("%-52s %8.1f MiB   (%.2f ms best)\n", "peak memory above idle, no large file", mib(figures.peakWithout),
                figures.secondsWithout * 1e3);
    std::printf("%-52s %8.1f MiB   (%.2f ms best)\n", "peak memory above idle, beside a 1 GiB envelope", mib(figures.peakWith),
                figures.secondsWith * 1e3);
    // The worst peak with the large file minus the worst without it; this is the figure the 16 MiB
    // goal applies to.
    double growth = figures.peakWith - figures.peakWithout;
    std::printf("%-52s %8.1f MiB   %-12s %s\n", "growth from the 1 GiB envelope", mib(growth), "<= 16 MiB",
                growth <= kMemoryGoal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    auto home = kivo::bench::privateHome("kivo-pending-bench");
    kivo::platform::Platform::current().bundle = std::make_shared<kivo::platform::BundleInfo>(
        boost::json::object{{"KivoAppGroupIdentifier", "group.app.kivo.bench"}});

    int status = 0;
    // The envelopes are written and the benchmarks run only after capture.identity succeeds for
    // the same user.
    if (!call(R"({"id":"i","method":"capture.identity","args":{"userId":"bench-user"}})")) {
        std::fprintf(stderr, "capture.identity failed: %s\n", reply.error.c_str());
        status = 1;
    } else {
        kivo::lib::Kivo3PendingKivo kivo;
        kivo.entityType = "note";
        kivo.title = "A captured note";
        // 2,000 characters, so each envelope carries a description of real size.
        kivo.description = std::string(2000, 'd');
        kivo.createdAt = 1700000000;
        // The same note is appended ten times, giving the ten envelopes each listing must return.
        for (int i = 0; i < kEnvelopes; ++i) inbox::append(kivo, false);
        status = kivo::bench::runBenchmarks(argc, argv, printGoals);
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(stdout);
    // The library's threads are still running: leave without static destructors.
    std::_Exit(status);
}
