/*
 * Tests a launcher that finds a desktop entry by its id in the XDG application folders, reads and
 * splits its Exec line, and starts it detached, together with helpers that wait for a bus name to
 * get an owner. DataDirs sets XDG_DATA_DIRS for a scope, and TemporaryHome supplies the user's
 * data folder. In the launch test, a shell script records its pid, session, stdout and arguments,
 * writing them to a temporary file and renaming it into place so that a reader never sees half of
 * it. The bus test opens two connections to a private session bus, one that watches and one that
 * takes names.
 */
#include "platform/core/PlatformError.h"
#include "platform/dbus/SessionBus.h"
#include "platform/desktop/HostLauncher.h"
#include "platform/files/Bundle.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::platform::host_launcher {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
using Command = std::vector<std::string>;

// XDG_DATA_DIRS for the test's lifetime.
class DataDirs {
public:
    // A nullopt value unsets the variable, so the built-in defaults are used.
    explicit DataDirs(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("XDG_DATA_DIRS")) saved_ = old;
        if (value) ::setenv("XDG_DATA_DIRS", value->c_str(), 1);
        else ::unsetenv("XDG_DATA_DIRS");
    }
    // Puts back the saved value, or unsets the variable if there was none before.
    ~DataDirs() {
        if (saved_) ::setenv("XDG_DATA_DIRS", saved_->c_str(), 1);
        else ::unsetenv("XDG_DATA_DIRS");
    }

private:
    std::optional<std::string> saved_;
};

std::string entry(const std::string& exec) { return "[Desktop Entry]\nType=Application\nExec=" + exec + "\n"; }

void writeEntry(const fs::path& file, const std::string& exec) {
    fs::create_directories(file.parent_path());
    writeFile(file, entry(exec));
}

TEST(HostLauncher, ApplicationFoldersFollowXdgOrder) {
    test::TemporaryHome home;
    auto dataHome = home.root() / ".local/share/applications";
    {
        DataDirs dirs(std::nullopt);
        // With the variable unset, the user's data home comes first, then /usr/local/share and
        // /usr/share.
        EXPECT_EQ(applicationFolders(),
                  (std::vector<fs::path>{dataHome, "/usr/local/share/applications", "/usr/share/applications"}));
    }
    // Empty entries and the relative "relative/b" are skipped, and the trailing slash of "/c/"
    // does not double.
    DataDirs dirs("/a:relative/b::/c/");
    EXPECT_EQ(applicationFolders(), (std::vector<fs::path>{dataHome, "/a/applications", "/c/applications"}));
}

TEST(HostLauncher, FindsDesktopFilesByIdAcrossFoldersAndSubfolders) {
    test::TemporaryHome home;
    auto user = home.root() / ".local/share/applications";
    auto first = home.root() / "first", second = home.root() / "second";
    // first is listed before second, so an id present in both resolves to first.
    DataDirs dirs(first.string() + ":" + second.string());
    writeEntry(user / "a.desktop", "user-a");
    writeEntry(first / "applications/a.desktop", "first-a");
    writeEntry(first / "applications/b.desktop", "first-b");
    writeEntry(second / "applications/b.desktop", "second-b");
    writeEntry(second / "applications/kde/c.desktop", "second-kde-c");
    writeEntry(second / "applications/x-y/z-w.desktop", "second-x-y-z-w");
    // Links are never followed, to a file or to a folder.
    writeEntry(home.root() / "elsewhere/d.desktop", "elsewhere-d");
    fs::create_symlink(home.root() / "elsewhere/d.desktop", user / "d.desktop");
    fs::create_symlink(home.root() / "elsewhere", user / "linked");

    struct Case {
        const char* id;
        std::optional<fs::path> found;
    };
    // A subfolder becomes part of the id, joined with '-': kde/c.desktop is found as
    // kde-c.desktop. b.desktop comes from first because earlier folders win. Ids with a slash,
    // with "..", without the .desktop suffix, or with nothing before it find nothing.
    const Case cases[] = {
        {"a.desktop", user / "a.desktop"},
        {"b.desktop", first / "applications/b.desktop"},
        {"kde-c.desktop", second / "applications/kde/c.desktop"},
        {"x-y-z-w.desktop", second / "applications/x-y/z-w.desktop"},
        {"d.desktop", std::nullopt},
        {"linked-d.desktop", std::nullopt},
        {"kde/c.desktop", std::nullopt},
        {"..-a.desktop", std::nullopt},
        {"a", std::nullopt},
        {".desktop", std::nullopt},
        {"missing.desktop", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto file = findDesktopFile(c.id);
        ASSERT_EQ(file.has_value(), c.found.has_value());
        if (!file) continue;
        EXPECT_EQ(file->path, *c.found);
        // The entry's contents are returned along with its path.
        EXPECT_EQ(file->contents, readFile(*c.found));
    }
}

TEST(HostLauncher, ExecLinesSplitAsTheDesktopEntryFormatQuotes) {
    struct Case {
        const char* exec;  // as the file holds it
        std::optional<Command> command;
    };
    // Field codes standing alone are dropped, and one inside an argument is removed from it
    // ("--open=%u" gives "--open="). %% gives %. An unknown code, a trailing %, an open quote, or
    // an Exec left empty once codes are removed is refused. \s becomes a space, which then
    // separates arguments because it is not quoted.
    const Case cases[] = {
        {"kivo", Command{"kivo"}},
        {"  kivo   --a\tb  ", Command{"kivo", "--a", "b"}},
        {R"("/opt/My App/kivo" --minimized)", Command{"/opt/My App/kivo", "--minimized"}},
        {R"(kivo "say \"hi\"" "\$HOME" "\`x\`")", Command{"kivo", "say \"hi\"", "$HOME", "`x`"}},
        // A literal backslash in quotes is escaped twice: once for the value, once for Exec.
        {R"(kivo "a\\\\b")", Command{"kivo", "a\\b"}},
        {R"(kivo a\sb)", Command{"kivo", "a", "b"}},
        {"kivo %U", Command{"kivo"}},
        {"kivo %f %F %u %i %c %k %d %D %n %N %v %m --x", Command{"kivo", "--x"}},
        {"kivo --open=%u", Command{"kivo", "--open="}},
        {"kivo 100%% %%", Command{"kivo", "100%", "%"}},
        {R"(kivo "")", Command{"kivo", ""}},
        {R"(kivo "unterminated)", std::nullopt},
        {"kivo %z", std::nullopt},
        {"kivo %", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"%U", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.exec);
        EXPECT_EQ(parseExec(c.exec), c.command);
    }
}

TEST(HostLauncher, ReadsTheCommandOfTheDesktopEntryGroupOnly) {
    struct Case {
        const char* what;
        std::string contents;
        std::optional<Command> command;  // none: refused
    };
    // Only Exec inside the [Desktop Entry] group counts. Spaces around '=', comments and CRLF are
    // accepted. Action groups and keys before any group are ignored, and Hidden=true refuses the
    // entry.
    const Case cases[] = {
        {"plain", entry("kivo --x"), Command{"kivo", "--x"}},
        {"spaced key, comments, CRLF",
         "# comment\r\n[Desktop Entry]\r\nName=Kivo\r\nExec = kivo %U\r\n", Command{"kivo"}},
        {"actions have commands of their own",
         "[Desktop Entry]\nExec=kivo\n[Desktop Action new]\nExec=kivo --new\n", Command{"kivo"}},
        {"only an action's command", "[Desktop Entry]\nName=K\n[Desktop Action new]\nExec=kivo --new\n",
         std::nullopt},
        {"before any group", "Exec=kivo\n[Desktop Entry]\nName=K\n", std::nullopt},
        {"hidden", entry("kivo") + "Hidden=true\n", std::nullopt},
        {"not hidden", entry("kivo") + "Hidden=false\n", Command{"kivo"}},
        {"malformed Exec", entry("kivo \"open"), std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.command) {
            EXPECT_EQ(desktopEntryCommand(c.contents, "/x.desktop"), *c.command);
            continue;
        }
        try {
            desktopEntryCommand(c.contents, "/x.desktop");
            ADD_FAILURE() << "accepted";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain, errorDomain);
            EXPECT_EQ(error.code, unusableEntry);
            EXPECT_NE(std::string(error.what()).find("/x.desktop"), std::string::npos);
        }
    }
}

TEST(HostLauncher, HostBundleIdentifierFallsBackToTheBuiltInOne) {
    // The key is used only when it holds a non-empty string; an empty string, a number or no key
    // at all gives the built-in identifier.
    EXPECT_EQ(hostBundleIdentifier(BundleInfo({{"KivoHostBundleIdentifier", "app.kivo.other"}})), "app.kivo.other");
    EXPECT_EQ(hostBundleIdentifier(BundleInfo({{"KivoHostBundleIdentifier", ""}})), builtInHostBundleIdentifier);
    EXPECT_EQ(hostBundleIdentifier(BundleInfo({{"KivoHostBundleIdentifier", 3}})), builtInHostBundleIdentifier);
    EXPECT_EQ(hostBundleIdentifier(BundleInfo()), builtInHostBundleIdentifier);
}

// Waits for a file that a process writes whole (by renaming it into place).
std::string awaitFile(const fs::path& file) {
    // Polls every 10 ms for up to test::patience. Existence is enough, because the file only
    // appears when the whole record is renamed into place.
    test::waitUntil([&] { return fs::exists(file); }, test::patience, std::chrono::milliseconds(10));
    return readFile(file);
}

TEST(HostLauncher, LaunchesTheEntryDetachedWithArgumentsAppended) {
    test::TemporaryHome home;
    DataDirs dirs(std::string("/nonexistent"));
    // A path with a blank, so the Exec line needs its quotes.
    auto script = home.root() / "stand in/host.sh";
    fs::create_directories(script.parent_path());
    writeFile(script,
              "#!/bin/sh\n"
              "stdout=$(readlink /proc/$$/fd/1)\n"
              "record=\"$1\"; shift\n"
              "{\n"
              "  echo \"pid $$\"\n"
              "  echo \"session $(cut -d' ' -f6 /proc/$$/stat)\"\n"
              "  echo \"stdout $stdout\"\n"
              "  for a in \"$@\"; do echo \"arg $a\"; done\n"
              "} > \"$record.part\"\n"
              "mv \"$record.part\" \"$record\"\n");
    // Makes the script executable for its owner.
    fs::permissions(script, fs::perms::owner_all);
    auto record = home.root() / "record";
    // The Exec quotes the script path and passes the record path and --flag first; the launch
    // arguments take the place of %U after them.
    writeEntry(home.root() / ".local/share/applications/app.kivo.test.desktop",
               "\"" + script.string() + "\" " + record.string() + " --flag %U");

    pid_t pid = launch("app.kivo.test.desktop", {"--minimized", "two words"});
    auto recorded = awaitFile(record);
    auto p = std::to_string(pid);
    // A session id equal to the pid shows that the child leads a session of its own. Its stdout is
    // /dev/null, and "two words" arrives as one argument.
    EXPECT_EQ(recorded, "pid " + p + "\nsession " + p +
                            "\nstdout /dev/null\narg --flag\narg --minimized\narg two words\n");
    // Reaped once it has ended: no zombie stays behind.
    test::waitUntil([&] { return !fs::exists("/proc/" + p); }, test::patience, std::chrono::milliseconds(10));
    // The process's /proc entry is gone, so it was reaped.
    EXPECT_FALSE(fs::exists("/proc/" + p));

    // Gives the PlatformError code of a failed launch, or 0 if the launch succeeded.
    auto failure = [](const std::string& id) -> long {
        try {
            launch(id, {});
        } catch (const PlatformError& error) {
            return error.code;
        }
        return 0;
    };
    writeEntry(home.root() / ".local/share/applications/gone.desktop", "/nonexistent/kivo-host");
    // An entry whose program does not exist fails as launchFailed, while an id with no entry fails
    // as notFound.
    EXPECT_EQ(failure("gone.desktop"), launchFailed);
    EXPECT_EQ(failure("missing.desktop"), notFound);
}

TEST(HostLauncher, WaitsForABusNameToGetAnOwner) {
    test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    sd_bus* watcher = session_bus::open();
    sd_bus* owner = session_bus::open();
    ASSERT_TRUE(watcher && owner);
    using namespace std::chrono;

    auto start = steady_clock::now();
    // With no owner, the wait lasts the full limit and then answers false.
    EXPECT_FALSE(waitForOwner(watcher, "app.kivo.Nobody", milliseconds(200)));
    EXPECT_GE(steady_clock::now() - start, milliseconds(200));
    // A zero limit answers at once, and here the name is not a valid bus name.
    EXPECT_FALSE(waitForOwner(watcher, "app.kivo.It's", milliseconds(0)));

    // Taken while the wait sleeps: the owner's change ends it long before the limit.
    std::thread later([owner] {
        std::this_thread::sleep_for(milliseconds(100));
        // The owner takes the name 100 ms into the wait.
        sd_bus_request_name(owner, "app.kivo.Later", 0);
    });
    start = steady_clock::now();
    EXPECT_TRUE(waitForOwner(watcher, "app.kivo.Later", test::patience));
    // Finishing in under half the limit shows that the owner change ended the wait, not the
    // timeout.
    EXPECT_LT(steady_clock::now() - start, test::patience / 2);
    later.join();
    EXPECT_TRUE(hasOwner(watcher, "app.kivo.Later"));
    // A name that already has an owner is reported at once, even with a zero limit.
    EXPECT_TRUE(waitForOwner(watcher, "app.kivo.Later", milliseconds(0)));
    EXPECT_FALSE(hasOwner(watcher, "app.kivo.Nobody"));

    // Flushes and closes both connections before the private bus goes away.
    sd_bus_flush_close_unref(owner);
    sd_bus_flush_close_unref(watcher);
}

}  // namespace
}  // namespace kivo::platform::host_launcher
