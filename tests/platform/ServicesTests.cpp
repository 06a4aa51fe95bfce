#include "platform/clipboard/Pasteboard.h"
#include "platform/core/MainActor.h"
#include "platform/core/Url.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/dbus/Services.h"
#include "platform/dbus/SessionBus.h"
#include "platform/intents/CaptureBounds.h"
#include "tests/support/Eventually.h"
#include "tests/support/PipelinedCalls.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace kivo::platform {
namespace {

using test::onMain;
using test::PrivateSessionBus;
using Representations = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs a program as a child process, as another program of the session would call us.
Outcome run(std::vector<std::string> argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Outcome outcome;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) outcome.output.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// busctl's call: three string arrays, each given as its length and then its elements.
Outcome callSelection(const std::string& destination, const std::vector<std::string>& texts,
                      const std::vector<std::string>& urls, const std::vector<std::string>& paths) {
    std::vector<std::string> argv{"busctl", "--user", "--timeout=120", "call", destination,
                                  "/app/kivo/Services", "app.kivo.Services", "KivoSelection", "asasas"};
    for (auto* list : {&texts, &urls, &paths}) {
        argv.push_back(std::to_string(list->size()));
        argv.insert(argv.end(), list->begin(), list->end());
    }
    return run(argv);
}

struct BusReply {
    std::string error;  // the D-Bus error's name; empty on success
    std::string message;
};

// A selection sent on a connection of its own, for what a command line cannot carry.
BusReply sendSelection(const std::string& destination, const std::vector<std::string>& texts,
                       const std::vector<std::string>& urls = {}, const std::vector<std::string>& paths = {}) {
    test::PipelinedCalls calls;
    if (!calls.connection()) return {"no bus", {}};
    auto sent = calls.send(calls.selection(destination, texts, urls, paths));
    if (!calls.waitFor(sent)) return {"no answer", {}};
    return {calls.answer(sent).error, calls.answer(sent).text};
}

class RecordingProvider : public ServicesProvider {
public:
    Awaitable<void> kivoSelection(const Pasteboard& pasteboard, const std::optional<std::string>& userData,
                                  std::string* error) override {
        onMainActor = MainActor::isOnMain();
        sawUserData = userData.has_value();
        ++calls;
        seen.clear();
        for (auto& item : pasteboard.items()) {
            EXPECT_EQ(item.representations.size(), 1u);
            seen.insert(seen.end(), item.representations.begin(), item.representations.end());
        }
        if (failure && error) *error = *failure;
        co_return;
    }

    std::optional<std::string> failure;
    Representations seen;
    int calls = 0;
    bool onMainActor = false;
    bool sawUserData = false;
};

class ServicesOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        services = makeDbusServices();
        onMain([&] {
            services->setServicesProvider(&provider);
            services->updateDynamicServices();
        });
        auto name = services->busName();
        ASSERT_TRUE(name) << "no session bus: run the suite under dbus-run-session";
        busName = *name;
    }
    void TearDown() override { services.reset(); }

    RecordingProvider provider;
    std::shared_ptr<Services> services;
    std::string busName;
};

TEST_F(ServicesOnBus, ProviderSeesTheSelectionInOrderWithItsTypes) {
    auto outcome = callSelection(busName, {"first text", "zweiter Text ü"}, {"https://example.com/a?b=c"},
                                 {"/tmp/a folder/ü%.txt", "/x"});
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(provider.onMainActor);
    EXPECT_FALSE(provider.sawUserData);
    EXPECT_EQ(provider.seen, (Representations{{"public.utf8-plain-text", "first text"},
                                              {"public.utf8-plain-text", "zweiter Text ü"},
                                              {"public.url", "https://example.com/a?b=c"},
                                              {"public.file-url", "file:///tmp/a%20folder/%C3%BC%25.txt"},
                                              {"public.file-url", "file:///x"}}));
    // The file URL reads back as the same path through the one URL parser.
    auto url = Url::parse(provider.seen[3].second);
    ASSERT_TRUE(url);
    EXPECT_EQ(percentDecoded(url->path()), "/tmp/a folder/ü%.txt");
}

TEST_F(ServicesOnBus, FailuresComeBackAsErrors) {
    struct Case {
        const char* what;
        std::optional<std::string> providerFailure;
        std::vector<std::string> paths;
        const char* errorName;
        const char* message;
        int providerCalls;
    };
    const Case cases[] = {
        {"provider failure", "There was nothing to kivo in that selection.", {}, "app.kivo.Services.Error.Failed",
         "There was nothing to kivo in that selection.", 1},
        {"relative path", std::nullopt, {"/fine", "relative/file.txt"}, "org.freedesktop.DBus.Error.InvalidArgs",
         "relative/file.txt", 0},
        {"empty path", std::nullopt, {""}, "org.freedesktop.DBus.Error.InvalidArgs", "is not absolute", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider.calls = 0;
        provider.failure = c.providerFailure;
        auto outcome = callSelection(busName, {"text"}, {}, c.paths);
        EXPECT_NE(outcome.status, 0);
        EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
        EXPECT_EQ(provider.calls, c.providerCalls);

        // The error's name, which busctl does not print (dbus-send cannot send an empty text).
        if (!c.paths.empty() && c.paths.back().empty()) continue;
        std::vector<std::string> argv{"dbus-send",  "--session", "--print-reply", "--dest=" + busName,
                                      "/app/kivo/Services", "app.kivo.Services.KivoSelection", "array:string:text",
                                      "array:string:x"};
        argv.push_back(c.paths.empty() ? "array:string:/p" : "array:string:" + c.paths.back());
        auto sent = run(argv);
        EXPECT_NE(sent.output.find(c.errorName), std::string::npos) << sent.output;
    }
}

TEST_F(ServicesOnBus, ASelectionPastItsBoundsIsRefusedBeforeTheProviderSeesIt) {
    struct Case {
        const char* what;
        std::vector<std::string> texts, urls, paths;
        const char* refusal;  // a part of the message; none: accepted
    };
    const std::string half(services_bus::maxCallBytes / 2, 'x');
    // As many as a capture gathers at every other way in.
    const auto most = intents::maxCaptureItems;
    ASSERT_EQ(most, 100'000u);
    const Case cases[] = {
        {"a large folder's files", {}, {}, std::vector<std::string>(1'200, "/p"), nullptr},
        {"as many items as a selection holds", std::vector<std::string>(most - 2, "t"), {"u"}, {"/p"}, nullptr},
        {"one item more", std::vector<std::string>(most - 1, "t"), {"u"}, {"/p"},
         "at most 100,000 texts, URLs and paths"},
        {"texts, URLs and paths of the largest message", {half}, {half.substr(1)}, {"/"}, nullptr},
        {"one byte more", {half}, {half}, {"/"}, "at most 34,603,008 bytes together"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider.calls = 0;
        auto reply = sendSelection(busName, c.texts, c.urls, c.paths);
        if (!c.refusal) {
            EXPECT_EQ(reply.error, "") << reply.message;
            EXPECT_EQ(provider.calls, 1);
            continue;
        }
        EXPECT_EQ(reply.error, "org.freedesktop.DBus.Error.LimitsExceeded");
        EXPECT_NE(reply.message.find(c.refusal), std::string::npos) << reply.message;
        EXPECT_EQ(provider.calls, 0);
    }
}

// A provider whose selections wait until the test lets them go.
class HeldProvider : public ServicesProvider {
public:
    Awaitable<void> kivoSelection(const Pasteboard&, const std::optional<std::string>&, std::string*) override {
        auto gate = OneShot<void>::make();
        gates.push_back(gate);
        ++held;
        co_await gate->wait();
    }
    // Waits until `count` selections are held; their number then.
    int waitHeld(int count) const {
        test::waitUntil([&] { return held >= count; });
        return held;
    }
    void releaseAll() {
        onMain([this] {
            for (auto& gate : gates) gate->resume();
            gates.clear();
        });
    }
    // The main actor's.
    std::vector<std::shared_ptr<OneShot<void>>> gates;
    std::atomic<int> held{0};
};

TEST_F(ServicesOnBus, SelectionsPastThoseServedWaitTheirTurnWithinTheirBounds) {
    HeldProvider holding;
    onMain([&] { services->setServicesProvider(&holding); });
    const std::string large(services_bus::maxCallBytes - 1, 'x');
    const char* limits = "org.freedesktop.DBus.Error.LimitsExceeded";
    // Two of the largest selections fill the bytes that calls served may carry together: a third
    // waits for its turn, and a fourth finds the bytes of the calls waiting full too.
    test::PipelinedCalls calls;
    for (int i = 0; i < 4; ++i) calls.send(calls.selection(busName, {large}));
    ASSERT_TRUE(calls.waitFor(3));
    EXPECT_EQ(calls.answer(3).error, limits);
    EXPECT_EQ(calls.answer(3).text, services_bus::busy);
    ASSERT_EQ(holding.waitHeld(2), 2);
    EXPECT_FALSE(calls.answer(2).arrived);
    holding.releaseAll();
    ASSERT_EQ(holding.waitHeld(3), 3);
    holding.releaseAll();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(calls.waitFor(i));
        EXPECT_EQ(calls.answer(i).error, "") << calls.answer(i).text;
    }

    // The count: small selections up to the bound are served, the rest wait (an intents call sent
    // after them is answered once they have all arrived) and are served as the first are answered.
    holding.held = 0;
    test::PipelinedCalls small;
    const int served = int(services_bus::maxSelectionsInFlight);
    for (int i = 0; i < served + 3; ++i) small.send(small.selection(busName, {"t"}));
    auto after = small.send(small.intentsCall(busName, "Intents", {}));
    ASSERT_TRUE(small.waitFor(after));
    ASSERT_EQ(holding.waitHeld(served), served);
    EXPECT_EQ(holding.held, served);
    holding.releaseAll();
    ASSERT_EQ(holding.waitHeld(served + 3), served + 3);
    holding.releaseAll();
    for (int i = 0; i < served + 3; ++i) {
        ASSERT_TRUE(small.waitFor(std::size_t(i)));
        EXPECT_EQ(small.answer(std::size_t(i)).error, "") << small.answer(std::size_t(i)).text;
    }
    onMain([&] { services->setServicesProvider(&provider); });
    EXPECT_EQ(sendSelection(busName, {"t"}).error, "");
}

// A waiting selection holds its message: its texts and, for each string, its length, NUL and
// padding. Past what the waiting calls may hold together it is refused as busy, though its texts
// alone would fit.
TEST_F(ServicesOnBus, AWaitingSelectionCountsTheFramingOfEachOfItsStrings) {
    HeldProvider holding;
    onMain([&] { services->setServicesProvider(&holding); });
    const std::size_t most = services_bus::maxCallBytes;
    ASSERT_EQ(services_bus::maxBytesWaiting, 2 * most);
    const char* limits = "org.freedesktop.DBus.Error.LimitsExceeded";
    test::PipelinedCalls calls;
    const int served = int(services_bus::maxSelectionsInFlight);
    for (int i = 0; i < served; ++i) calls.send(calls.selection(busName, {"t"}));
    ASSERT_EQ(holding.waitHeld(served), served);
    // The first to wait holds its text and 8 bytes: room is left for `most` - 7.
    auto first = calls.send(calls.selection(busName, {std::string(most - 1, 'x')}));
    // 100,000 strings whose texts take 34,600,000 bytes, and with their framing 35,400,000.
    auto framed = calls.send(calls.selection(busName, std::vector<std::string>(100'000, std::string(346, 'x'))));
    // Its text and its 8 bytes fill the room to the byte.
    auto filling = calls.send(calls.selection(busName, {std::string(most - 15, 'x')}));
    // An empty string holds 8 bytes too.
    auto empty = calls.send(calls.selection(busName, {""}));
    // Answered once all of them have arrived.
    auto after = calls.send(calls.intentsCall(busName, "Intents", {}));
    ASSERT_TRUE(calls.waitFor(after));
    for (auto refused : {framed, empty}) {
        ASSERT_TRUE(calls.answer(refused).arrived) << refused;
        EXPECT_EQ(calls.answer(refused).error, limits);
        EXPECT_EQ(calls.answer(refused).text, services_bus::busy);
    }
    EXPECT_FALSE(calls.answer(first).arrived);
    EXPECT_FALSE(calls.answer(filling).arrived);

    // Both are served once those before them are answered.
    holding.releaseAll();
    ASSERT_EQ(holding.waitHeld(served + 2), served + 2);
    holding.releaseAll();
    for (auto call : {first, filling}) {
        ASSERT_TRUE(calls.waitFor(call));
        EXPECT_EQ(calls.answer(call).error, "") << calls.answer(call).text;
    }
}

TEST_F(ServicesOnBus, WithoutAProviderTheCallFails) {
    onMain([&] { services->setServicesProvider(nullptr); });
    auto outcome = callSelection(busName, {"text"}, {}, {});
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.output.find("The Services entry is not available."), std::string::npos) << outcome.output;
}

TEST(ServicesOnPrivateBus, PublishesOnceAndNeverTakesTheNameFromItsOwner) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    RecordingProvider provider;
    auto first = makeDbusServices();
    onMain([&] {
        first->updateDynamicServices();
        first->updateDynamicServices();
    });
    ASSERT_TRUE(first->busName());
    auto firstName = *first->busName();
    auto owner = [] {
        return run({"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "GetNameOwner", "s", "app.kivo.Services"})
            .output;
    };
    EXPECT_EQ(owner(), "s \"" + firstName + "\"\n");

    // A second instance waits in line; it takes the name only once the first is gone.
    auto second = makeDbusServices();
    onMain([&] { second->updateDynamicServices(); });
    ASSERT_TRUE(second->busName());
    auto secondName = *second->busName();
    EXPECT_NE(secondName, firstName);
    EXPECT_EQ(owner(), "s \"" + firstName + "\"\n");
    first.reset();
    std::string now;
    test::waitUntil([&] { return (now = owner()) == "s \"" + secondName + "\"\n"; }, test::patience,
                    std::chrono::milliseconds(20));
    EXPECT_EQ(now, "s \"" + secondName + "\"\n");

    // The one publication serves calls, once each.
    onMain([&] { second->setServicesProvider(&provider); });
    ASSERT_EQ(run({"busctl", "--user", "call", "app.kivo.Services", "/app/kivo/Services", "app.kivo.Services",
                   "KivoSelection", "asasas", "1", "t", "0", "0"})
                  .status,
              0);
    EXPECT_EQ(provider.calls, 1);
    second.reset();
}

// Another program of the session that takes the name and keeps it until it is stopped.
class NameSquatter {
public:
    NameSquatter() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl("/usr/bin/python3", "python3", "-c",
                    "import dbus, time\n"
                    "bus = dbus.SessionBus()\n"
                    "bus.request_name('app.kivo.Services')\n"
                    "print('ready', flush=True)\n"
                    "time.sleep(3600)\n",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Its line may come in more than one piece.
        std::string line;
        char c;
        while (line.size() < 16 && !line.ends_with('\n') && ::read(out[0], &c, 1) == 1) line += c;
        ready_ = line == "ready\n";
        ::close(out[0]);
    }
    ~NameSquatter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The warnings a publication writes.
struct Warnings {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    ServicesWarning sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
            changed.notify_all();
        };
    }
    std::vector<std::string> waitForOne() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, test::patience, [this] { return !lines.empty(); });
        return lines;
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(ServicesOnPrivateBus, QueuedBehindAnotherProgramItWarnsNamingThatProcess) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    {
        NameSquatter squatter;
        ASSERT_TRUE(squatter.ready()) << "python3 with dbus could not take the name";
        Warnings warnings;
        auto services = makeDbusServices(warnings.sink());
        onMain([&] { services->updateDynamicServices(); });
        auto lines = warnings.waitForOne();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("app.kivo.Services"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("process " + std::to_string(squatter.pid()) + " (python3"), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("receives every intent"), std::string::npos) << lines[0];
    }

    // The bus lets the name go once it has seen both connections close, which a loaded machine may
    // take a while to get to.
    ASSERT_TRUE(test::waitUntil([&] { return !bus.hasOwner(services_bus::name); }));

    // First in line, it owns the name and has nothing to say.
    Warnings warnings;
    auto services = makeDbusServices(warnings.sink());
    onMain([&] { services->updateDynamicServices(); });
    ASSERT_TRUE(services->busName());
    // A call it answers comes after the answer about the name.
    auto answered = run({"busctl", "--user", "call", *services->busName(), "/app/kivo/Intents", "app.kivo.Intents",
                         "Intents"});
    EXPECT_NE(answered.output.find("not available"), std::string::npos) << answered.output;
    EXPECT_TRUE(warnings.now().empty());
}

// A kilobyte count of /proc/<pid>/status, such as "VmHWM" (the peak of the resident memory).
std::size_t statusKilobytes(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
    return 0;
}

TEST(ServicesOnPrivateBus, AFloodOfEmptyStringsIsCountedAsItIsReadAndCostsNoMoreThanItsMessage) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    test::TemporaryHome home;
    // The host in a process of its own, whose memory the test reads; under AddressSanitizer
    // without its quarantine, which would keep every freed message.
    std::vector<std::string> argv{KIVO_STAND_IN_INTENTS_HOST, (home.root() / "host").string()};
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) environment.emplace_back(*e);
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0");
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : environment) env.push_back(e.data());
    args.push_back(nullptr);
    env.push_back(nullptr);
    pid_t host = -1;
    ASSERT_EQ(::posix_spawn(&host, args[0], nullptr, nullptr, args.data(), env.data()), 0);
    ASSERT_TRUE(test::waitUntil([&] { return bus.hasOwner(services_bus::name); }, test::patience,
                                std::chrono::milliseconds(10)));

    // 3 × 1,000,000 empty strings, 30 times as many as a selection holds: 24 MB of message, a
    // string's length, NUL and padding each.
    const std::size_t flood = 1'000'000;
    std::vector<const char*> empty(flood, "");
    empty.push_back(nullptr);
    test::PipelinedCalls calls;
    auto send = [&](const char* signature) {
        sd_bus_message* message = nullptr;
        sd_bus_message_new_method_call(calls.connection(), &message, services_bus::name, "/app/kivo/Services",
                                       "app.kivo.Services", "KivoSelection");
        for (std::size_t list = 0; list < std::strlen(signature) / 2; ++list)
            sd_bus_message_append_strv(message, const_cast<char**>(empty.data()));
        auto sent = calls.send(message);
        EXPECT_TRUE(calls.waitFor(sent));
        return calls.answer(sent);
    };
    // What receiving the message costs the host: the same strings with one array more, which the
    // bus library refuses by their signature before anything reads them.
    auto unread = send("asasasas");
    EXPECT_EQ(unread.error, "org.freedesktop.DBus.Error.InvalidArgs") << unread.text;
    auto received = statusKilobytes(host, "VmHWM");

    // Refused at the bound, before the paths, which would be refused as not absolute, are reached.
    auto refused = send("asasas");
    EXPECT_EQ(refused.error, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_EQ(refused.text, "A selection holds at most 100,000 texts, URLs and paths together.");
    // Read no further than the bound: nothing kept of what was read beyond the message itself.
    auto grown = (statusKilobytes(host, "VmHWM") - received) * 1024;
    EXPECT_LT(grown, 16u << 20) << "the host grew by " << grown / (1 << 20) << " MB";
    ::kill(host, SIGTERM);
    int status = 0;
    ::waitpid(host, &status, 0);
}

TEST(ServicesWithoutBus, NothingIsPublishedAndNothingFails) {
    // Forked from the main actor, the child's one thread is the main actor's.
    std::vector<int> codes;
    onMain([&] {
        codes = test::inProcesses(1, [](int) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-bus", 1);
            RecordingProvider provider;
            auto services = makeDbusServices();
            services->setServicesProvider(&provider);
            services->updateDynamicServices();
            services->updateDynamicServices();
            if (services->busName()) return 1;
            // The provider is still served in process.
            if (services->deliver({{{{"public.utf8-plain-text", "t"}}}}) || provider.calls != 1) return 2;
            auto distributed = makeDbusDistributedNotificationCenter();
            distributed->addObserver("KivoNativeInboxChanged", std::nullopt, [](const Notification&) {});
            distributed->post("KivoNativeInboxChanged", "group");
            return 0;
        });
    });
    EXPECT_EQ(codes, std::vector<int>{0});
}

}  // namespace
}  // namespace kivo::platform
