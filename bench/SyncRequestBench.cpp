// 20,000 runs of the sync intent in the host's process, each a main-actor task of its own as the
// session bus hands them over, under a limit of 1,024 descriptors, with a host that answers the
// sync requests its queue events name through apple.completeSync. Two ways of arriving: all at
// once (the host answers every id it is told), and one after another while the host keeps as
// many waiting as may wait (it answers one only when the event shows them all: every event then
// lists the most ids it can). Counts the bytes of every host event, and checks that other methods
// still answer afterwards. Prints the figures beside their goals.

#include "Lib/KivoSharedDefaults.h"
#include "Lib/NativeFailure.h"
#include "TauriNativeBridge/DesktopPlatform.h"
#include "TauriNativeBridge/NativeCapture.h"
#include "TauriNativeBridge/SyncAppleQueueIntent.h"
#include "kivo_native.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/files/Bundle.h"

#include "bench/BenchSupport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unordered_set>

namespace {

namespace fs = std::filesystem;
using kivo::bridge::NativeCapture;
using kivo::platform::MainActor;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 20'000;
constexpr double kEventBytesGoal = 100e6;  // host events of all the runs, at most
constexpr rlim_t kDescriptors = 1024;

enum class Host { answersEveryId, keepsThemFull };

// Main actor only, but for the counters read once a scenario has ended.
struct Scenario {
    Host host = Host::answersEveryId;
    std::unordered_set<std::string> answered;
    std::uint64_t eventBytes = 0, events = 0, queueEvents = 0, largestEvent = 0;
    int answerSerial = 0;
} scenario;

struct Outcomes {
    std::mutex mutex;
    std::condition_variable changed;
    int filed = 0, refused = 0, other = 0;
    std::string firstOther;
    int total() const { return filed + refused + other; }
} outcomes;

struct Figures {
    const char* name = "";
    double seconds = 0;
    std::uint64_t eventBytes = 0, events = 0, queueEvents = 0, largestEvent = 0;
    int filed = 0, refused = 0, other = 0;
    std::string firstOther;
};
std::vector<Figures> figures;
bool othersAnswered = false;
std::string othersTrouble;

void ignoreReply(const char*) {}

void answer(const std::string& id) {
    if (!scenario.answered.insert(id).second) return;
    std::string request = R"({"id":"c)" + std::to_string(++scenario.answerSerial) +
                          R"(","method":"apple.completeSync","args":{"requestId":")" + id + R"(","count":1}})";
    kivo_native_request(request.c_str(), &ignoreReply);
}

// The host's event callback: counts, and answers as the scenario's host does.
void onHostEvent(const char* text) {
    std::size_t length = std::strlen(text);
    scenario.eventBytes += length;
    ++scenario.events;
    scenario.largestEvent = std::max<std::uint64_t>(scenario.largestEvent, length);
    if (std::string_view(text).find(R"("event":"queue")") == std::string_view::npos) return;
    ++scenario.queueEvents;
    auto ids = boost::json::parse(text).at("value").at("syncIds").as_array();
    if (scenario.host == Host::keepsThemFull) {
        if (ids.size() < NativeCapture::syncLimit) return;
        for (auto& id : ids)
            if (!scenario.answered.count(std::string(id.as_string()))) return answer(std::string(id.as_string()));
        return;
    }
    for (auto& id : ids) answer(std::string(id.as_string()));
}

void onMain(std::function<void()> work) {
    std::promise<void> done;
    MainActor::post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void startRun() {
    MainActor::post([] {
        boost::asio::co_spawn(MainActor::executor(), kivo::bridge::SyncAppleQueueIntent{}.perform(),
                              [](std::exception_ptr error, kivo::platform::intents::IntentResult) {
                                  std::lock_guard lock(outcomes.mutex);
                                  if (!error) {
                                      ++outcomes.filed;
                                  } else {
                                      std::string message = "unknown";
                                      try {
                                          std::rethrow_exception(error);
                                      } catch (const std::exception& failure) {
                                          message = failure.what();
                                      } catch (...) {
                                      }
                                      if (message.find("Too many sync requests") != std::string::npos) {
                                          ++outcomes.refused;
                                      } else {
                                          if (!outcomes.other++) outcomes.firstOther = message;
                                      }
                                  }
                                  outcomes.changed.notify_all();
                              });
    });
}

void waitForAll() {
    std::unique_lock lock(outcomes.mutex);
    outcomes.changed.wait(lock, [] { return outcomes.total() >= kRuns; });
}

Figures run(const char* name, Host host) {
    onMain([host] {
        scenario = Scenario{};
        scenario.host = host;
    });
    {
        std::lock_guard lock(outcomes.mutex);
        outcomes.filed = outcomes.refused = outcomes.other = 0;
        outcomes.firstOther.clear();
    }
    auto start = Clock::now();
    if (host == Host::answersEveryId) {
        for (int i = 0; i < kRuns; ++i) startRun();
    } else {
        for (int i = 0; i < kRuns; ++i) {
            startRun();
            // The run's task, the intent's hop and the request's registration.
            for (int round = 0; round < 3; ++round) onMain([] {});
        }
        // The host answers what is left.
        onMain([] {
            scenario.host = Host::answersEveryId;
            NativeCapture::shared().queueWake();
        });
    }
    waitForAll();
    Figures result;
    result.name = name;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    onMain([&] {
        result.eventBytes = scenario.eventBytes;
        result.events = scenario.events;
        result.queueEvents = scenario.queueEvents;
        result.largestEvent = scenario.largestEvent;
    });
    std::lock_guard lock(outcomes.mutex);
    result.filed = outcomes.filed;
    result.refused = outcomes.refused;
    result.other = outcomes.other;
    result.firstOther = outcomes.firstOther;
    return result;
}

void BM_SyncRunsAllAtOnce(benchmark::State& state) {
    for (auto _ : state) figures.push_back(run("all at once, every id answered", Host::answersEveryId));
}
void BM_SyncRunsOneAfterAnother(benchmark::State& state) {
    for (auto _ : state) figures.push_back(run("one after another, the host keeps 64 waiting", Host::keepsThemFull));
}

BENCHMARK(BM_SyncRunsAllAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SyncRunsOneAfterAnother)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Replies of the methods asked after the runs.
struct Reply {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    std::string text;
} reply;

void keepReply(const char* text) {
    std::lock_guard lock(reply.mutex);
    reply.text = text;
    reply.done = true;
    reply.arrived.notify_one();
}

std::string call(const std::string& request) {
    {
        std::lock_guard lock(reply.mutex);
        reply.done = false;
    }
    kivo_native_request(request.c_str(), &keepReply);
    std::unique_lock lock(reply.mutex);
    reply.arrived.wait(lock, [] { return reply.done; });
    return reply.text;
}

void askOthers() {
    auto pending = call(R"({"id":"p","method":"capture.pending","args":{"userId":"bench-user"}})");
    auto capabilities = call(R"({"id":"a","method":"apple.capabilities"})");
    othersAnswered = pending.find(R"("event":"result","value":[])") != std::string::npos &&
                     capabilities.find(R"("event":"result")") != std::string::npos;
    if (!othersAnswered) othersTrouble = pending.substr(0, 200) + " / " + capabilities.substr(0, 200);
}

void printGoals() {
    askOthers();
    std::printf("\n%-48s %14s   %-12s\n", "sync goals (20,000 runs, 1,024 descriptors)", "measured", "goal");
    for (auto& f : figures) {
        std::printf("%s: %.2f s; %d filed, %d refused at once; %llu events (%llu queue), largest %llu bytes\n", f.name,
                    f.seconds, f.filed, f.refused, static_cast<unsigned long long>(f.events),
                    static_cast<unsigned long long>(f.queueEvents), static_cast<unsigned long long>(f.largestEvent));
        std::printf("  %-46s %11.2f MB   %-12s %s\n", "host events in all", f.eventBytes / 1e6, "<= 100 MB",
                    f.eventBytes <= kEventBytesGoal ? "met" : "MISSED");
        std::printf("  %-46s %14d   %-12s %s%s%s\n", "runs failed otherwise", f.other, "0", f.other == 0 ? "met" : "MISSED",
                    f.other ? ": " : "", f.firstOther.c_str());
    }
    std::printf("%-48s %14s   %-12s %s%s\n", "capture.pending, apple.capabilities afterwards",
                othersAnswered ? "answered" : "failed", "answer", othersAnswered ? "met" : "MISSED: ",
                othersTrouble.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    // A desktop session's usual soft limit, set before the library opens anything.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = std::min(limit.rlim_max, kDescriptors);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    auto home = kivo::bench::privateHome("kivo-sync-bench");
    // No session bus: the runs come straight to the main actor, as the bus thread hands them over.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    kivo::platform::Platform::current().bundle = std::make_shared<kivo::platform::BundleInfo>(
        boost::json::object{{"KivoAppGroupIdentifier", "group.app.kivo.bench"}});

    kivo_native_boot(&onHostEvent);
    call(R"({"id":"i","method":"capture.identity","args":{"userId":"bench-user"}})");
    int status = kivo::bench::runBenchmarks(argc, argv, printGoals);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(stdout);
    // The library's threads are still running: leave without static destructors.
    std::_Exit(status);
}
