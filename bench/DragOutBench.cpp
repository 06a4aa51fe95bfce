// A promised file of 64 MiB dragged out of the host's window on a private X display and dropped on
// an XDS target, from the button's release to the file in place: into a local folder beside `curl`
// fetching the same file from the same loopback server, and into a FAT file system served through
// FUSE (fusefat, as desktops mount USB sticks; needs root or the right to mount) beside `cp` of
// the same bytes into it. Fails the run when the drop takes more than 1.15 times curl's time, or
// more than 1.3 times cp's.

#include "TauriNativeBridge/DesktopPlatform.h"
#include "kivo_native.h"
#include "platform/core/Platform.h"
#include "platform/files/Bundle.h"

#include "bench/BenchSupport.h"
#include "tests/support/FuseFat.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/X11Host.h"
#include "tests/support/XdndTarget.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRatioGoal = 1.15;     // the drop over curl, at most
constexpr double kFuseRatioGoal = 1.3;  // the drop onto FUSE FAT over cp, at most
constexpr std::size_t kFileBytes = std::size_t{64} << 20;

std::vector<char> body;
std::string fileUrl;

// Answers every GET with the file, one connection at a time.
[[noreturn]] void serve(int listener) {
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, std::size_t(got));
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == ssize_t(answer.size()))
            for (std::size_t sent = 0; sent < body.size();) {
                ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += std::size_t(n);
            }
        ::close(fd);
    }
}

std::string request(const std::string& text) { return kivo::bench::requestAndWait(text); }

struct Desk {
    kivo::test::VirtualDisplay& display;
    kivo::test::X11Host host;
    fs::path folder;
    // The file's bytes, for cp.
    fs::path copy;
    fs::path stick;
};
Desk* desk = nullptr;

// Presses on the host's window until a drag of the file begins (the monitor must have seen the
// press, and the last drag must have ended).
bool beginDrag() {
    std::string args = R"({"items":[{"title":"Big","files":[{"url":")" + fileUrl + R"(","name":"big.bin"}]}]})";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        desk->host.moveTo(100, 100);
        desk->host.press();
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto answer = request(R"({"id":"drag","method":"drag.start","args":)" + args + "}");
            if (answer.find(R"("event":"result")") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        desk->host.release();
    }
    return false;
}

// Seconds from the release to the file in place in `folder`; -1 when the drop failed.
double dropOnce(const fs::path& folder) {
    std::error_code ignored;
    fs::remove(folder / "big.bin", ignored);
    kivo::test::XdndTarget target(desk->display.name(), {.x = 500, .width = 400, .height = 400, .folder = folder});
    if (!beginDrag()) return -1;
    desk->host.moveTo(690, 190);
    desk->host.moveTo(700, 200);
    auto start = Clock::now();
    desk->host.release();
    auto drop = target.waitForDrop(std::chrono::seconds(120));
    if (!drop || drop->answer != "S" || fs::file_size(folder / "big.bin", ignored) != kFileBytes) return -1;
    double seconds = std::chrono::duration<double>(drop->answered - start).count();
    fs::remove(folder / "big.bin", ignored);
    return seconds;
}

double cpOnce() {
    std::error_code ignored;
    double seconds = kivo::bench::runCommand({"cp", desk->copy.string(), (desk->stick / "cp.bin").string()});
    if (fs::file_size(desk->stick / "cp.bin", ignored) != kFileBytes) seconds = -1;
    fs::remove(desk->stick / "cp.bin", ignored);
    return seconds;
}

double curlOnce() {
    return kivo::bench::runCommand({"curl", "-sS", "-o", (desk->folder / "curl.bin").string(), fileUrl});
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double curlSeconds = 0, dropSeconds = 0, cpSeconds = 0, stickSeconds = 0;

// The drop into `folder` and the `baseline` in each round, their order turned each time. The
// iteration's time is the drop's.
void measure(benchmark::State& state, const fs::path& folder, double (*baseline)(), const char* baselineName,
             double& baselineSeconds, double& droppedSeconds) {
    std::vector<double> base, drop;
    int round = 0;
    for (auto _ : state) {
        double b = 0, d = 0;
        if (round++ % 2 == 0) {
            b = baseline();
            d = dropOnce(folder);
        } else {
            d = dropOnce(folder);
            b = baseline();
        }
        if (b < 0 || d < 0) {
            state.SkipWithError(b < 0 ? "the baseline failed" : "the drop failed");
            return;
        }
        base.push_back(b);
        drop.push_back(d);
        state.SetIterationTime(d);
    }
    baselineSeconds = median(base);
    droppedSeconds = median(drop);
    state.counters[std::string(baselineName) + "_ms"] = baselineSeconds * 1e3;
    state.counters["drop_ms"] = droppedSeconds * 1e3;
    state.counters["ratio"] = droppedSeconds / baselineSeconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_DropBesideCurl(benchmark::State& state) {
    measure(state, desk->folder, curlOnce, "curl", curlSeconds, dropSeconds);
}
BENCHMARK(BM_DropBesideCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_DropOnFuseFatBesideCp(benchmark::State& state) {
    measure(state, desk->stick, cpOnce, "cp", cpSeconds, stickSeconds);
}
BENCHMARK(BM_DropOnFuseFatBesideCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

bool goalMet = true;

// One goal: the drop's median beside the baseline's, as a ratio.
void printRatio(const char* baselineLabel, double baseline, const char* label, double seconds, const char* goalText,
                double goal, const char* baselineName) {
    if (baseline <= 0 || seconds <= 0) return;
    double ratio = seconds / baseline;
    goalMet = goalMet && ratio <= goal;
    std::printf("%-46s %9.1f ms\n", baselineLabel, baseline * 1e3);
    std::printf("%-46s %9.1f ms   %-10s %s (%.2f x %s)\n", label, seconds * 1e3, goalText,
                ratio <= goal ? "met" : "MISSED", ratio, baselineName);
}

void printGoals() {
    std::printf("\n%-46s %12s   %-10s\n", "drag-out goals (promised file of 64 MiB)", "median", "goal");
    printRatio("curl -o from the loopback server", curlSeconds, "release to the file in place (XDS)", dropSeconds,
               "<= 1.15 x", kRatioGoal, "curl");
    printRatio("cp onto FAT through FUSE (fusefat)", cpSeconds, "release to the file in place there", stickSeconds,
               "<= 1.3 x", kFuseRatioGoal, "cp");
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    body.resize(kFileBytes);
    for (std::size_t got = 0; got < body.size();) {
        ssize_t n = ::getrandom(body.data() + got, std::min<std::size_t>(body.size() - got, 1 << 20), 0);
        if (n > 0) got += std::size_t(n);
    }
    auto server = kivo::bench::forkLoopbackServer(serve);
    fileUrl = "http://127.0.0.1:" + std::to_string(server.port) + "/files/big.bin";
    auto home = kivo::bench::privateHome("kivo-dragout-bench");
    fs::path copy = home / "big.bin";
    {
        std::FILE* file = std::fopen(copy.c_str(), "wb");
        if (!file || std::fwrite(body.data(), 1, body.size(), file) != body.size() || std::fclose(file) != 0) {
            std::fprintf(stderr, "drag-out bench: cannot write %s\n", copy.c_str());
            ::kill(server.pid, SIGTERM);
            ::waitpid(server.pid, nullptr, 0);
            return 1;
        }
    }
    body = {};

    int status = 0;
    try {
        kivo::test::VirtualDisplay display("1000x600x24");
        // Before the platform context is made: the desktop's services take the display from it.
        ::setenv("DISPLAY", display.name().c_str(), 1);
        // Plain http reaches 127.0.0.1 only in the development channel.
        kivo::platform::Platform::current().bundle = std::make_shared<kivo::platform::BundleInfo>(
            boost::json::object{{"BundleIdentifier", "app.kivo.bench"}, {"KivoDistributionChannel", "development"}});
        fs::create_directories(home / "fat");
        // Room for the file and the reserve of a file system of this size.
        kivo::test::FuseFat fat(home / "fat", std::uint64_t{256} << 20);
        Desk here{display, kivo::test::X11Host(display.name()), home / "Dropped", copy, fat.folder()};
        fs::create_directories(here.folder);
        here.host.map({.width = 400, .height = 400});
        desk = &here;
        kivo_native_boot([](const char*) {});
        status = kivo::bench::runBenchmarks(argc, argv, printGoals);
        if (status == 0 && !goalMet) status = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "drag-out bench: %s\n", error.what());
        status = 1;
    }
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(stdout);
    // The library's threads are still running: leave without static destructors racing them.
    std::_Exit(status);
}
