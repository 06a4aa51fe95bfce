// Text generation driven exactly as a host drives the library (kivo_native_request and its reply
// callback): the local engine's own cost around the runtime, with a stand-in runtime that answers
// at once; the system model's streamed reply from a loopback server that sends 2,000 pieces of 4
// bytes as fast as it can, beside the curl command reading the same stream; and a reply of
// 400,000 one-character pieces, whose partial events must cost what its length does, not what
// its number of pieces does. Prints the figures beside their goals.

#include "TauriNativeBridge/DesktopPlatform.h"
#include "kivo_native.h"
#include "platform/core/Platform.h"
#include "platform/files/Bundle.h"
#include "platform/language/Language.h"
#include "platform/language/LiteRtLm.h"
#include "platform/language/OllamaModel.h"
#include "speech/NativeModels.h"

#include "bench/BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace language = kivo::platform::language;
using Clock = std::chrono::steady_clock;

// Matches the 2,000-piece stream that BM_CurlReadsTheStream also reads, since that benchmark and
// the system-model round trip both get `answer`.
constexpr int kPieces = 2000;
// Each piece carries one character, so the long reply's content is exactly this many bytes, which
// is why printGoals divides the partial bytes by it.
constexpr int kLongPieces = 400'000;
constexpr double kLongPartialGoal = kivo::bridge::NativeModels::kPartialBudget;  // partial bytes per byte of the long reply, at most
constexpr double kLocalGoalSeconds = 0.001;  // per round trip beyond the runtime, at most
constexpr double kStreamRatioGoal = 1.5;     // of curl's time, at most

// Filled by the benchmarks and read by printGoals; a zero means that benchmark did not finish a
// run, and printGoals leaves out its row.
struct Figures {
    double localRoundTrip = 0;  // seconds, median
    double curl = 0, systemModel = 0;  // seconds, best
    std::size_t partialBytes = 0, partialEvents = 0;
    double longReply = 0;  // seconds, best
    std::size_t longPartialBytes = 0, longPartialEvents = 0;
} figures;

// Set in main before any benchmark runs; it names the model "bench", so the server answers curl
// with the 2,000-piece stream.
std::string chatBody;
// Taken from the forked server in main; useLanguage and the curl benchmark both build their
// addresses from it.
int serverPort = 0;

// --- the model server ---------------------------------------------------------------------

// The whole answer to a chat request: `pieces` NDJSON lines of `content`, one HTTP chunk each,
// then the last line.
std::string chatAnswer(int pieces, const std::string& content) {
    // Chunked with no Content-Length, so a reader has to decode each chunk's size line before it
    // can see the NDJSON lines.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Frames one line as an HTTP chunk: its length in hex, CRLF, the bytes, CRLF. For example, a
    // 75-byte line gets the size line "4b\r\n".
    auto chunk = [&](const std::string& line) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", line.size());
        out += size;
        out += line;
        out += "\r\n";
    };
    // One chunk per piece, so a client receives `pieces` separate chunks instead of one block.
    for (int i = 0; i < pieces; ++i)
        chunk(R"({"model":"bench","message":{"role":"assistant","content":")" + content + R"("},"done":false})" "\n");
    // The closing line has empty content and "done":true, which marks the end of the reply.
    chunk(R"({"model":"bench","message":{"role":"assistant","content":""},"done":true})" "\n");
    // The zero-size chunk ends the chunked body.
    out += "0\r\n\r\n";
    return out;
}

// Reads one request (headers and a body of Content-Length bytes); false when the peer left.
bool readRequest(int fd, std::string& head, std::string& body) {
    // Bytes read with the headers are kept, because some of the body can arrive in the same read.
    std::string data;
    char buffer[65536];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read of zero or less means the peer closed or the read failed; the caller then closes
        // the connection.
        if (n <= 0) return false;
        data.append(buffer, std::size_t(n));
    }
    head = data.substr(0, end);
    std::size_t length = 0;
    // 16 is the length of "Content-Length: ", and stoul stops at the '\r' that follows the digits.
    // For example, "Content-Length: 87" gives 87. A request without that exact header is treated
    // as having an empty body.
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    body = data.substr(end + 4);
    while (body.size() < length) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        body.append(buffer, std::size_t(n));
    }
    return true;
}

// Loops over partial writes; it stops without reporting anything once a write returns zero or
// less.
void writeAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

// Passed to forkLoopbackServer in main and never returns. Both answers are built once, before the
// accept loop, so the timings cover sending them and not building them.
[[noreturn]] void serve(int listener) {
    const std::string answer = chatAnswer(kPieces, "word");
    // Asked for by the model "long".
    const std::string longAnswer = chatAnswer(kLongPieces, "x");
    const std::string tagsBody =
        R"({"models":[{"name":"bench:latest","model":"bench:latest"},{"name":"long:latest","model":"long:latest"}]})";
    const std::string tags = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(tagsBody.size()) + "\r\n\r\n" + tagsBody;
    for (;;) {
        // A failed accept is retried, not treated as fatal.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head, body;
        // Serves every request that arrives on one connection until the peer leaves, so a
        // kept-alive client reuses the same socket.
        while (readRequest(fd, head, body)) {
            // The model is picked by searching the body. Every request that is not GET /api/tags
            // and does not name "long" gets the 2,000-piece answer, including curl's.
            bool isLong = body.find(R"("model":"long")") != std::string::npos;
            writeAll(fd, head.starts_with("GET /api/tags") ? tags : isLong ? longAnswer : answer);
        }
        ::close(fd);
    }
}

// --- the host's side ----------------------------------------------------------------------

struct Reply {
    // Shared by the library's callback thread and the benchmark thread; every field is read or
    // written under `mutex`.
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    bool ok = false;
    std::string text;  // the final message, when it failed or when asked for
    // Cleared by call before each request, so these counts cover a single reply.
    std::size_t partialBytes = 0, partialEvents = 0;
} reply;

// Partial events add only their size and count, and the text is not kept. A result or an error
// ends the wait, and any other event is ignored.
void onMessage(const char* text) {
    std::string_view message(text);
    if (message.find("\"event\":\"partial\"") != std::string_view::npos) {
        std::lock_guard lock(reply.mutex);
        reply.partialBytes += message.size();
        ++reply.partialEvents;
        return;
    }
    bool result = message.find("\"event\":\"result\"") != std::string_view::npos;
    bool final = result || message.find("\"event\":\"error\"") != std::string_view::npos;
    if (!final) return;
    std::lock_guard lock(reply.mutex);
    reply.ok = result;
    // Only the first 400 characters are kept, which is what statusEngineIs searches and what a
    // failure prints.
    reply.text = std::string(message.substr(0, 400));
    reply.done = true;
    reply.arrived.notify_one();
}

// Numbers the requests so each one carries a distinct id: r1, r2, and so on.
int requests = 0;

// Sends one request and waits for its final message.
bool call(const std::string& method, const std::string& args) {
    {
        // Cleared before sending, so a `done` left over from the previous request cannot end this
        // wait early.
        std::lock_guard lock(reply.mutex);
        reply.done = false;
        reply.partialBytes = reply.partialEvents = 0;
    }
    // `args` is spliced in as it stands, so it must already be valid JSON.
    std::string request = R"({"id":"r)" + std::to_string(++requests) + R"(","method":")" + method + R"(","args":)" + args + "}";
    kivo_native_request(request.c_str(), &onMessage);
    std::unique_lock lock(reply.mutex);
    // Partial events never set `done`, so this wakes only on the result or the error.
    reply.arrived.wait(lock, [] { return reply.done; });
    if (!reply.ok) std::fprintf(stderr, "%s failed: %s\n", method.c_str(), reply.text.c_str());
    return reply.ok;
}

// The platform's language parts: the runtime's stand-in, the loopback server's model when
// `systemModel`, and enough memory.
void useLanguage(bool systemModel, const char* model = "bench") {
    // Each call replaces the platform's whole language part. Without `systemModel` the settings
    // keep their default model, and only the host points at the loopback server.
    language::OllamaSettings settings;
    settings.host = "127.0.0.1:" + std::to_string(serverPort);
    if (systemModel) settings.model = model;
    // The memory callback reports 16 << 30 bytes, which is 16 GiB.
    kivo::platform::Platform::current().language = language::composeLanguageFramework(
        language::makeLiteRtLmRuntime(), language::makeOllamaModel(settings), [] { return std::uint64_t(16) << 30; });
}

// Polls language.status up to 5,000 times with 1 ms between tries, which is about five seconds
// plus the calls themselves. It looks for `engine` in the reply's first 400 characters and gives
// up at once if a call fails.
bool statusEngineIs(const char* engine) {
    for (int i = 0; i < 5000; ++i) {
        if (!call("language.status", "{}")) return false;
        if (reply.text.find(engine) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// --- the benchmarks -----------------------------------------------------------------------

void BM_LocalRoundTrip(benchmark::State& state) {
    useLanguage(false);
    std::vector<double> times;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!call("language.generate", R"({"prompt":"Say hello."})")) {
            state.SkipWithError("language.generate failed");
            return;
        }
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // The upper middle element, so with 200 iterations it is times[100].
    figures.localRoundTrip = times[times.size() / 2];
}

void BM_CurlReadsTheStream(benchmark::State& state) {
    std::string url = "http://127.0.0.1:" + std::to_string(serverPort) + "/api/chat";
    for (auto _ : state) {
        // runCommand returns the elapsed seconds and a negative value on failure. -N turns off
        // curl's output buffering, so it reads the stream as it arrives.
        double seconds = kivo::bench::runCommand({"curl", "-sS", "-N", "-H", "Content-Type: application/json", "--data-binary",
                                     chatBody, url});
        if (seconds < 0) {
            state.SkipWithError("the curl command failed");
            return;
        }
        // Keeps the fastest run, with 0 meaning no run yet.
        figures.curl = figures.curl == 0 ? seconds : std::min(figures.curl, seconds);
    }
}

void BM_SystemModelRoundTrip(benchmark::State& state) {
    useLanguage(true);
    // The generate calls are timed only after status names this engine, so the waiting is not
    // counted.
    if (!statusEngineIs("apple-intelligence")) {
        state.SkipWithError("the system model did not become available");
        return;
    }
    for (auto _ : state) {
        auto start = Clock::now();
        if (!call("language.generate", R"({"prompt":"Say hello."})")) {
            state.SkipWithError("language.generate failed");
            return;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.systemModel = figures.systemModel == 0 ? seconds : std::min(figures.systemModel, seconds);
        // Overwritten on each iteration, so these are the last run's partial counts.
        figures.partialBytes = reply.partialBytes;
        figures.partialEvents = reply.partialEvents;
    }
}

void BM_SystemModelLongReply(benchmark::State& state) {
    // Naming the model "long" makes the server send the 400,000-piece answer.
    useLanguage(true, "long");
    if (!statusEngineIs("apple-intelligence")) {
        state.SkipWithError("the system model did not become available");
        return;
    }
    for (auto _ : state) {
        auto start = Clock::now();
        if (!call("language.generate", R"({"prompt":"Say a lot."})")) {
            state.SkipWithError("language.generate failed");
            return;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.longReply = figures.longReply == 0 ? seconds : std::min(figures.longReply, seconds);
        figures.longPartialBytes = reply.partialBytes;
        figures.longPartialEvents = reply.partialEvents;
    }
}

// Fixed iteration counts. Real time is used because the work happens on the library's threads, not
// on the benchmark thread.
BENCHMARK(BM_LocalRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_CurlReadsTheStream)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SystemModelRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SystemModelLongReply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void printGoals() {
    std::printf("\n%-52s %14s   %-18s %s\n", "figure", "measured", "goal", "");
    if (figures.localRoundTrip > 0) {
        std::printf("%-52s %11.3f ms   %-18s %s\n", "language.generate, local engine (runtime answers at once)",
                    figures.localRoundTrip * 1e3, "< 1 ms", figures.localRoundTrip < kLocalGoalSeconds ? "met" : "MISSED");
    }
    if (figures.curl > 0) std::printf("%-52s %11.3f ms\n", "curl reading the 2,000-piece stream", figures.curl * 1e3);
    if (figures.systemModel > 0 && figures.curl > 0) {
        double ratio = figures.systemModel / figures.curl;
        std::printf("%-52s %11.3f ms   %-18s %s (%.2f x curl)\n", "language.generate, system model, same stream",
                    figures.systemModel * 1e3, "<= 1.5 x curl's", ratio <= kStreamRatioGoal ? "met" : "MISSED", ratio);
        std::printf("%-52s %11zu events, %.1f MB of messages\n", "  partial events", figures.partialEvents,
                    double(figures.partialBytes) / 1e6);
    }
    if (figures.longReply > 0) {
        std::printf("%-52s %11.3f ms\n", "language.generate, 400,000 one-character pieces", figures.longReply * 1e3);
        // Partial message bytes per character of the reply. For example, 6.4 MB of partial
        // messages over 400,000 characters gives 16.
        double perByte = double(figures.longPartialBytes) / kLongPieces;
        std::printf("%-52s %11.1f MB       %-18s %s (%zu events, %.1f bytes per byte of reply)\n",
                    "  partial events", double(figures.longPartialBytes) / 1e6, "<= 16 x the reply",
                    perByte <= kLongPartialGoal ? "met" : "MISSED", figures.longPartialEvents, perByte);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before anything reads Platform::current().
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    // The model server runs in a child process; main kills it and waits for it after the
    // benchmarks.
    auto server = kivo::bench::forkLoopbackServer(serve);
    serverPort = server.port;
    chatBody = R"({"model":"bench","messages":[{"role":"user","content":"Say hello."}],"stream":true})";

    auto home = kivo::bench::privateHome("kivo-language-bench");
    ::setenv(language::kRuntimeLibraryVariable, KIVO_LITERT_STAND_IN, 1);
    // Bundle information the platform reads for this run.
    kivo::platform::Platform::current().bundle = std::make_shared<kivo::platform::BundleInfo>(
        boost::json::object{{"BundleIdentifier", "app.kivo.bench"}, {"KivoDistributionChannel", "development"}});
    // Starts with the local engine so the benchmarks begin from that state.
    useLanguage(false);
    // The stand-in reads its behaviour from the model file: an empty object echoes the prompt.
    auto model = kivo::bridge::NativeModels::gemmaURL();
    // The model's folder may not exist yet under the private home.
    fs::create_directories(model.parent_path());
    std::ofstream(model) << "{}";

    // Runs the registered benchmarks, then printGoals, and its status becomes the exit status.
    int status = kivo::bench::runBenchmarks(argc, argv, printGoals);
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    // Removal errors are ignored, so cleanup cannot change the exit status.
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(stdout);
    // The library's threads are still running: leave without static destructors.
    std::_Exit(status);
}
