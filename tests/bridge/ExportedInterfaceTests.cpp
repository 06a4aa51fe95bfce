// The built library as a host sees it: its exported symbols, and kivo-host driving it.

#include "kivo_native.h"
#include "platform/notifications/NotificationStore.h"
#include "tests/support/NotifyDaemon.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RefusedThreads.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <cstddef>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo {
namespace {

const std::string kBin = std::string(KIVO_BINARY_DIR) + "/bin";
const std::string kLibrary = kBin + "/libKivoNativeBridge.so.1";

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

TEST(ExportedInterface, OnlyTheCFunctionsLeaveTheLibrary) {
    // Defined dynamic symbols other than the sanitizer runtime's interceptors.
    std::istringstream lines(run("nm -D --defined-only '" + kLibrary + "'"));
    std::set<std::string> exported;
    for (std::string address, type, name; lines >> address >> type >> name;)
        if (!name.starts_with("__asan") && !name.starts_with("__ubsan") && !name.starts_with("__sanitizer") &&
            !name.starts_with("__lsan"))
            exported.insert(name);
    // Each function under the version node of ABI 1, which is listed itself.
    EXPECT_EQ(exported, (std::set<std::string>{"KIVO_NATIVE_1", "kivo_native_abi_version@@KIVO_NATIVE_1",
                                               "kivo_native_boot@@KIVO_NATIVE_1", "kivo_native_cancel@@KIVO_NATIVE_1",
                                               "kivo_native_request@@KIVO_NATIVE_1",
                                               "kivo_native_take_review_launch@@KIVO_NATIVE_1"}));

    void* handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto version = reinterpret_cast<int32_t (*)()>(::dlsym(handle, "kivo_native_abi_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 1);
    EXPECT_EQ(::dlsym(handle, "_ZN4kivo6bridge10NativeHost6sharedEv"), nullptr);
}

TEST(ExportedInterface, KivoHostPrintsEveryMessageAndExitsWhenAllHaveEnded) {
    test::TemporaryHome home;
    auto script = home.root() / "session.jsonl";
    std::ofstream(script) << R"({"id":"1","method":"login.status"})" "\n"
                          << R"({"id":"2","method":"no.such"})" "\n"
                          << "not json\n"
                          << R"({"id":"3","method":"clipboard.read"})" "\n"
                          << R"({"cancel":"3"})" "\n";
    std::istringstream output(run("'" + kBin + "/kivo-host' --script '" + script.string() + "'"));
    std::map<std::string, boost::json::object> finals;
    for (std::string line; std::getline(output, line);) {
        auto message = boost::json::parse(line).as_object();
        finals[std::string(message.at("id").as_string())] = message;
    }
    ASSERT_EQ(finals.size(), 3u);
    EXPECT_EQ(finals["1"].at("value"), (boost::json::object{{"enabled", false}, {"requiresApproval", false}}));
    EXPECT_EQ(finals["2"].at("value"), test::errorValue("unsupported", "Unsupported native operation."));
    // Cancelled right behind its request: it ends cancelled unless it had already finished.
    EXPECT_TRUE(finals["3"].at("value") == test::errorValue("cancelled", "Operation cancelled.") ||
                finals["3"].at("event") == "result");
}

// The host's side of the channel in a child process: the final values by id, and the host events.
struct ChildHost {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::map<std::string, boost::json::value> finals;
    static inline std::vector<std::string> events;
    static void reply(const char* text) {
        auto message = boost::json::parse(text).as_object();
        std::lock_guard lock(mutex);
        finals[std::string(message.at("id").as_string())] = message.at("value");
        changed.notify_all();
    }
    static void event(const char* text) {
        std::lock_guard lock(mutex);
        events.emplace_back(text);
    }
    // Sends the request and waits for its final value (null after 10 s without one).
    static boost::json::value call(decltype(&kivo_native_request) request, const std::string& id, const char* method,
                                   const char* args = "{}") {
        request(("{\"id\":\"" + id + "\",\"method\":\"" + method + "\",\"args\":" + args + "}").c_str(),
                &ChildHost::reply);
        std::unique_lock lock(mutex);
        changed.wait_for(lock, test::patience, [&] { return finals.count(id) > 0; });
        return finals.count(id) ? finals[id] : boost::json::value();
    }
};

// The five functions of a copy of the library loaded afresh in this process (a child's); all null
// when it did not load.
struct LoadedLibrary {
    decltype(&kivo_native_request) request = nullptr;
    decltype(&kivo_native_cancel) cancel = nullptr;
    decltype(&kivo_native_boot) boot = nullptr;
    decltype(&kivo_native_take_review_launch) take = nullptr;
    decltype(&kivo_native_abi_version) version = nullptr;

    LoadedLibrary() {
        void* handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        request = reinterpret_cast<decltype(request)>(::dlsym(handle, "kivo_native_request"));
        cancel = reinterpret_cast<decltype(cancel)>(::dlsym(handle, "kivo_native_cancel"));
        boot = reinterpret_cast<decltype(boot)>(::dlsym(handle, "kivo_native_boot"));
        take = reinterpret_cast<decltype(take)>(::dlsym(handle, "kivo_native_take_review_launch"));
        version = reinterpret_cast<decltype(version)>(::dlsym(handle, "kivo_native_abi_version"));
    }
    explicit operator bool() const { return request && cancel && boot && take && version; }
};

// What is left on `fd` up to its end; closes it.
std::string readToEnd(int fd) {
    std::string text;
    char bytes[4096];
    for (ssize_t n; (n = ::read(fd, bytes, sizeof bytes)) > 0;) text.append(bytes, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// A library fresh in its process hears the user's click on what an earlier process showed from its
// first call on, whichever function that is, before the host boots it: the click sends no event
// and is kept for takeOpen.
TEST(ExportedInterface, AClickBeforeBootIsHeardFromTheFirstCallAndKeptForTakeOpen) {
    test::TemporaryHome home;
    test::PrivateSessionBus bus;
    test::NotifyDaemon daemon(bus, home.root() / "notify.log");
    ASSERT_TRUE(daemon.running());
    auto info = home.root() / "Info.json";
    std::ofstream(info) << R"({"BundleIdentifier":"app.kivo.clicks"})";
    test::ScopedVariable bundle("KIVO_BUNDLE_INFO", info.string());

    sd_bus* connection = nullptr;
    ASSERT_GE(sd_bus_open_user(&connection), 0);
    sd_id128_t busId;
    ASSERT_GE(sd_bus_get_bus_id(connection, &busId), 0);
    sd_bus_flush_close_unref(connection);
    char busText[SD_ID128_STRING_MAX];
    const auto server = platform::notifications::serverKey(sd_id128_to_string(busId, busText), daemon.uniqueName());
    const auto store = home.root() / ".local/share/app.kivo.clicks/Notifications.sqlite";

    const char* const firstCalls[] = {"kivo_native_request", "kivo_native_abi_version",
                                      "kivo_native_take_review_launch"};
    for (std::string first : firstCalls) {
        SCOPED_TRACE(first);
        // What an earlier process of the application stored when the service showed its reminder as 1.
        platform::notifications::NotificationStore(store).putShown("kivo.desktop.inbox.reminder.0", 1, server);

        // 1: the click was never heard; 2: it reached the host as an event.
        auto codes = test::inProcesses(1, [&](int) {
            void* handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) return 3;
            auto request = reinterpret_cast<decltype(&kivo_native_request)>(::dlsym(handle, "kivo_native_request"));
            auto boot = reinterpret_cast<decltype(&kivo_native_boot)>(::dlsym(handle, "kivo_native_boot"));
            auto version = reinterpret_cast<decltype(&kivo_native_abi_version)>(::dlsym(handle, "kivo_native_abi_version"));
            auto take = reinterpret_cast<decltype(&kivo_native_take_review_launch)>(
                ::dlsym(handle, "kivo_native_take_review_launch"));
            if (!request || !boot || !version || !take) return 3;
            if (first == "kivo_native_request" && !ChildHost::call(request, "first", "login.status").is_object()) return 3;
            if (first == "kivo_native_abi_version" && version() != 1) return 3;
            if (first == "kivo_native_take_review_launch" && take() != 0) return 3;
            // The user clicks while the host makes no further call: nothing else starts the library.
            for (int i = 0; i < 100; ++i) {
                daemon.emit("ActionInvoked", "us", 1, "default", 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            int asked = 0;
            bool opened = test::waitUntil(
                [&] {
                    return ChildHost::call(request, "open." + std::to_string(asked++), "notifications.takeOpen") == true;
                },
                test::patience, std::chrono::milliseconds(10));
            boot(&ChildHost::event);
            ChildHost::call(request, "after", "login.status");
            std::lock_guard lock(ChildHost::mutex);
            for (auto& text : ChildHost::events)
                if (text.find("\"inbox\"") != std::string::npos) return 2;
            return opened ? 0 : 1;
        });
        EXPECT_EQ(codes, std::vector<int>{0});
    }
}

// A host that loaded the library by a relative path and then changed folder still runs the
// library's own programs, never those of the folder it is in now: here a look-alike of the build's
// layout whose model check refuses every model.
TEST(ExportedInterface, ARelativeLoadPathHoldsAfterTheHostChangesFolder) {
    namespace fs = std::filesystem;
    test::TemporaryHome home;
    const auto elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere / "bin" / "KivoNativeBridge");
    std::ofstream(elsewhere / "bin" / "libKivoNativeBridge.so.1") << "";
    const auto impostor = elsewhere / "bin" / "KivoNativeBridge" / "kivo-speech-model-check";
    std::ofstream(impostor) << "#!/bin/sh\nprintf S0\nexit 1\n";
    fs::permissions(impostor, fs::perms::owner_all);

    // 0: the model proven by the library's own check; 1: another answer; 3: no library.
    auto codes = test::inProcesses(1, [&](int) {
        if (::chdir(KIVO_BINARY_DIR) != 0) return 3;
        void* handle = ::dlopen("bin/libKivoNativeBridge.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle || ::chdir(elsewhere.c_str()) != 0) return 3;
        auto request = reinterpret_cast<decltype(&kivo_native_request)>(::dlsym(handle, "kivo_native_request"));
        if (!request) return 3;
        request(R"({"id":"status","method":"speech.status","args":{"lang":"en-US"}})", &ChildHost::reply);
        std::unique_lock lock(ChildHost::mutex);
        ChildHost::changed.wait_for(lock, std::chrono::seconds(90), [] { return ChildHost::finals.count("status") > 0; });
        auto* status = ChildHost::finals["status"].if_object();
        return status && status->at("state") == "available" ? 0 : 1;
    });
    EXPECT_EQ(codes, std::vector<int>{0});
}

// What a forked child of a host that uses the library hears: kept without allocating, since the
// child has only the forking thread.
struct ForkedChild {
    static inline char heard[16384];
    static inline std::size_t used = 0;
    static void reply(const char* text) {
        std::size_t n = std::strlen(text);
        if (used + n + 1 > sizeof heard) return;
        std::memcpy(heard + used, text, n);
        used += n;
        heard[used++] = '\n';
    }
};

// A host that forks and lets the child call: the library's threads stay in the host, so each
// request of the child is answered at once, inside the call, with the error that says why; the
// host itself is served on.
TEST(ExportedInterface, ARequestFromAForkedChildIsAnsweredAtOnceWithTheError) {
    test::TemporaryHome home;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    auto codes = test::inProcesses(1, [&](int) {
        ::close(ends[0]);
        LoadedLibrary library;
        if (!library) return 3;
        auto [request, cancel, boot, take, version] = library;
        if (!ChildHost::call(request, "before", "login.status").is_object()) return 1;
        pid_t child = ::fork();
        if (child < 0) return 3;
        if (child == 0) {
            for (int i = 0; i < 10; ++i) {
                char text[64];
                std::snprintf(text, sizeof text, R"({"id":"f%d","method":"login.status"})", i);
                request(text, &ForkedChild::reply);
            }
            // Dropped as anywhere: not a request.
            request("[]", &ForkedChild::reply);
            cancel("f0");
            const char* other = version() == 1 && take() == 0 ? "" : "version or take\n";
            ssize_t written = ::write(ends[1], ForkedChild::heard, ForkedChild::used);
            written += ::write(ends[1], other, std::strlen(other));
            ::_exit(written >= 0 ? 0 : 1);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 2;
        return ChildHost::call(request, "after", "login.status").is_object() ? 0 : 1;
    });
    ::close(ends[1]);
    EXPECT_EQ(codes, std::vector<int>{0});
    std::string heard = readToEnd(ends[0]);
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += R"({"id":"f)" + std::to_string(i) +
                    R"(","event":"error","value":{"code":"forked_process","message":"The native library cannot be used in a process forked from the one that started it."}})"
                    "\n";
    EXPECT_EQ(heard, expected);
}

// A host whose threads cannot start: before its first call, each request is answered at once
// with the error; once the library's main thread runs, each request that needs another thread is
// answered with it, and the host is served on. Never an abort.
TEST(ExportedInterface, AHostThatCannotMakeThreadsIsAnsweredWithTheError) {
    test::TemporaryHome home;
    const auto refused = boost::json::parse(
        R"({"code":"native_error","message":"The native library could not start a thread: Operation not permitted"})");
    auto codes = test::inProcesses(2, [&](int which) {
        LoadedLibrary library;
        if (!library) return 3;
        auto [request, cancel, boot, take, version] = library;
        if (which == 0) {
            if (!test::refuseClone3()) return 3;
            if (version() != 1 || take() != 0) return 4;
            boot(&ChildHost::event);
            cancel("none");
            for (int i = 0; i < 3; ++i) {
                auto id = "first." + std::to_string(i);
                request(("{\"id\":\"" + id + "\",\"method\":\"login.status\"}").c_str(), &ChildHost::reply);
                // Answered inside the call.
                std::lock_guard lock(ChildHost::mutex);
                if (ChildHost::finals[id] != refused) return 5;
            }
            return 0;
        }
        if (!ChildHost::call(request, "before", "login.status").is_object()) return 1;
        if (!test::refuseClone3()) return 3;
        // Work on threads the library has not made yet: the pool's first work, the store's
        // sequence, a clipboard read's own thread.
        if (ChildHost::call(request, "status", "speech.status", R"({"lang":"en-US"})") != refused) return 6;
        if (ChildHost::call(request, "apple", "apple.capabilities") != refused) return 7;
        if (ChildHost::call(request, "clipboard", "clipboard.read") != refused) return 8;
        return ChildHost::call(request, "after", "login.status").is_object() ? 0 : 9;
    });
    EXPECT_EQ(codes, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace kivo
