// The notifications.* methods with dunst, the notification service of many tiling desktops, on a
// display and a session bus of the test's own. dunst sends a click and a closing only to the
// connection that showed the notification.

#include "tests/bridge/CaptureFixture.h"

#include "platform/files/Bundle.h"
#include "platform/notifications/DesktopNotifications.h"
#include "tests/support/NotifyDaemon.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/VirtualDisplay.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using namespace std::chrono_literals;

constexpr auto& result = resultMessage;

// Waits (polling) until `done` holds, at most 30 s.
bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
        if (done()) return true;
    return done();
}

// Runs a program to its end; its exit status, -1 when it did not exit.
int run(std::vector<std::string> argv) {
    pid_t pid = display_detail::spawn(std::move(argv), display_detail::environmentWithDisplay(""));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// dunst on its own display, configured to keep its notifications until they are acted on.
class Dunst {
public:
    Dunst(const PrivateSessionBus& bus, const VirtualDisplay& display, const fs::path& folder) {
        const auto config = folder / "dunstrc";
        writeFile(config, "[global]\n    monitor = 0\n    follow = none\n"
                          "[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n"
                          "[urgency_critical]\n    timeout = 0\n");
        pid_ = display_detail::spawn({"dunst", "-config", config.string()},
                                     display_detail::environmentWithDisplay(display.name()));
        running_ = eventually([&] { return bus.hasOwner("org.freedesktop.Notifications"); });
    }
    ~Dunst() {
        ::kill(pid_, SIGCONT);
        display_detail::stop(pid_);
    }
    Dunst(const Dunst&) = delete;
    Dunst& operator=(const Dunst&) = delete;

    bool running() const { return running_; }

    // It stops answering while it keeps its name, as a hung or swapped-out one does, and goes on.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // How many notifications it shows now, as dunstctl counts them.
    unsigned displayed() const {
        sd_bus* bus = nullptr;
        unsigned count = 0;
        if (sd_bus_open_user(&bus) >= 0) {
            sd_bus_get_property_trivial(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.dunstproject.cmd0", "displayedLength", nullptr, 'u', &count);
        }
        sd_bus_flush_close_unref(bus);
        return count;
    }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

class NotificationsDunstTest : public CaptureTest {
protected:
    NotificationsDunstTest() {
        platform::DesktopNotificationOptions options;
        options.database = database();
        options.bundle = std::make_shared<platform::BundleInfo>(
            object{{"BundleIdentifier", "app.kivo.test"}, {"BundleName", "Kivo"}});
        // Short, so that a dunst stopped for a moment outlasts it; one that answers later still
        // numbers the notification.
        options.callTimeout = 2s;
        options.warn = [this](const std::string& line) {
            std::lock_guard lock(warningsMutex);
            warnings.push_back(line);
        };
        home->userNotifications = platform::makeDesktopUserNotificationCenter(options);
        installFreshCaptureHandlers();
        boot();
    }
    ~NotificationsDunstTest() override {
        onMain([&] { home->userNotifications->setDelegate(nullptr); });
    }

    static object call(const std::string& id, const std::string& method, object args = {}) {
        return callAnew(id, method, args);
    }
    fs::path database() const { return home.root() / "data" / "Notifications.sqlite"; }
    std::vector<std::string> warned() {
        std::lock_guard lock(warningsMutex);
        return warnings;
    }

    std::mutex warningsMutex;
    std::vector<std::string> warnings;

    PrivateSessionBus bus;
    VirtualDisplay display{"640x480x24"};
    Dunst dunst{bus, display, home.root()};
};

// The test notification comes a second later, the user clicks it (dunstctl's default action): the
// host hears "inbox" once and takes the opening once. When dunst closes it, the library forgets it.
TEST_F(NotificationsDunstTest, AClickAndAClosingReachTheLibrary) {
    ASSERT_TRUE(dunst.running());
    EXPECT_EQ(call("t", "notifications.test"), result(nullptr));
    ASSERT_TRUE(numberedIn(database(), 1));
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; }));

    ASSERT_EQ(run({"dunstctl", "action", "0"}), 0);
    EXPECT_TRUE(eventually([] { return !hostEvents().empty(); }));
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"inbox"});
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(true));
    EXPECT_EQ(call("o", "notifications.takeOpen"), result(false));

    // dunst still shows it; closed there, it is forgotten here.
    EXPECT_EQ(dunst.displayed(), 1u);
    EXPECT_TRUE(numberedIn(database(), 1));
    ASSERT_EQ(run({"dunstctl", "close-all"}), 0);
    EXPECT_TRUE(numberedIn(database(), 0));
}

// dunst stopped past the time limit shows the notification once it goes on: the journal says it
// went unanswered, not that it was refused, and its late answer lets a click and a clear reach it.
TEST_F(NotificationsDunstTest, ANotificationDunstAnswersLateIsStillClickedAndCleared) {
    ASSERT_TRUE(dunst.running());
    dunst.pause();
    EXPECT_EQ(call("t", "notifications.test"), result(nullptr));
    ASSERT_TRUE(eventually([&] { return !warned().empty(); }));
    const auto lines = warned();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("The notification \"kivo.desktop.inbox.test.", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\" was not answered within 2 s; it may still be shown"), std::string::npos) << lines[0];

    dunst.resume();
    ASSERT_TRUE(numberedIn(database(), 1));
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; }));
    ASSERT_EQ(run({"dunstctl", "action", "0"}), 0);
    EXPECT_TRUE(eventually([] { return !hostEvents().empty(); }));
    EXPECT_EQ(hostEvents(), std::vector<std::string>{"inbox"});

    EXPECT_EQ(call("c", "notifications.clear"), result(nullptr));
    EXPECT_TRUE(eventually([&] { return dunst.displayed() == 0; }));
    EXPECT_EQ(warned().size(), 1u);
}

}  // namespace
}  // namespace kivo::test
