// A host in a PID namespace of its own, as a sandbox runs it, with the X server outside: the
// server numbers the host's process otherwise than the host does. Each test runs itself again
// under unshare(1) on a display started outside, and the run inside does the work.

#include "tests/bridge/CaptureFixture.h"
#include "tests/recognition/RecognitionSupport.h"
#include "tests/support/CheckPrograms.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/DragGesture.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ThunarWindow.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/WindowFlood.h"
#include "tests/support/X11Host.h"
#include "tests/support/XdndTarget.h"

#include "platform/calendar/ParseCheck.h"
#include "platform/core/Spawn.h"
#include "platform/desktop/Dragging.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/desktop/Windows.h"
#include "platform/speech/ModelCatalogue.h"
#include "platform/speech/ModelCheck.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using features::NativeDrag;
using test::callAnew;
using test::errorMessage;
using test::onMain;
using test::resultMessage;

constexpr const char* kDisplayVariable = "KIVO_SANDBOXED_HOST_DISPLAY";
constexpr const char* kOutsideVariable = "KIVO_SANDBOXED_HOST_OUTSIDE";
constexpr const char* kPassedVariable = "KIVO_SANDBOXED_HOST_PASSED";
constexpr const char* kSharedVariable = "KIVO_SANDBOXED_HOST_SHARED";

std::string link(const char* path) {
    std::error_code error;
    auto target = fs::read_symlink(path, error);
    return error ? std::string() : target.string();
}

// Runs `arguments` with `environment` to its end; its wait status, none when it did not start.
std::optional<int> run(std::vector<std::string> arguments, std::vector<std::string> environment) {
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    if (int failed = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data())) {
        ADD_FAILURE() << "cannot start " << arguments[0] << ": " << std::strerror(failed);
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// What the first run starts outside the namespace for the run inside, given the display and a
// folder both runs see; held until the run inside has ended.
using Outside = std::function<std::shared_ptr<void>(const std::string& display, const fs::path& shared)>;

// In the first run: starts a display (and what `startOutside` starts), runs the current test
// again with it in a PID namespace of its own (a shell its first process, as a sandbox has one),
// expects it to pass there, and returns none. In the run inside: the display's name.
std::optional<std::string> displayInsideANamespace(const Outside& startOutside = {}) {
    if (const char* display = std::getenv(kDisplayVariable)) {
        // Really inside: not the namespace the first run was in.
        const char* outside = std::getenv(kOutsideVariable);
        EXPECT_NE(link("/proc/self/ns/pid"), outside ? outside : "");
        return std::string(display);
    }
    test::VirtualDisplay display("1000x600x24");
    std::string folder = (fs::temp_directory_path() / "kivo-sandboxed-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return std::nullopt;
    }
    auto passed = fs::path(folder) / "passed";
    std::shared_ptr<void> started;
    if (startOutside) {
        try {
            started = startOutside(display.name(), fs::path(folder) / "shared");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            fs::remove_all(folder);
            return std::nullopt;
        }
    }
    auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> arguments{"unshare"};
    // Without privileges, a user namespace of its own grants the PID namespace.
    if (::geteuid() != 0) arguments.insert(arguments.end(), {"--user", "--map-root-user"});
    arguments.insert(arguments.end(), {"--pid", "--fork", "--mount-proc", "--kill-child", "--", "/bin/sh", "-c",
                                       "\"$@\"; exit $?", "sh", link("/proc/self/exe"),
                                       std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.push_back(std::string(kDisplayVariable) + "=" + display.name());
    environment.push_back(std::string(kOutsideVariable) + "=" + link("/proc/self/ns/pid"));
    environment.push_back(std::string(kPassedVariable) + "=" + passed.string());
    environment.push_back(std::string(kSharedVariable) + "=" + (fs::path(folder) / "shared").string());
    if (auto status = run(std::move(arguments), std::move(environment))) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the run in its own PID namespace failed";
        EXPECT_TRUE(fs::exists(passed)) << "the run in its own PID namespace did not reach its end";
    }
    started.reset();
    fs::remove_all(folder);
    return std::nullopt;
}

// Tells the first run that the run inside reached its end without a failure.
void passedInside() {
    if (!::testing::Test::HasFailure()) std::ofstream(std::getenv(kPassedVariable)) << "passed\n";
}

// The library booted inside the sandbox with the display's windows, pointer and drags, the
// host's window on the left of the screen, and a loopback server that counts its fetches of
// "/a.pdf".
struct BootedInside {
    explicit BootedInside(const std::string& display) {
        // Each question to the display answered, however loaded the machine.
        home->windowServer = platform::makeX11WindowServer(display, test::patience);
        home->eventMonitor = platform::makeX11EventMonitor(display);
        home->dragSessions = platform::makeX11DragSessions({display});
        onMain([] { kivo_native_boot(&test::MessageLog::callback); });
        test::settleReviewScans();
        host.emplace(display);
        host->map({.width = 400, .height = 400});
        server.http().Get("/a.pdf", [this](const httplib::Request&, httplib::Response& response) {
            ++fetched;
            response.set_content("the report", "application/pdf");
        });
        server.start();
    }
    ~BootedInside() {
        // The monitor's and the sessions' threads end before the display does.
        home->eventMonitor.reset();
        home->dragSessions.reset();
        test::drainMain();
    }

    // The page's press on the host's window, once the event monitor has handed it on, and a drag
    // of one item with "/a.pdf" as "a.pdf".
    void startDrag() {
        ASSERT_TRUE(test::pressUntilSeen(*host, 100, 100, [] {
            bool seen = false;
            onMain([&] { seen = NativeDrag::shared().lastEvent.has_value(); });
            return seen;
        })) << "the event monitor saw no press on the host's window";
        object file{{"url", server.url("/a.pdf")}, {"name", "a.pdf"}};
        ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "A"}, {"files", array{file}}}}}}),
                  resultMessage(nullptr));
    }

    // Whether the drag has ended and its write has taken its promise out of the table.
    static bool settled() {
        bool done = false;
        onMain([&] { done = !NativeDrag::shared().active && NativeDrag::shared().promises.empty(); });
        return done;
    }

    static bool installed() {
        test::installFreshCaptureHandlers();
        test::installProductionRouter();
        return true;
    }

    test::ScopedVariable x11Session{"WAYLAND_DISPLAY", std::nullopt};
    bool handlers = installed();
    test::TemporaryHome home;
    std::optional<test::X11Host> host;
    test::LoopbackServer server;
    std::atomic<int> fetched = 0;
};

TEST(SandboxedHost, ADragBeginsAndItsFileLands) {
    auto display = displayInsideANamespace();
    if (!display) return;
    {
        BootedInside inside(*display);
        fs::path folder = inside.home.root() / "Chosen";
        fs::create_directories(folder);
        {
            test::XdndTarget target(*display, {.x = 500, .width = 400, .height = 400, .folder = folder});
            inside.startDrag();
            inside.host->moveTo(695, 195);
            inside.host->moveTo(700, 200);
            inside.host->release();

            auto drop = target.waitForDrop();
            ASSERT_TRUE(drop);
            EXPECT_EQ(drop->answer, "S");
            EXPECT_EQ(test::readFile(folder / "a.pdf"), "the report");
            EXPECT_EQ(inside.fetched.load(), 1);
        }
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (!BootedInside::settled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(BootedInside::settled());
    }
    passedInside();
}

// Thunar, outside the sandbox as the user's file manager is, asks the sandboxed host for the file
// by direct save.
TEST(SandboxedHost, AFileDroppedOnThunarOutsideLandsOnce) {
    auto display = displayInsideANamespace([](const std::string& name, const fs::path& shared) {
        fs::create_directories(shared / "Target");
        return std::make_shared<test::ThunarWindow>(name, shared / "Target", 480, 0, 500, 450);
    });
    if (!display) return;
    fs::path folder = fs::path(std::getenv(kSharedVariable)) / "Target";
    {
        BootedInside inside(*display);
        auto names = [&] {
            std::vector<std::string> all;
            for (const auto& entry : fs::directory_iterator(folder)) all.push_back(entry.path().filename());
            return all;
        };
        inside.startDrag();
        test::hoverAndRelease(*inside.host, 800, 250);

        auto deadline = std::chrono::steady_clock::now() + test::patience;
        while ((names() != std::vector<std::string>{"a.pdf"} || !BootedInside::settled()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(BootedInside::settled());
        EXPECT_EQ(test::readFile(folder / "a.pdf"), "the report");
        // Nothing more comes of the drop: no second copy, no second download.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(names(), std::vector<std::string>{"a.pdf"});
        EXPECT_EQ(inside.fetched.load(), 1);
    }
    passedInside();
}

// Sign-in's window lookup is the same: the host's window is found, and windows of another
// process that claim the host's number are not the host's, even the active one.
TEST(SandboxedHost, SignInFindsTheHostsWindowAndNoWindowOfAnotherProcess) {
    auto display = displayInsideANamespace();
    if (!display) return;
    test::ScopedVariable x11Session("WAYLAND_DISPLAY", std::nullopt);
    test::installProductionRouter();
    test::MessageLog::instance().clear();
    test::TemporaryHome home;
    auto server = platform::makeX11WindowServer(*display, test::patience);
    home->windowServer = server;
    test::X11Host host(*display);
    auto window = host.map({.width = 300, .height = 200});
    test::WindowFlood flood(*display, {.windows = 20, .stacking = 40, .among = window});
    auto* c = host.connection();
    auto* stacking = xcb_get_property_reply(
        c, xcb_get_property(c, 0, host.root(), host.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 64),
        nullptr);
    ASSERT_TRUE(stacking && xcb_get_property_value_length(stacking) == 160);
    xcb_window_t forged = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking))[39];
    std::free(stacking);
    host.setRootWindows("_NET_ACTIVE_WINDOW", {forged});

    std::vector<std::int64_t> numbers;
    for (auto& info : server->windows()) numbers.push_back(info.number);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{window}));
    EXPECT_FALSE(server->keyWindow());
    // Past the window, on to the desktop's sheet.
    EXPECT_EQ(callAnew("signin", "auth.signInWithApple"),
              errorMessage("auth_failed", "Sign in with Apple is not available on this system."));
    test::drainMain();
    passedInside();
}

// The library's own programs, started, waited for and answered inside the sandbox, from a host
// that also ignores SIGCHLD.
TEST(SandboxedHost, TheChecksOfModelsAndCalendarFilesAnswer) {
    auto display = displayInsideANamespace();
    if (!display) return;
    test::TemporaryHome home;
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);

    auto models = test::expectEachCheckAnswers("inside@example.org");
    EXPECT_EQ(models->checksRun(), 1u);

    ::sigaction(SIGCHLD, &saved, nullptr);
    passedInside();
}

}  // namespace
}  // namespace kivo
