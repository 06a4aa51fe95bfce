// Waking the host after a delivery: which host is meant, how its running is told, and what a launch
// leaves behind. Hosts are copies of a stand-in program at places of the test's own.

#include "extensions/KivoNativeShare/HostWake.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/dbus/Services.h"
#include "platform/dbus/SessionBus.h"
#include "platform/desktop/HostLauncher.h"
#include "platform/files/Bundle.h"
#include "tests/share/ShareFixture.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunningTask.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kivo::test {
namespace {

using platform::PlatformError;
namespace file_error = platform::file_error;

constexpr const char* kHostId = "app.kivo.test.host";
constexpr const char* kGroup = "group.app.kivo.test";
constexpr const char* kLaunchArguments = "arg --minimized\narg --native-inbox\n";

class HostWakeTest : public ::testing::Test {
protected:
    HostWakeTest() {
        home.setBundle({{"KivoHostBundleIdentifier", kHostId}, {"KivoAppGroupIdentifier", kGroup}},
                       home.root() / "elsewhere/bin");
        observer = home->distributed->addObserver(std::string(lib::Kivo3NativeInbox::reviewRequested), kGroup,
                                                  [this](const platform::Notification&) { ++told; });
    }
    ~HostWakeTest() override {
        for (auto& host : hosts) endHost(host);
        home->distributed->removeObserver(observer);
    }

    fs::path host(const std::string& place) {
        hosts.push_back(copyStandInHost(home.root() / place / "kivo-host"));
        return hosts.back();
    }
    // The desktop file of the host id, starting `program`.
    void installDesktopFile(const fs::path& program) {
        auto file = home.root() / ".local/share/applications" / (std::string(kHostId) + ".desktop");
        fs::create_directories(file.parent_path());
        writeFile(file, "[Desktop Entry]\nType=Application\nName=Host\nExec=\"" + program.string() + "\" %U\n");
    }
    // Starts `program` as the user would have, and waits until it runs.
    static void startHost(const fs::path& program) {
        platform::host_launcher::launchDetached({program.string()});
        ASSERT_FALSE(recordOf(program).empty());
    }
    static std::exception_ptr wake() {
        auto task = RunningTask<bool>::start([]() -> platform::Awaitable<bool> {
            co_await share::wakeHost();
            co_return true;
        }());
        return task.failure();
    }
    static bool markerWritten() { return fs::exists(lib::Kivo3NativeInbox::directory() / ".review-launch"); }
    int notifications() {
        std::static_pointer_cast<platform::ModelDistributedNotificationCenter>(home->distributed)
            ->waitUntilDelivered();
        return told;
    }

    TemporaryHome home;
    Variable dirs{"XDG_DATA_DIRS", "/nonexistent"};
    // No session bus unless a test starts one of its own.
    Variable sessionBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
    std::vector<fs::path> hosts;
    std::atomic<int> told{0};
    std::uint64_t observer = 0;
};

void expectError(std::exception_ptr failure, std::string_view domain, long code) {
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain, domain);
        EXPECT_EQ(error.code, code);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
}

TEST_F(HostWakeTest, WithoutASessionBusTheRunningExecutableIsTheRunningHost) {
    auto program = host("hosts");
    installDesktopFile(program);
    startHost(program);

    EXPECT_EQ(wake(), nullptr);
    EXPECT_EQ(notifications(), 1);
    EXPECT_FALSE(markerWritten());
    // Still the record of the start above: no launch wrote another.
    EXPECT_EQ(argumentsOf(recordOf(program)), "");
}

TEST_F(HostWakeTest, AHostNotRunningThereIsLaunchedAfterTheMarker) {
    // A copy of the host running from another place does not count.
    for (bool copyRunsElsewhere : {false, true}) {
        SCOPED_TRACE(copyRunsElsewhere ? "a copy runs elsewhere" : "nothing runs");
        auto tag = std::to_string(copyRunsElsewhere);
        auto program = host("hosts" + tag);
        if (copyRunsElsewhere) startHost(host("other" + tag));
        installDesktopFile(program);

        EXPECT_EQ(wake(), nullptr);
        EXPECT_EQ(argumentsOf(recordOf(program)), kLaunchArguments);
        EXPECT_TRUE(lib::Kivo3NativeInbox::takeReviewLaunch());
        EXPECT_EQ(notifications(), 0);
    }
}

TEST_F(HostWakeTest, TheContainingApplicationIsTheHostOnlyWhenItsIdentifierMatches) {
    struct Case {
        const char* identifier;
        bool containing;
    };
    const Case cases[] = {{kHostId, true}, {"app.kivo.test.Host", false}, {"app.kivo.test", false}};
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto folder = "Host" + std::to_string(++n);
        auto containing = host(folder);
        writeFile(home.root() / folder / "Info.json",
                  std::string(R"({"BundleIdentifier":")") + c.identifier + R"(","BundleExecutable":"kivo-host"})");
        home.setBundle({{"KivoHostBundleIdentifier", kHostId}, {"KivoAppGroupIdentifier", kGroup}},
                       home.root() / folder / "PlugIns/KivoNativeShare/bin");
        auto installed = host(folder + "/installed");
        installDesktopFile(installed);

        auto resolved = share::resolveHost(*platform::Platform::current().bundle);
        EXPECT_EQ(resolved.executable, c.containing ? containing : installed);

        EXPECT_EQ(wake(), nullptr);
        EXPECT_EQ(argumentsOf(recordOf(c.containing ? containing : installed)), kLaunchArguments);
        EXPECT_FALSE(fs::exists((c.containing ? installed : containing).string() + ".record"));
    }
}

// A host started through a wrapper (a script here; env, a sandbox or a self-unpacking image alike)
// never runs the executable its desktop file names: the bus name tells that it runs.
TEST_F(HostWakeTest, WithASessionBusTheOwnerOfTheApplicationsNameIsTheRunningHost) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    auto program = host("hosts");
    auto wrapper = home.root() / "hosts/kivo-host-wrapper";
    writeFile(wrapper, "#!/bin/sh\nexec \"" + program.string() + "\" \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    installDesktopFile(wrapper);

    struct Case {
        const char* name;
        bool ownsName;
        bool executableRuns;
        bool told;
    };
    const Case cases[] = {
        {"the host owns the name", true, false, true},
        // Not up yet, or not the application: started again, as with nothing running.
        {"only the executable runs", false, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sd_bus* owner = nullptr;
        if (c.ownsName) {
            owner = platform::session_bus::open();
            ASSERT_NE(owner, nullptr);
            ASSERT_GE(sd_bus_request_name(owner, platform::services_bus::name, 0), 0);
        }
        std::string started;
        if (c.executableRuns) {
            startHost(program);
            started = recordOf(program);
        }
        int toldBefore = notifications();

        EXPECT_EQ(wake(), nullptr);
        EXPECT_EQ(notifications() - toldBefore, c.told ? 1 : 0);
        EXPECT_EQ(lib::Kivo3NativeInbox::takeReviewLaunch(), !c.told);
        if (!c.told) EXPECT_TRUE(eventually([&] { return argumentsOf(recordOf(program)) == kLaunchArguments; }));
        else EXPECT_FALSE(fs::exists(program.string() + ".record")) << "launched although it runs";

        if (owner) sd_bus_flush_close_unref(owner);
        endHost(program);
        if (!started.empty()) ::kill(std::stoi(started.substr(4)), SIGTERM);
        fs::remove(program.string() + ".record");
    }
}

// The desktop file is needed only to start a host: one that runs is told without it.
TEST_F(HostWakeTest, ARunningHostIsToldWithoutItsDesktopFile) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    for (const char* name : {platform::services_bus::name, kHostId}) {
        SCOPED_TRACE(name);
        sd_bus* owner = platform::session_bus::open();
        ASSERT_NE(owner, nullptr);
        ASSERT_GE(sd_bus_request_name(owner, name, 0), 0);
        int toldBefore = notifications();

        EXPECT_EQ(wake(), nullptr);
        EXPECT_EQ(notifications() - toldBefore, 1);
        EXPECT_FALSE(markerWritten());
        sd_bus_flush_close_unref(owner);
    }
    // Nobody owns either name: only now is the host looked for, and there is none.
    expectError(wake(), file_error::domain, file_error::noSuchFile);
    EXPECT_FALSE(markerWritten());
}

TEST_F(HostWakeTest, AMissingHostOrAFailedLaunchFails) {
    // No desktop file at all: nothing is written.
    expectError(wake(), file_error::domain, file_error::noSuchFile);
    EXPECT_FALSE(markerWritten());

    // A program that cannot be started: the launch's error, after the marker.
    installDesktopFile(home.root() / "missing/kivo-host");
    expectError(wake(), platform::host_launcher::errorDomain, platform::host_launcher::launchFailed);
    EXPECT_TRUE(markerWritten());
}

}  // namespace
}  // namespace kivo::test
