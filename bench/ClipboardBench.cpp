// clipboard.read of a 4 MiB PNG that the desktop's clipboard holds (xclip owns it on a private X
// display), beside the two things it is made of: `xclip -o` reading the same bytes, and decoding
// and re-encoding the same image in-process. Fails the run when clipboard.read takes more than 1.2
// times the sum of the two.

#include "TauriNativeBridge/DesktopPlatform.h"
#include "kivo_native.h"
#include "platform/types/Image.h"

#include "bench/BenchSupport.h"
#include "tests/support/VirtualDisplay.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRatioGoal = 1.2;  // clipboard.read over (xclip -o + decode and re-encode), at most
constexpr std::uint32_t kSide = 1024;  // noise of 1024 x 1024 RGBA compresses to about 4 MiB of PNG

std::string png;
// Medians in seconds; 0 until measured.
double xclipSeconds = 0, recodeSeconds = 0, readSeconds = 0;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

bool xclipOut() { return kivo::bench::runCommand({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}) >= 0; }

bool decodeAndEncode() {
    auto bitmap = kivo::platform::decodeImage(png);
    if (!bitmap) return false;
    auto encoded = kivo::platform::encodePng(*bitmap);
    benchmark::DoNotOptimize(encoded);
    return encoded.has_value();
}

std::string clipboardRead() { return kivo::bench::requestAndWait(R"({"id":"read","method":"clipboard.read"})"); }

// The three side by side in each round, their order turned each time, so that all three see the
// same load on the machine. The iteration's time is clipboard.read's.
void BM_ClipboardReadBesideItsParts(benchmark::State& state) {
    auto first = clipboardRead();
    if (first.find(R"("mimeType":"image/png")") == std::string::npos) {
        state.SkipWithError(("clipboard.read answered " + first.substr(0, 200)).c_str());
        return;
    }
    std::vector<double> xclip, recode, read;
    auto timed = [](std::vector<double>& runs, auto work) {
        auto start = Clock::now();
        bool done = work();
        runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        return done;
    };
    int round = 0;
    for (auto _ : state) {
        bool done = true;
        for (int step = 0; step < 3; ++step) {
            switch ((step + round) % 3) {
            case 0: done &= timed(xclip, xclipOut); break;
            case 1: done &= timed(recode, decodeAndEncode); break;
            default: done &= timed(read, [] { return clipboardRead().size() > png.size(); }); break;
            }
        }
        ++round;
        if (!done) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(read.back());
    }
    xclipSeconds = median(xclip);
    recodeSeconds = median(recode);
    readSeconds = median(read);
    state.counters["xclip_ms"] = xclipSeconds * 1e3;
    state.counters["recode_ms"] = recodeSeconds * 1e3;
    state.counters["read_ms"] = readSeconds * 1e3;
    state.counters["ratio"] = readSeconds / (xclipSeconds + recodeSeconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_ClipboardReadBesideItsParts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);

bool goalMet = true;

void printGoals() {
    if (xclipSeconds <= 0 || recodeSeconds <= 0 || readSeconds <= 0) return;
    double ratio = readSeconds / (xclipSeconds + recodeSeconds);
    goalMet = ratio <= kRatioGoal;
    std::printf("\n%-46s %12s   %-10s\n", "clipboard goals (PNG of 4 MiB)", "median", "goal");
    std::printf("%-46s %9.1f ms\n", "xclip -o", xclipSeconds * 1e3);
    std::printf("%-46s %9.1f ms\n", "decode and re-encode in-process", recodeSeconds * 1e3);
    std::printf("%-46s %9.1f ms   %-10s %s (%.2f x the sum)\n", "clipboard.read", readSeconds * 1e3, "<= 1.2 x",
                goalMet ? "met" : "MISSED", ratio);
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    auto home = kivo::bench::privateHome("kivo-clipboard-bench");
    int status = 0;
    try {
        kivo::test::VirtualDisplay display;
        ::setenv("DISPLAY", display.name().c_str(), 1);

        kivo::platform::Bitmap noise{kSide, kSide, std::vector<std::uint8_t>(std::size_t{kSide} * kSide * 4)};
        std::mt19937 random(7);
        for (auto& byte : noise.rgba) byte = static_cast<std::uint8_t>(random());
        png = *kivo::platform::encodePng(noise);
        auto file = home / "clipboard.png";
        std::ofstream(file, std::ios::binary) << png;

        kivo::test::XclipOwner owner(display.name(), "image/png", file);
        std::printf("PNG on the clipboard: %.2f MiB\n", png.size() / 1048576.0);
        status = kivo::bench::runBenchmarks(argc, argv, printGoals);
        if (status == 0 && !goalMet) status = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "clipboard bench: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(stdout);
    // The library's thread is still running: leave without static destructors racing it.
    std::_Exit(status);
}
