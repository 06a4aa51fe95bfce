// Moving a 256 MiB staged file out of the inbox, driven exactly as a host drives the library
// (kivo_native_request and its reply callback): read through capture.file, 1 MiB per request,
// beside the system's base64 command; sent with capture.upload to a loopback server that
// discards it, beside the curl command; and the memory the upload adds. Prints the figures
// beside their goals.

#include "Lib/Kivo3NativeInbox.h"
#include "Lib/KivoSharedDefaults.h"
#include "TauriNativeBridge/DesktopPlatform.h"
#include "kivo_native.h"
#include "platform/core/Platform.h"
#include "platform/core/Uuid.h"
#include "platform/files/Bundle.h"

#include "bench/BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace inbox = kivo::lib::Kivo3NativeInbox;
using Clock = std::chrono::steady_clock;

// 256 MiB is 268,435,456 bytes; every throughput figure divides this by one iteration's seconds,
// so each iteration must move the whole file.
constexpr std::size_t kFileBytes = std::size_t(256) << 20;
// Each capture.file request asks for this many bytes from its offset; if every reply carries a
// full chunk, reading the file takes 256 requests.
constexpr std::size_t kChunk = 1 << 20;
// Compared with capture.upload's best divided by curl's best; a ratio of 0.9 or more prints "met".
constexpr double kUploadRatioGoal = 0.9;                  // of curl's throughput, at least
// 16 MiB in bytes, compared with the VmHWM minus VmRSS taken around one upload.
constexpr double kUploadMemoryGoal = 16.0 * (1 << 20);    // bytes above idle, at most

// Set by stage() before any benchmark runs; the base64 and curl commands read the file at this
// path.
fs::path stagedPath;
// The id of the envelope stage() wrote; every capture.file and capture.upload request names it,
// with index 0 for its only file.
std::string deliveryId;
// Built in main from the forked server's port; curl and capture.upload both PUT to it.
std::string uploadUrl;

// Best throughput of each (bytes per second), and the upload's peak memory above idle.
struct Figures {
    // Bytes per second, each the best iteration; 0 means not measured, and printGoals then leaves
    // out that row.
    double base64Command = 0, captureFile = 0, curlCommand = 0, captureUpload = 0;
    // In bytes; the -1 start stays when either reading of the process status fails, and printGoals
    // then skips the memory row.
    double idleRss = 0, uploadPeakAboveIdle = -1;
} figures;

// --- the loopback server, in a child process -------------------------------------------------

bool readHeaders(int fd, std::string& head) {
    char buffer[4096];
    // Reads until the blank line that ends the headers; the last recv may also pull in the start
    // of the body, which the caller counts.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero or negative means the peer closed or recv failed; the caller then closes the
        // connection without an answer.
        if (got <= 0) return false;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Takes PUTs one connection at a time and drops their bodies.
[[noreturn]] void serve(int listener) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        // A failed accept is retried rather than ending the child.
        if (fd < 0) continue;
        std::string head;
        if (readHeaders(fd, head)) {
            // end is the offset just past the blank line; only the header part is lowercased for
            // the searches.
            std::size_t end = head.find("\r\n\r\n") + 4;
            std::string lower = head.substr(0, end);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            long long length = 0;
            // 17 is the length of "\r\ncontent-length:"; atoll skips the space after the colon,
            // and a request without this header keeps length 0 and drains no body.
            if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = std::atoll(lower.c_str() + at + 17);
            // A client that sent this header may hold its body back until the interim answer
            // arrives, which would add that wait to the measured time.
            if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)!::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
            }
            // Body bytes already read with the headers are subtracted: for Content-Length 1000
            // with 200 bytes past end, 800 remain to drain.
            long long left = length - static_cast<long long>(head.size() - end);
            while (left > 0) {
                ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                // A closed or failed connection ends the drain early; the 201 is still attempted.
                if (got <= 0) break;
                left -= got;
            }
            // Sent only after the body is drained, so the client's upload ends once the server has
            // taken every byte; Connection: close matches the one-request-per-connection loop.
            static const char kCreated[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::send(fd, kCreated, sizeof kCreated - 1, MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

// --- the host's side -------------------------------------------------------------------------

// What the callback keeps of the last final message: only what the loop needs.
struct Reply {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    bool ok = false;
    bool eof = false;
    std::size_t bytes = 0;  // decoded length of "base64"
    std::string error;
} reply;

// Called by the library with each message of a request; only a result or an error ends the
// request, and anything else returns without touching reply.
void onMessage(const char* text) {
    std::string_view message(text);
    bool result = message.find("\"event\":\"result\"") != std::string_view::npos;
    bool final = result || message.find("\"event\":\"error\"") != std::string_view::npos;
    if (!final) return;
    std::lock_guard lock(reply.mutex);
    reply.ok = result;
    // Reset on every final message so that an error, or a result without "base64", never carries
    // the previous reply's length or eof.
    reply.bytes = 0;
    reply.eof = false;
    // Capped at 300 characters for the benchmark's error text.
    if (!result) reply.error = std::string(message.substr(0, 300));
    // Base64 text holds no quote, so its end is the next one.
    if (auto at = message.find("\"base64\":\""); at != std::string_view::npos) {
        // 10 is the length of "\"base64\":\"", so at points at the first base64 character.
        at += 10;
        std::size_t end = message.find('"', at);
        std::size_t length = end - at;
        // Each trailing '=' stands for one missing byte, and base64 has at most two.
        std::size_t padding = length >= 2 ? (message[end - 1] == '=') + (message[end - 2] == '=') : 0;
        // For a 1 MiB chunk the text is 1,398,104 characters ending in "==": 1,398,104 / 4 * 3 =
        // 1,048,578, minus 2 gives 1,048,576.
        reply.bytes = length / 4 * 3 - padding;
        // Searched from the end of the base64 text onward, which skips the long payload.
        reply.eof = message.find("\"eof\":true", end) != std::string_view::npos;
    }
    // Set under the mutex, so the waiting call() cannot miss it between checking the flag and
    // sleeping.
    reply.done = true;
    reply.arrived.notify_one();
}

// Sends one request and waits for its final message.
bool call(const std::string& request) {
    {
        // Cleared before the request so the previous request's final message cannot end this wait;
        // the lock is released before calling the library, so a callback on any thread can take
        // it.
        std::lock_guard lock(reply.mutex);
        reply.done = false;
    }
    kivo_native_request(request.c_str(), &onMessage);
    std::unique_lock lock(reply.mutex);
    // The predicate covers a notify that came before the wait began, and spurious wakeups.
    reply.arrived.wait(lock, [] { return reply.done; });
    return reply.ok;
}

// Runs `once` per iteration, each moving the whole file; keeps the best throughput.
template <class F>
void measure(benchmark::State& state, double& figure, F once) {
    for (auto _ : state) {
        auto start = Clock::now();
        // A failed iteration has already called SkipWithError; returning also skips
        // SetBytesProcessed.
        if (!once()) return;
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Keeps the best iteration: 268,435,456 bytes in 0.5 s is 536,870,912 bytes per second,
        // printed as 537 MB/s.
        figure = std::max(figure, kFileBytes / seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_Base64Command(benchmark::State& state) {
    measure(state, figures.base64Command, [&] {
        // A negative result means the command failed; the time is taken by measure, not from this
        // result.
        if (kivo::bench::runCommand({"base64", stagedPath.string()}) < 0) {
            state.SkipWithError("the base64 command failed");
            return false;
        }
        return true;
    });
}

void BM_CaptureFile(benchmark::State& state) {
    // Counts across all iterations, so every request id (f1, f2, ...) is distinct.
    int serial = 0;
    measure(state, figures.captureFile, [&] {
        std::size_t total = 0;
        // The offset advances by a full chunk whatever the reply carried; the total check below
        // catches a reply that returned less.
        for (std::size_t offset = 0;; offset += kChunk) {
            std::string request = "{\"id\":\"f" + std::to_string(++serial) + "\",\"method\":\"capture.file\",\"args\":{\"deliveryId\":\"" +
                                  deliveryId + "\",\"index\":0,\"offset\":" + std::to_string(offset) + "}}";
            if (!call(request)) {
                state.SkipWithError(("capture.file failed: " + reply.error).c_str());
                return false;
            }
            total += reply.bytes;
            // The loop ends only when a reply marks eof; there is no cap on the number of
            // requests.
            if (reply.eof) break;
        }
        if (total != kFileBytes) {
            state.SkipWithError(("capture.file read " + std::to_string(total) + " bytes").c_str());
            return false;
        }
        return true;
    });
}

void BM_CurlCommand(benchmark::State& state) {
    measure(state, figures.curlCommand, [&] {
        // -T sends the file as a PUT to uploadUrl, which serve drains and answers with 201.
        if (kivo::bench::runCommand({"curl", "-sS", "-T", stagedPath.string(), uploadUrl}) < 0) {
            state.SkipWithError("the curl command failed");
            return false;
        }
        return true;
    });
}

void BM_CaptureUpload(benchmark::State& state) {
    int serial = 0;
    // One request per upload; call() returns only when the library sends the upload's result or
    // error.
    auto upload = [&] {
        std::string request = "{\"id\":\"u" + std::to_string(++serial) +
                              "\",\"method\":\"capture.upload\",\"args\":{\"deliveryId\":\"" + deliveryId +
                              "\",\"index\":0,\"uploadUrl\":\"" + uploadUrl + "\",\"contentType\":\"application/octet-stream\"}}";
        if (!call(request)) {
            state.SkipWithError(("capture.upload failed: " + reply.error).c_str());
            return false;
        }
        return true;
    };
    // The peak of one upload, from the resident size just before it.
    figures.idleRss = kivo::bench::statusBytes("VmRSS:");
    // Writing 5 to clear_refs makes Linux reset the peak resident size (VmHWM) to the current one,
    // so the VmHWM read after the upload is this upload's peak alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    // This first upload only measures memory; the five timed uploads follow in measure.
    if (!upload()) return;
    double peak = kivo::bench::statusBytes("VmHWM:");
    // Idle 40 MiB and a peak of 52 MiB give 12 MiB, under the 16 MiB goal.
    if (figures.idleRss > 0 && peak > 0) figures.uploadPeakAboveIdle = peak - figures.idleRss;
    measure(state, figures.captureUpload, upload);
}

// Iterations(5) makes each figure a best of five; real time is needed because the work runs in
// child processes and the library's threads, not in this thread's CPU time.
BENCHMARK(BM_Base64Command)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CaptureFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CaptureUpload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void printGoals() {
    // Decimal megabytes: bytes per second divided by 10^6.
    auto mbs = [](double bytesPerSecond) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.0f MB/s", bytesPerSecond / 1e6);
        return std::string(buffer);
    };
    std::printf("\n%-46s %12s   %-16s\n", "capture transfer goals (256 MiB, best of 5)", "measured", "goal");
    // Each row prints only when its figures were measured, so a skipped benchmark leaves its row
    // out.
    if (figures.base64Command > 0) std::printf("%-46s %12s\n", "base64 command to /dev/null", mbs(figures.base64Command).c_str());
    if (figures.captureFile > 0 && figures.base64Command > 0) {
        // capture.file must at least match base64: 600 MB/s against 500 MB/s is 1.20, met.
        double ratio = figures.captureFile / figures.base64Command;
        std::printf("%-46s %12s   %-16s %s (%.2f x base64)\n", "capture.file, 1 MiB per request", mbs(figures.captureFile).c_str(),
                    ">= base64's", ratio >= 1 ? "met" : "MISSED", ratio);
    }
    if (figures.curlCommand > 0) std::printf("%-46s %12s\n", "curl -T to the loopback server", mbs(figures.curlCommand).c_str());
    if (figures.captureUpload > 0 && figures.curlCommand > 0) {
        double ratio = figures.captureUpload / figures.curlCommand;
        std::printf("%-46s %12s   %-16s %s (%.2f x curl)\n", "capture.upload to the loopback server",
                    mbs(figures.captureUpload).c_str(), ">= 0.9 x curl's", ratio >= kUploadRatioGoal ? "met" : "MISSED", ratio);
    }
    if (figures.uploadPeakAboveIdle >= 0) {
        // Memory is shown in MiB (divided by 2^20), while throughput above is in decimal MB.
        std::printf("%-46s %9.1f MiB   %-16s %s (idle %.1f MiB)\n", "capture.upload peak memory above idle",
                    figures.uploadPeakAboveIdle / (1 << 20), "<= 16 MiB", figures.uploadPeakAboveIdle <= kUploadMemoryGoal ? "met" : "MISSED",
                    figures.idleRss / (1 << 20));
    }
}

// One envelope of one staged file of random bytes, written by the store itself.
bool stage() {
    // The file goes into the store's shared captures folder; without that folder nothing can be
    // staged.
    auto folder = kivo::lib::KivoSharedDefaults::sharedCapturesDirectory();
    if (!folder) return false;
    // The uuid prefix makes the stored name unique, while the capture's title stays random.bin.
    std::string name = kivo::platform::newUuidString() + "-random.bin";
    stagedPath = *folder / name;
    std::ofstream out(stagedPath, std::ios::binary);
    std::vector<char> chunk(kChunk);
    for (std::size_t written = 0; written < kFileBytes; written += kChunk) {
        // getrandom may return fewer bytes than asked, so each chunk is filled in a loop; a failed
        // call returns -1 and is retried.
        for (std::size_t got = 0; got < kChunk;) {
            ssize_t n = ::getrandom(chunk.data() + got, kChunk - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(kChunk));
    }
    out.close();
    // Checked after close, so a failed write or flush anywhere in the file fails staging.
    if (!out) return false;

    kivo::lib::Kivo3PendingKivo capture;
    capture.entityType = "file";
    capture.title = "random.bin";
    capture.createdAt = 1700000000;
    capture.files = {{name, "random.bin", "application/octet-stream"}};
    kivo::lib::NativeInboxEnvelope envelope;
    envelope.id = kivo::platform::newUuidString();
    envelope.capture = capture;
    // Written through the inbox itself, so the library finds the file as it would a real delivery;
    // the envelope's id becomes deliveryId.
    inbox::write(envelope);
    deliveryId = envelope.id;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed first: everything after reaches the platform through Platform::current().
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    // serve runs in a forked child; its port builds the upload URL.
    auto server = kivo::bench::forkLoopbackServer(serve);
    uploadUrl = "http://127.0.0.1:" + std::to_string(server.port) + "/upload";

    auto home = kivo::bench::privateHome("kivo-capture-bench");
    // Plain http reaches 127.0.0.1 only in the development channel.
    kivo::platform::Platform::current().bundle =
        std::make_shared<kivo::platform::BundleInfo>(boost::json::object{{"KivoDistributionChannel", "development"}});

    int status = 0;
    if (!stage()) {
        std::fprintf(stderr, "cannot stage the file under %s\n", home.c_str());
        status = 1;
    } else {
        // runBenchmarks is given printGoals for the table; its result is the exit status.
        status = kivo::bench::runBenchmarks(argc, argv, printGoals);
    }
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    // The error_code form keeps a failed removal from throwing on the way out.
    std::error_code ignored;
    fs::remove_all(home, ignored);
    // std::_Exit does not flush stdio buffers, so the table is flushed here first.
    std::fflush(stdout);
    // The library's threads are still running: leave without static destructors.
    std::_Exit(status);
}
