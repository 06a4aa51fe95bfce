// apple.delete of an identifier that no file of the calendar store holds, beside ten valid item
// files of almost 16 MiB each, driven as a host drives the library: the time of one call, its
// peak memory, and how long a cheap request sent meanwhile waits. Then the same delete in a
// collection of 150,000 small events, every file of which is read for its UID lines. Then the
// delete of an event in a store of 1,000, beside a file whose UID line gives the event's UID
// after 512 KiB of parameters (libical takes 30 s over such a line), against the same delete
// without that file. Then the delete of an event beside one 16 MiB file that names it without
// holding it: of lines of 100 parameters each, of a meeting's attendee lines, and of the most
// parameters the store's bounds let in, against the same delete beside a plain 16 MiB file.
// Prints the figures beside their goals.

#include "TauriNativeBridge/DesktopPlatform.h"
#include "kivo_native.h"
#include "platform/calendar/Calendar.h"

#include "bench/BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <vector>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10;
constexpr double kSecondsGoal = 2.0;
constexpr double kMemoryGoal = 40.0 * (1 << 20);
constexpr double kWaitGoal = 0.1;
constexpr int kManyEvents = 150'000;
constexpr double kManySecondsGoal = 4.0;
constexpr int kCalendarEvents = 1'000;
constexpr double kHostileRatioGoal = 2.0;
constexpr double kBesideRatioGoal = 2.0;
constexpr double kHeaviestToAttendeesGoal = 2.0;

struct Figures {
    double seconds = 0, peak = -1, wait = -1;
    double manySeconds = 0, manyPeak = -1;
    double withHostile = -1, withoutHostile = -1;
    double besidePlain = -1, besideParameters = -1, besideHeaviest = -1, besideAttendees = -1;
} figures;

// A valid event whose description, folded, fills the file to just under the store's limit.
std::string largeEvent(const std::string& uid) {
    std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                       "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nDESCRIPTION:";
    const std::string tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    std::string text = head;
    const std::size_t room = kivo::platform::calendar::kMaxItemBytes - 4096;
    while (text.size() < room) text += std::string(72, 'x') + "\r\n ";
    return text + "x" + tail;
}

std::atomic<bool> deleted{false}, answered{false};

// The longest a cheap request waits for its answer while an apple.delete reads the store.
void BM_CheapRequestBesideDelete(benchmark::State& state) {
    int serial = 0;
    for (auto _ : state) {
        deleted = answered = false;
        std::string id = std::to_string(++serial);
        kivo_native_request((R"({"id":"busy)" + id +
                             R"(","method":"apple.delete","args":{"destination":"apple-calendar","externalId":"absent"}})")
                                .c_str(),
                            [](const char*) { deleted = true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto start = Clock::now();
        kivo_native_request((R"({"id":"cheap)" + id + R"(","method":"login.status"})").c_str(),
                            [](const char*) { answered = true; });
        while (!answered) std::this_thread::sleep_for(std::chrono::microseconds(200));
        figures.wait = std::max(figures.wait, std::chrono::duration<double>(Clock::now() - start).count());
        if (deleted) {
            figures.wait = -1;
            state.SkipWithError("the delete ended before the cheap request was sent");
            break;
        }
        while (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Deletes an item no calendar holds, once per iteration, keeping the slowest time and the largest
// growth of memory above what the process held before.
void deleteAbsent(benchmark::State& state, const char* prefix, double& peak, double& slowest) {
    int serial = 0;
    for (auto _ : state) {
        std::string request = R"({"id":")" + std::string(prefix) + std::to_string(++serial) +
                              R"(","method":"apple.delete","args":{"destination":"apple-calendar","externalId":"absent"}})";
        double idle = kivo::bench::statusBytes("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        auto start = Clock::now();
        auto reply = kivo::bench::requestAndWait(request);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (reply.find("The Apple item no longer exists") == std::string::npos) {
            state.SkipWithError(("apple.delete: " + reply.substr(0, 300)).c_str());
            break;
        }
        peak = std::max(peak, kivo::bench::statusBytes("VmHWM:") - idle);
        slowest = std::max(slowest, seconds);
    }
}

void BM_DeleteAbsentBesideLargeFiles(benchmark::State& state) {
    deleteAbsent(state, "d", figures.peak, figures.seconds);
}

// A collection as a sync program leaves one: one small event per file, named otherwise than by
// its UID. The trial's held 150,000 in 597 MB; these are smaller, for the disk's sake.
void writeManyEvents(const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < kManyEvents; ++i) {
        const std::string n = std::to_string(i);
        std::ofstream(folder / ("item-" + n + ".ics"), std::ios::binary)
            << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:event-" << n
            << "@example.org\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nSUMMARY:Meeting " << n
            << "\r\nDESCRIPTION:Agenda: the figures of the quarter\\, the plans for the next and what the team n\r\n"
               " eeds to get there. Bring the notes of the last meeting.\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    }
}

void BM_DeleteAbsentInAManyEventCollection(benchmark::State& state) {
    const auto folder = kivo::platform::calendar::defaultStoreRoot() / "many";
    writeManyEvents(folder);
    deleteAbsent(state, "m", figures.manyPeak, figures.manySeconds);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

std::string smallEvent(const std::string& uid) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// Each iteration deletes the event twice, written again before each: beside the hostile file in
// a calendar listed first, and without it. The event lies in the last calendar, named otherwise
// than by its UID, so that the lookup reads the whole store. The large files of the other
// benchmarks are set aside.
void BM_DeleteBesideAHostileParameterFile(benchmark::State& state) {
    const auto root = kivo::platform::calendar::defaultStoreRoot();
    fs::rename(root / "calendar", root / ".calendar-aside");
    fs::create_directories(root / "a-shared");
    fs::create_directories(root / "work");
    fs::create_directories(root / "z-mine");
    for (int i = 0; i < kCalendarEvents; ++i)
        std::ofstream(root / "work" / ("item-" + std::to_string(i) + ".ics"), std::ios::binary)
            << smallEvent("event-" + std::to_string(i) + "@example.org");
    std::string hostile = smallEvent("target");
    std::string parameters;
    while (parameters.size() < (512u << 10)) parameters += ";A=q";
    hostile.replace(hostile.find("UID:"), 4, "UID" + parameters + ":");
    std::vector<double> with, without;
    int serial = 0;
    for (auto _ : state) {
        for (bool beside : {true, false}) {
            if (beside)
                std::ofstream(root / "a-shared" / "hostile.ics", std::ios::binary) << hostile;
            else
                fs::remove(root / "a-shared" / "hostile.ics");
            std::ofstream(root / "z-mine" / "exported.ics", std::ios::binary) << smallEvent("target");
            const std::string request = R"({"id":"h)" + std::to_string(++serial) +
                                        R"(","method":"apple.delete","args":{"destination":"apple-calendar","externalId":"target"}})";
            auto start = Clock::now();
            auto reply = kivo::bench::requestAndWait(request);
            (beside ? with : without).push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (reply.find("\"error\"") != std::string::npos || fs::exists(root / "z-mine" / "exported.ics")) {
                state.SkipWithError(("apple.delete: " + reply.substr(0, 300)).c_str());
                break;
            }
        }
    }
    figures.withHostile = median(with);
    figures.withoutHostile = median(without);
    std::error_code ignored;
    fs::remove_all(root / "a-shared", ignored);
    fs::remove_all(root / "work", ignored);
    fs::remove_all(root / "z-mine", ignored);
    fs::rename(root / ".calendar-aside", root / "calendar");
}

// A file of just under 16 MiB that names "target" without holding it (a journal entry of that
// UID beside an event of another), its event filled with `line` over and over, or with one folded
// description. The file parses: each lookup parses it again.
std::string namingFile(const std::string& line) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VJOURNAL\r\nUID:target\r\n"
                       "DTSTAMP:20250101T000000Z\r\nEND:VJOURNAL\r\nBEGIN:VEVENT\r\nUID:other\r\n"
                       "DTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\n";
    const std::string tail = "END:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::size_t room = kivo::platform::calendar::kMaxItemBytes - 4096 - tail.size();
    if (line.empty()) {
        text += "DESCRIPTION:";
        while (text.size() + 75 < room) text += std::string(72, 'x') + "\r\n ";
        text += "x\r\n";
    }
    while (!line.empty() && text.size() + line.size() < room) text += line;
    return text + tail;
}

// A line of `count` short parameters, its value filling it to `bytes` when that is longer.
std::string parameterLine(std::size_t count, std::size_t bytes = 0) {
    std::string line = "X-P";
    for (std::size_t i = 0; i < count; ++i) line += ";A=q";
    line += ":v";
    if (line.size() + 2 < bytes) line.append(bytes - 2 - line.size(), 'v');
    return line + "\r\n";
}

// Each iteration deletes the event, written again before each, beside each file in turn in a
// calendar listed first; the median of each. The event lies in the last calendar, named otherwise
// than by its UID, so that the lookup reads the file beside it. The large files of the other
// benchmarks are set aside.
void BM_DeleteBesideA16MiBFileThatNamesIt(benchmark::State& state) {
    const auto root = kivo::platform::calendar::defaultStoreRoot();
    fs::rename(root / "calendar", root / ".calendar-aside");
    fs::create_directories(root / "a-shared");
    fs::create_directories(root / "z-mine");
    struct Beside {
        std::string text;
        std::vector<double> seconds;
        double& figure;
    };
    // The most parameters the store reads in a file: 16 short ones in a line of 128 bytes, as many
    // as its size allows. And the lines that cost the library most of any honest file's: a meeting's
    // attendees, as a large organisation's server lists them.
    constexpr std::size_t kHeaviest = 16;
    Beside files[] = {
        {namingFile(""), {}, figures.besidePlain},
        {namingFile(parameterLine(100)), {}, figures.besideParameters},
        {namingFile(parameterLine(kHeaviest, kHeaviest * kivo::platform::calendar::kBytesPerParameter)), {},
         figures.besideHeaviest},
        {namingFile("ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=Participant"
                    " 1;X-NUM-GUESTS=0:mailto:participant1@example.org\r\n"),
         {},
         figures.besideAttendees},
    };
    int serial = 0;
    for (auto _ : state) {
        for (auto& beside : files) {
            std::ofstream(root / "a-shared" / "beside.ics", std::ios::binary) << beside.text;
            std::ofstream(root / "z-mine" / "exported.ics", std::ios::binary) << smallEvent("target");
            const std::string request = R"({"id":"b)" + std::to_string(++serial) +
                                        R"(","method":"apple.delete","args":{"destination":"apple-calendar","externalId":"target"}})";
            auto start = Clock::now();
            auto reply = kivo::bench::requestAndWait(request);
            beside.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (reply.find("\"error\"") != std::string::npos || fs::exists(root / "z-mine" / "exported.ics")) {
                state.SkipWithError(("apple.delete: " + reply.substr(0, 300)).c_str());
                break;
            }
        }
    }
    for (auto& beside : files) beside.figure = median(beside.seconds);
    std::error_code ignored;
    fs::remove_all(root / "a-shared", ignored);
    fs::remove_all(root / "z-mine", ignored);
    fs::rename(root / ".calendar-aside", root / "calendar");
}

BENCHMARK(BM_DeleteAbsentBesideLargeFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CheapRequestBesideDelete)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DeleteAbsentInAManyEventCollection)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DeleteBesideAHostileParameterFile)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_DeleteBesideA16MiBFileThatNamesIt)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void printGoals() {
    auto mib = [](double bytes) { return bytes / (1 << 20); };
    if (figures.besidePlain > 0) {
        std::printf("\n%-56s %12s   %-12s\n", "apple.delete beside a 16 MiB file naming it (median of 5)", "measured", "goal");
        std::printf("%-56s %9.1f ms\n", "beside a plain file", figures.besidePlain * 1e3);
        const double ratio = figures.besideParameters / figures.besidePlain;
        std::printf("%-56s %9.1f ms   %.2fx of plain, <= 2x %s\n", "beside lines of 100 parameters", figures.besideParameters * 1e3,
                    ratio, ratio <= kBesideRatioGoal ? "met" : "MISSED");
        std::printf("%-56s %9.1f ms   %.2fx of plain\n", "beside a meeting's attendees", figures.besideAttendees * 1e3,
                    figures.besideAttendees / figures.besidePlain);
        const double heaviest = figures.besideHeaviest / figures.besideAttendees;
        std::printf("%-56s %9.1f ms   %.2fx of the attendees', <= 2x %s\n", "beside the most parameters the bounds let in",
                    figures.besideHeaviest * 1e3, heaviest, heaviest <= kHeaviestToAttendeesGoal ? "met" : "MISSED");
    }
    if (figures.withHostile >= 0 && figures.withoutHostile > 0) {
        const double ratio = figures.withHostile / figures.withoutHostile;
        std::printf("\n%-56s %12s   %-12s\n", "apple.delete beside 1,000 events (median of 15)", "measured", "goal");
        std::printf("%-56s %9.1f ms\n", "time of one call", figures.withoutHostile * 1e3);
        std::printf("%-56s %9.1f ms\n", "beside a file of 512 KiB of parameters naming it", figures.withHostile * 1e3);
        std::printf("%-56s %10.2fx   %-12s %s\n", "the one to the other", ratio, "<= 2x",
                    ratio <= kHostileRatioGoal ? "met" : "MISSED");
    }
    if (figures.manyPeak >= 0) {
        std::printf("\n%-56s %12s   %-12s\n", "apple.delete, absent id, 150,000 events (worst of 2)", "measured", "goal");
        std::printf("%-56s %9.2f s   %-12s %s\n", "time of one call", figures.manySeconds, "<= 4 s",
                    figures.manySeconds <= kManySecondsGoal ? "met" : "MISSED");
        std::printf("%-56s %8.1f MiB   %-12s %s\n", "peak memory above idle", mib(figures.manyPeak), "<= 40 MiB",
                    figures.manyPeak <= kMemoryGoal ? "met" : "MISSED");
    }
    if (figures.peak < 0) return;
    std::printf("\n%-56s %12s   %-12s\n", "apple.delete, absent id, ten 16 MiB files (worst of 3)", "measured", "goal");
    std::printf("%-56s %9.2f s   %-12s %s\n", "time of one call", figures.seconds, "<= 2 s",
                figures.seconds <= kSecondsGoal ? "met" : "MISSED");
    std::printf("%-56s %8.1f MiB   %-12s %s\n", "peak memory above idle", mib(figures.peak), "<= 40 MiB",
                figures.peak <= kMemoryGoal ? "met" : "MISSED");
    if (figures.wait < 0)
        std::printf("%-56s %11s   %-12s %s\n", "a cheap request's wait meanwhile", "none", "<= 100 ms", "MISSED");
    else
        std::printf("%-56s %8.1f ms   %-12s %s\n", "a cheap request's wait meanwhile", figures.wait * 1e3, "<= 100 ms",
                    figures.wait <= kWaitGoal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    kivo::platform::Platform::install(kivo::bridge::makeDesktopPlatform);
    auto home = kivo::bench::privateHome("kivo-calendar-bench");
    kivo::bench::requestAndWait(R"({"id":"c","method":"apple.capabilities"})");
    auto folder = kivo::platform::calendar::defaultStoreRoot() / "calendar";
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(folder / ("large-" + std::to_string(i) + ".ics"), std::ios::binary)
            << largeEvent("large-" + std::to_string(i));
    int status = kivo::bench::runBenchmarks(argc, argv, [] {});
    printGoals();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return status;
}
