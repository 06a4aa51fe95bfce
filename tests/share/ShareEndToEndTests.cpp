// The share program as a person runs it, against a booted bridge library on a private session
// bus: what it leaves in the inbox, the host events that reach the host, and the host it starts.

#include "kivo_native.h"
#include "platform/dbus/NotificationCenter.h"
#include "tests/bridge/CaptureFixture.h"
#include "tests/share/ShareFixture.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/VirtualDisplay.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::test {
namespace {

using boost::json::object;

struct Outcome {
    int status = -1;
    std::string err;
};

struct Started {
    pid_t pid = -1;
    int err = -1;
};

// Starts the share program headless (or on `display`, with its GTK sheet), with its own bundle
// information, standard input on /dev/null.
Started startShareProgram(const std::vector<std::string>& arguments, const std::string& display = {}) {
    std::vector<std::string> strings{KIVO_SHARE_PROGRAM};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
            !entry.starts_with("KIVO_BUNDLE_INFO="))
            envp.push_back(*e);
    }
    std::string displayEntry = "DISPLAY=" + display;
    // The sheet's accessibility bus would be the desktop's.
    std::string noBridge = "NO_AT_BRIDGE=1";
    if (!display.empty()) {
        envp.push_back(displayEntry.data());
        envp.push_back(noBridge.data());
    }
    envp.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err[1]);
    return {pid, err[0]};
}

// Waits for the program's end: its status and what it wrote to standard error.
Outcome finish(const Started& started) {
    Outcome outcome;
    if (started.pid < 0) return outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(started.err, buffer, sizeof buffer)) > 0;) outcome.err.append(buffer, std::size_t(n));
    ::close(started.err);
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

Outcome runShareProgram(const std::vector<std::string>& arguments) { return finish(startShareProgram(arguments)); }

// The names in `folder` (none when it does not exist).
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

class ShareEndToEnd : public CaptureTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        // The share program's own bundle names this group; both sides share its container.
        home.setBundle({{"BundleIdentifier", "app.kivo.desktop.dev"},
                        {"KivoAppGroupIdentifier", "group.app.kivo.desktop.dev"}});
        home->distributed = platform::makeDbusDistributedNotificationCenter();
        installProductionRouter();
        installFreshCaptureHandlers();
        boot();
        ASSERT_EQ(callAnew("who", "capture.identity", object{{"userId", "u1"}}), resultMessage(nullptr));
    }
    void TearDown() override {
        endHost(host);
        drainMain();
    }

    // Waits until the host has received `event`.
    static bool hostReceived(std::string_view event) {
        return test::waitUntil(
            [&] {
                for (auto& message : MessageLog::instance().messages("host"))
                    if (message.at("event").as_string() == event) return true;
                return false;
            },
            test::patience, std::chrono::milliseconds(10));
    }

    PrivateSessionBus bus;
    Variable dirs{"XDG_DATA_DIRS", "/nonexistent"};
    fs::path host;
};

TEST_F(ShareEndToEnd, TwoFilesAndALinkReachTheInboxAndStartTheHost) {
    host = copyStandInHost(home.root() / "host/kivo-host");
    auto applications = home.root() / ".local/share/applications";
    fs::create_directories(applications);
    writeFile(applications / "app.kivo.desktop.dev.desktop",
              "[Desktop Entry]\nType=Application\nName=Kivo\nExec=\"" + host.string() + "\" %U\n");
    auto files = home.root() / "files";
    fs::create_directories(files);
    writeFile(files / "notes.txt", "Buy milk\n");
    writeFile(files / "report.pdf", "%PDF-1.4\n%%EOF\n");
    MessageLog::instance().clear();

    auto run = runShareProgram({(files / "notes.txt").string(), "https://example.com/plan",
                                "file://" + (files / "report.pdf").string()});
    ASSERT_EQ(run.status, 0) << run.err;

    EXPECT_TRUE(hostReceived("queue"));
    EXPECT_TRUE(hostReceived("capture"));

    auto pending = callAnew("pending", "capture.pending", object{{"userId", "u1"}});
    ASSERT_EQ(pending.at("event"), "result") << pending;
    auto& envelopes = pending.at("value").as_array();
    ASSERT_EQ(envelopes.size(), 1u) << pending;
    EXPECT_EQ(envelopes[0].at("review"), true);
    auto& capture = envelopes[0].at("capture").as_object();
    EXPECT_EQ(capture.at("url"), "https://example.com/plan");
    auto& staged = capture.at("files").as_array();
    ASSERT_EQ(staged.size(), 2u) << capture;
    const std::pair<const char*, const char*> expected[] = {{"notes.txt", "text/plain"},
                                                            {"report.pdf", "application/pdf"}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(staged[i].at("originalName"), expected[i].first);
        EXPECT_EQ(staged[i].at("mimeType"), expected[i].second);
        auto name = std::string(staged[i].at("filename").as_string());
        EXPECT_EQ(readFile(*lib::KivoSharedDefaults::sharedCapturesDirectory() / name),
                  readFile(files / expected[i].first));
    }

    // No host was running: it was started in the background, and asked to review.
    EXPECT_EQ(argumentsOf(recordOf(host)), "arg --minimized\narg --native-inbox\n");
    EXPECT_EQ(kivo_native_take_review_launch(), 1);
}

TEST_F(ShareEndToEnd, WithoutADisplayTheOutcomeIsOnStandardErrorAndInTheStatus) {
    auto file = home.root() / "notes.txt";
    writeFile(file, "Buy milk\n");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string endOfErr;
    };
    const Case cases[] = {
        // No host is installed: delivered, then the failure closes by itself.
        {{file.string()}, share::deliveredHostNotWoken,
         "Your shared draft is kept in Kivo, but Kivo could not open. Open Kivo to review it.\n"
         "The file doesn't exist.\n"},
        {{}, share::failedBeforeDelivery,
         "Could not prepare this capture.\nThere was nothing to kivo in that selection.\n"},
        {{"--bogus"}, share::usageError, "Unknown option --bogus; see --help.\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.endOfErr);
        auto run = runShareProgram(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.err.ends_with(c.endOfErr)) << run.err;
    }
    // Only the delivered share is in the inbox.
    auto pending = callAnew("pending", "capture.pending", object{{"userId", "u1"}});
    EXPECT_EQ(pending.at("value").as_array().size(), 1u) << pending;
}

TEST_F(ShareEndToEnd, ALargeFoldersFilesAreOneShare) {
    // As many files as the intents and the Services entry take in one capture.
    auto files = home.root() / "files";
    fs::create_directories(files);
    std::vector<std::string> arguments;
    for (int i = 0; i < 1'200; ++i) {
        auto file = files / ("photo-" + std::to_string(i) + ".txt");
        writeFile(file, "frame " + std::to_string(i));
        arguments.push_back(file.string());
    }
    auto run = runShareProgram(arguments);
    // Delivered; no host is installed to be woken.
    EXPECT_EQ(run.status, share::deliveredHostNotWoken) << run.err.substr(0, 500);
    auto envelopes = lib::Kivo3NativeInbox::pending();
    ASSERT_EQ(envelopes.size(), 1u);
    ASSERT_TRUE(envelopes[0].capture);
    ASSERT_EQ(envelopes[0].capture->files.size(), 1'200u);
    EXPECT_EQ(envelopes[0].capture->files[1'199].originalName, "photo-1199.txt");
    EXPECT_EQ(namesIn(*lib::KivoSharedDefaults::sharedCapturesDirectory()).size(), 1'200u);
}

TEST_F(ShareEndToEnd, ACaptureTooLargeForTheInboxFailsAndWritesNothing) {
    auto files = home.root() / "files";
    fs::create_directories(files);
    writeFile(files / "notes.txt", "Buy milk\n");
    // Too long for a command line: the text comes in an items file, after a file.
    auto items = files / "items.json";
    writeFile(items, boost::json::serialize(boost::json::array{object{
                         {"attachments", boost::json::array{
                             object{{"types", {"public.file-url"}}, {"file", (files / "notes.txt").string()}},
                             object{{"types", {"public.utf8-plain-text"}},
                                    {"text", std::string(lib::Kivo3NativeInbox::writeLimit, 'x')}}}}}}));

    auto run = runShareProgram({"--items", items.string()});
    EXPECT_EQ(run.status, share::failedBeforeDelivery);
    EXPECT_TRUE(run.err.ends_with("Could not prepare this capture.\n" + std::string(lib::Kivo3NativeInbox::tooLargeText) + "\n"))
        << run.err.substr(0, 500);
    EXPECT_EQ(namesIn(*lib::KivoSharedDefaults::sharedCapturesDirectory()), std::vector<std::string>{});
    auto pending = callAnew("pending", "capture.pending", object{{"userId", "u1"}});
    EXPECT_EQ(pending.at("value").as_array().size(), 0u);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// Ended while it copies a large file, the program stops the copy and removes it before it exits:
// nothing is left in the staging folder and nothing reaches the inbox.
TEST_F(ShareEndToEnd, AnInterruptDuringACopyLeavesNothingBehind) {
    auto large = home.root() / "files/disk.img";
    fs::create_directories(large.parent_path());
    writeFile(large, "");
    // Sparse: it takes no room, yet its copy reads 16 GiB, far longer than the signal takes.
    ASSERT_EQ(::truncate(large.c_str(), off_t{16} << 30), 0);

    // As many items as a share takes, the large one last: the signal comes amid the small copies.
    std::vector<std::string> many;
    for (int i = 0; i < 1'199; ++i) {
        auto file = home.root() / "files" / ("photo-" + std::to_string(i) + ".txt");
        writeFile(file, "frame " + std::to_string(i));
        many.push_back(file.string());
    }
    many.push_back(large.string());

    // With a display the GTK sheet stands in for the terminal's.
    VirtualDisplay display;
    struct Case {
        int signal;
        std::string screen;
        std::vector<std::string> files;
        // Staged before the signal.
        std::size_t copied = 1;
    };
    int n = 0;
    for (auto& [signal, screen, files, copied] :
         std::vector<Case>{{SIGINT, "", {large.string()}}, {SIGTERM, "", {large.string()}},
                           {SIGHUP, "", {large.string()}}, {SIGINT, display.name(), {large.string()}},
                           {SIGTERM, display.name(), {large.string()}}, {SIGTERM, "", many, 600}}) {
        SCOPED_TRACE(std::string(::sigabbrev_np(signal)) + (screen.empty() ? "" : " on a display") + ", " +
                     std::to_string(files.size()) + " file(s)");
        // A shared container of the case's own (the program inherits the variable): what one
        // case leaves behind cannot look like the next one's copy under way.
        Variable dataHome{"XDG_DATA_HOME", (home.root() / ("case-" + std::to_string(++n))).string()};
        auto staging = *lib::KivoSharedDefaults::sharedCapturesDirectory();
        auto started = startShareProgram(files, screen);
        ASSERT_GT(started.pid, 0);
        // The copy is under way once its files are in the staging folder.
        bool copying = false;
        const std::size_t expected = copied;
        test::waitUntil([&] { return (copying = namesIn(staging).size() >= expected); }, test::patience,
                        std::chrono::milliseconds(1));
        ::kill(started.pid, signal);
        auto run = finish(started);
        ASSERT_TRUE(copying) << run.err;
        EXPECT_EQ(run.status, share::cancelledByUser) << run.err;
        EXPECT_EQ(namesIn(staging), std::vector<std::string>{});
        EXPECT_EQ(namesIn(lib::Kivo3NativeInbox::directory()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kivo::test
