// The request router as a host drives it: round trips through the C functions from a host
// thread, and the acceptance of one very large request. Prints the figures beside their goals.
//
// The host side waits for replies by spinning on a counter that the reply callback bumps, so the
// figures are the library's own cost and not the host's way of sleeping.

#include "TauriNativeBridge/DesktopPlatform.h"
#include "kivo_native.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Platform.h"

#include "bench/BenchSupport.h"
#include <boost/json.hpp>

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KIVO_SPIN_PAUSE() _mm_pause()
#else
#define KIVO_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Goals.
constexpr double kPipelinedGoal = 200'000;      // round trips per second, at least
constexpr double kLatencyGoalUs = 20;           // median one-at-a-time round trip, below
constexpr double kAcceptRatioGoal = 1.5;        // acceptance time over parse time, at most
constexpr double kAcceptMemoryGoal = 3;         // peak memory growth over text size, at most

constexpr std::size_t kLargeText = 32u << 20;   // characters of the one string in args
constexpr int kBatch = 10'000;                  // requests in flight in a pipelined round

// Replies counted by the callback, which carries no context.
std::atomic<std::uint64_t> replies{0};
std::mutex lastMutex;
std::string lastReply;

void countReply(const char*) { replies.fetch_add(1, std::memory_order_release); }

void keepReply(const char* text) {
    {
        std::lock_guard lock(lastMutex);
        lastReply = text;
    }
    replies.fetch_add(1, std::memory_order_release);
}

void waitReplies(std::uint64_t target) {
    while (replies.load(std::memory_order_acquire) < target) KIVO_SPIN_PAUSE();
}

// Sends one request and returns its one reply.
std::string roundTrip(const std::string& request) {
    auto target = replies.load() + 1;
    kivo_native_request(request.c_str(), keepReply);
    waitReplies(target);
    std::lock_guard lock(lastMutex);
    return lastReply;
}

std::string clipboardRead(const std::string& id) {
    return R"({"id":")" + id + R"(","method":"clipboard.read","args":{}})";
}

// The figures of the last measured run of each benchmark, for the summary.
struct Figures {
    double pipelinedPerSecond = 0;
    double medianLatencyUs = 0;
    double medianAfterPauseUs = 0;
    double acceptSeconds = 0;
    double parseSeconds = 0;
    double acceptGrowth = 0;  // bytes
    double parseGrowth = 0;   // bytes
    std::size_t textSize = 0;
} figures;

bool checkedClipboard = false;

// clipboard.read on the empty model pasteboard answers {}; make sure that is what is measured.
bool clipboardAnswers(benchmark::State& state) {
    if (checkedClipboard) return true;
    auto reply = roundTrip(clipboardRead("check"));
    auto expected = boost::json::parse(R"({"id":"check","event":"result","value":{}})");
    boost::system::error_code error;
    if (boost::json::parse(reply, error) != expected || error) {
        state.SkipWithError(("clipboard.read answered " + reply).c_str());
        return false;
    }
    return checkedClipboard = true;
}

void BM_RoundTripPipelined(benchmark::State& state) {
    if (!clipboardAnswers(state)) return;
    std::vector<std::string> requests;
    for (int i = 0; i < kBatch; ++i) requests.push_back(clipboardRead("p" + std::to_string(i)));
    auto start = Clock::now();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto target = replies.load() + requests.size();
        for (auto& request : requests) kivo_native_request(request.c_str(), countReply);
        waitReplies(target);
        sent += requests.size();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.counters["in_flight"] = kBatch;
    figures.pipelinedPerSecond = sent / seconds;
}

// Median and 99th percentile of latencies in microseconds.
std::pair<double, double> percentiles(std::vector<double>& latencies) {
    if (latencies.empty()) return {0, 0};
    auto middle = latencies.begin() + latencies.size() / 2;
    std::nth_element(latencies.begin(), middle, latencies.end());
    double median = *middle;
    auto p99 = latencies.begin() + latencies.size() * 99 / 100;
    std::nth_element(latencies.begin(), p99, latencies.end());
    return {median, *p99};
}

// Send, wait for the reply, repeat. With a pause between round trips (the argument, in
// microseconds, not counted) the library's thread has gone to sleep before each request arrives,
// as it has for a host that sends now and then; without one the next request often arrives while
// that thread is still finishing the previous one.
void BM_RoundTripOneAtATime(benchmark::State& state) {
    if (!clipboardAnswers(state)) return;
    auto pause = std::chrono::microseconds(state.range(0));
    auto request = clipboardRead("one");
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        if (pause.count() > 0) {
            state.PauseTiming();
            auto until = Clock::now() + pause;
            while (Clock::now() < until) KIVO_SPIN_PAUSE();
            state.ResumeTiming();
        }
        auto target = replies.load(std::memory_order_relaxed) + 1;
        auto sent = Clock::now();
        kivo_native_request(request.c_str(), countReply);
        waitReplies(target);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    auto [median, p99] = percentiles(latencies);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    (pause.count() > 0 ? figures.medianAfterPauseUs : figures.medianLatencyUs) = median;
}

// One request whose args hold one string of kLargeText characters, for a method that is refused
// at once without looking at its args.
const std::string& largeRequest() {
    static const std::string text = [] {
        std::string body(kLargeText, 'a');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
        return R"({"id":"large","method":"bench.unknown","args":{"text":")" + body + R"("}})";
    }();
    return text;
}

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::stol(line.substr(length + 1));
    return -1;
}

// Growth of the peak resident set while `work` runs, in bytes: the kernel's high-water mark is
// reset to the current size first. Negative when the kernel cannot reset it.
template <class F>
double peakGrowth(F work) {
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        if (!reset.flush()) return -1;
    }
    long base = statusKiB("VmHWM");
    work();
    long peak = statusKiB("VmHWM");
    if (base < 0 || peak < 0) return -1;
    return static_cast<double>(peak - base) * 1024;
}

void BM_AcceptLargeRequest(benchmark::State& state) {
    const auto& text = largeRequest();
    // The refusal of the unknown method is the final message.
    auto reply = roundTrip(text);
    if (reply.find(R"("event":"error")") == std::string::npos) {
        state.SkipWithError(("the large request answered " + reply.substr(0, 200)).c_str());
        return;
    }
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto target = replies.load() + 1;
        auto start = Clock::now();
        kivo_native_request(text.c_str(), countReply);
        waitReplies(target);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        ++runs;
    }
    state.SetBytesProcessed(runs * static_cast<std::int64_t>(text.size()));
    figures.acceptSeconds = total / runs;
    figures.textSize = text.size();
    figures.acceptGrowth = peakGrowth([&] {
        auto target = replies.load() + 1;
        kivo_native_request(text.c_str(), countReply);
        waitReplies(target);
    });
    state.counters["peak_growth_x_text"] = figures.acceptGrowth / text.size();
}

void BM_ParseLargeRequestAlone(benchmark::State& state) {
    const auto& text = largeRequest();
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            auto value = boost::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        ++runs;
    }
    state.SetBytesProcessed(runs * static_cast<std::int64_t>(text.size()));
    figures.parseSeconds = total / runs;
    figures.parseGrowth = peakGrowth([&] {
        auto value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    });
    state.counters["peak_growth_x_text"] = figures.parseGrowth / text.size();
}

BENCHMARK(BM_RoundTripPipelined)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RoundTripOneAtATime)->Arg(0)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_AcceptLargeRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ParseLargeRequestAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void printGoals() {
    auto row = [](const char* what, const std::string& measured, const std::string& goal, bool met) {
        std::printf("%-46s %16s   %-16s %s\n", what, measured.c_str(), goal.c_str(), met ? "met" : "MISSED");
    };
    auto format = [](const char* pattern, double value) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, pattern, value);
        return std::string(buffer);
    };
    std::printf("\n%-46s %16s   %-16s\n", "router goals", "measured", "goal");
    if (figures.pipelinedPerSecond > 0)
        row("pipelined round trips per second", format("%.0f", figures.pipelinedPerSecond), ">= 200000",
            figures.pipelinedPerSecond >= kPipelinedGoal);
    if (figures.medianLatencyUs > 0)
        row("one-at-a-time round trip, median", format("%.1f us", figures.medianLatencyUs), "< 20 us",
            figures.medianLatencyUs < kLatencyGoalUs);
    if (figures.medianAfterPauseUs > 0)
        std::printf("%-46s %16s\n", "  the same, 200 us pause between round trips", format("%.1f us", figures.medianAfterPauseUs).c_str());
    if (figures.acceptSeconds > 0 && figures.parseSeconds > 0) {
        double ratio = figures.acceptSeconds / figures.parseSeconds;
        std::printf("%-46s %16s\n", "32 MiB request, accepted and answered",
                    format("%.1f ms", figures.acceptSeconds * 1e3).c_str());
        std::printf("%-46s %16s\n", "32 MiB request, boost::json::parse alone",
                    format("%.1f ms", figures.parseSeconds * 1e3).c_str());
        row("acceptance time / parse time", format("%.2f", ratio), "<= 1.5", ratio <= kAcceptRatioGoal);
    }
    if (figures.textSize > 0 && figures.acceptGrowth >= 0) {
        double times = figures.acceptGrowth / figures.textSize;
        row("peak RSS growth in acceptance / text size", format("%.2f", times), "<= 3", times <= kAcceptMemoryGoal);
        if (figures.parseGrowth >= 0)
            std::printf("%-46s %16s\n", "peak RSS growth in parse alone / text size",
                        format("%.2f", figures.parseGrowth / figures.textSize).c_str());
    } else if (figures.textSize > 0) {
        std::printf("peak RSS: /proc/self/clear_refs cannot reset the high-water mark here\n");
    }
    std::printf("(peak memory: growth of VmHWM after resetting it through /proc/self/clear_refs)\n");
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    auto home = kivo::bench::privateHome("kivo-bench");
    // The round trips measure the router, not the desktop's clipboard.
    kivo::platform::Platform::current().pasteboard = kivo::platform::makeModelPasteboard();

    if (int status = kivo::bench::runBenchmarks(argc, argv, printGoals); status != 0) return status;

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    std::fflush(stdout);
    // The library's thread is still running: leave without static destructors racing it.
    std::_Exit(0);
}
