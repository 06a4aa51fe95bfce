// drag.start on a private X display: the host's window pressed through XTEST, the library's own
// XDND session, and real drop targets: a GTK window run with the system's Python, and an XDS
// target of our own.

#include "tests/bridge/CaptureFixture.h"
#include "tests/support/CajaDesktop.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/Files.h"
#include "tests/support/FuseFat.h"
#include "tests/support/GtkDropTarget.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PcmanfmWindow.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ThunarWindow.h"
#include "tests/support/TlsLoopback.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/WindowFlood.h"
#include "tests/support/X11Host.h"
#include "tests/support/XdndTarget.h"

#include "platform/desktop/Dragging.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/desktop/Windows.h"
#include "platform/core/Url.h"

#include <gtest/gtest.h>
#include <xcb/shape.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <tuple>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

// Lets a held server answer go on: when called, and at the latest when the test ends.
struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& go;
    void operator()() {
        std::lock_guard lock(mutex);
        go = true;
        changed.notify_all();
    }
    ~Release() { (*this)(); }
};

// The host's window takes the left of the screen; drop targets go to the right.
class X11DragOut : public test::CaptureTest {
protected:
    explicit X11DragOut(std::chrono::milliseconds finishLimit = std::chrono::seconds(30)) {
        test::installProductionRouter();
        // Each question to the display answered, however loaded the machine.
        home->windowServer = platform::makeX11WindowServer(display.name(), test::patience);
        home->eventMonitor = platform::makeX11EventMonitor(display.name());
        home->dragSessions = platform::makeX11DragSessions({display.name(), finishLimit});
        boot();
        window = host.map({.width = 400, .height = 400});
    }
    ~X11DragOut() override {
        // The monitor's and the sessions' threads end before the display does.
        home->eventMonitor.reset();
        home->dragSessions.reset();
        test::drainMain();
    }

    // The page's press on the host's window, once the event monitor has handed it on.
    void pressOnTheHostsWindow() {
        host.moveTo(100, 100);
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        for (;;) {
            host.press();
            if (eventuallySeenPress(std::chrono::milliseconds(200))) return;
            host.release();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the event monitor saw no press";
        }
    }

    bool eventuallySeenPress(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            bool seen = false;
            onMain([&] { seen = NativeDrag::shared().lastEvent.has_value(); });
            if (seen) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Waits until the drag has ended and the promises in the table are `expected` in number (a
    // write takes its own out once it has answered); their number then.
    std::size_t promisesAfterTheEnd(std::size_t expected = 0) {
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        for (;;) {
            bool active = true;
            std::size_t promises = 0;
            onMain([&] {
                active = NativeDrag::shared().active;
                promises = NativeDrag::shared().promises.size();
            });
            if (!active && promises == expected) return promises;
            if (std::chrono::steady_clock::now() > deadline) {
                if (active) ADD_FAILURE() << "the drag did not end";
                return promises;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    bool dragActive() {
        bool active = true;
        onMain([&] { active = NativeDrag::shared().active; });
        return active;
    }

    // Whether `window` is mapped.
    bool mapped(xcb_window_t window) {
        auto* c = host.connection();
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        bool viewable = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
        std::free(attributes);
        return viewable;
    }

    // The drag image's window once it shows its image: a mapped override-redirect window.
    xcb_window_t paintedImageWindow() {
        auto* c = host.connection();
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, host.root()), nullptr);
            std::vector<xcb_window_t> children(xcb_query_tree_children(tree),
                                               xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
            std::free(tree);
            for (auto child : children) {
                auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr);
                bool candidate = attributes && attributes->override_redirect &&
                                 attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(attributes);
                if (candidate && pixel(child, 120, 20) >> 24 == 0xFF) return child;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return XCB_NONE;
    }

    // ARGB, of a 32-bit window.
    std::uint32_t pixel(xcb_window_t of, int x, int y) {
        auto* c = host.connection();
        auto* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, of, std::int16_t(x), std::int16_t(y), 1, 1, ~0u), nullptr);
        std::uint32_t value = 0;
        if (image && image->depth == 32 && xcb_get_image_data_length(image) >= 4)
            std::memcpy(&value, xcb_get_image_data(image), 4);
        std::free(image);
        return value;
    }

    // The types the running drag offers: its source window's XDND type list.
    std::vector<std::string> offeredTypes() {
        auto* c = host.connection();
        auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, host.atom("XdndSelection")), nullptr);
        xcb_window_t source = owner ? owner->owner : XCB_NONE;
        std::free(owner);
        auto* list = xcb_get_property_reply(
            c, xcb_get_property(c, 0, source, host.atom("XdndTypeList"), XCB_ATOM_ATOM, 0, 64), nullptr);
        std::vector<std::string> types;
        if (list && list->format == 32) {
            auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(list));
            for (int i = 0; i < xcb_get_property_value_length(list) / 4; ++i) {
                auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr);
                if (name) types.emplace_back(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
                std::free(name);
            }
        }
        std::free(list);
        return types;
    }

    void dropAt(int x, int y) {
        host.moveTo(x - 5, y - 5);
        host.moveTo(x, y);
        host.release();
    }

    test::ScopedVariable x11Session{"WAYLAND_DISPLAY", std::nullopt};
    // The image's colours follow the desktop's theme, which the test sets.
    test::ScopedVariable theme{"GTK_THEME", std::nullopt};
    test::VirtualDisplay display{"1000x600x24"};
    test::X11Host host{display.name()};
    xcb_window_t window = XCB_NONE;
};

TEST_F(X11DragOut, TextsAndLinksReachAGtkWindow) {
    test::GtkDropTarget target(display.name(), 500, 0, 400, 400);
    pressOnTheHostsWindow();
    array items{object{{"title", "Buy milk"}, {"body", "2 litres"}, {"url", "https://example.com/a b"}},
                object{{"title", "Second"}, {"url", "https://example.com/2"}}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
    host.moveTo(620, 150);

    // The image follows the pointer, its lower left there: a light rounded rectangle with the
    // title in dark letters, transparent outside the corners.
    auto image = paintedImageWindow();
    ASSERT_NE(image, XCB_NONE);
    auto* geometry = xcb_get_geometry_reply(host.connection(), xcb_get_geometry(host.connection(), image), nullptr);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(std::tuple(geometry->x, geometry->y, geometry->width, geometry->height),
              std::tuple(std::int16_t(620), std::int16_t(110), std::uint16_t(240), std::uint16_t(40)));
    std::free(geometry);
    EXPECT_EQ(pixel(image, 0, 0) >> 24, 0u);
    EXPECT_EQ(pixel(image, 239, 39) >> 24, 0u);
    EXPECT_EQ(pixel(image, 120, 2), 0xFFFFFFFFu);
    int dark = 0;
    for (int x = 12; x < 100; ++x)
        for (int y = 12; y < 29; ++y) dark += (pixel(image, x, y) & 0xFF) < 0x80;
    EXPECT_GT(dark, 20);
    dropAt(700, 200);

    std::map<std::string, std::string> received;
    for (int i = 0; i < 3; ++i) {
        auto line = target.next();
        ASSERT_TRUE(line) << "the GTK target received nothing";
        if (line->contains("finished")) break;
        received[std::string(line->at("target").as_string())] = line->at("data").as_string();
    }
    EXPECT_EQ(received["text/uri-list"], "https://example.com/a%20b\r\nhttps://example.com/2\r\n");
    EXPECT_EQ(received["text/plain;charset=utf-8"], "Buy milk\n\n2 litres\n\nSecond");
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

// The desktop's settings as a settings manager publishes them (XSETTINGS): one text setting.
void publishSetting(test::X11Host& host, const std::string& name, const std::string& value) {
    auto padded = [](std::string text) {
        text.resize((text.size() + 3) & ~std::size_t{3}, '\0');
        return text;
    };
    auto card16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    auto card32 = [&](std::uint32_t v) { return card16(std::uint16_t(v)) + card16(std::uint16_t(v >> 16)); };
    std::string blob = std::string(4, '\0') + card32(1) + card32(1);
    blob += std::string{char(1), char(0)} + card16(std::uint16_t(name.size())) + padded(name) + card32(0);
    blob += card32(std::uint32_t(value.size())) + padded(value);
    auto* c = host.connection();
    xcb_window_t manager = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, manager, host.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto settings = host.atom("_XSETTINGS_SETTINGS");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, manager, settings, settings, 8, std::uint32_t(blob.size()),
                        blob.data());
    xcb_set_selection_owner(c, manager, host.atom("_XSETTINGS_S0"), XCB_CURRENT_TIME);
    host.sync();
}

TEST_F(X11DragOut, TheImageTakesTheDesktopsDarkTheme) {
    publishSetting(host, "Net/ThemeName", "Adwaita-dark");
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "Night"}}}}}),
              resultMessage(nullptr));
    host.moveTo(620, 150);
    auto image = paintedImageWindow();
    ASSERT_NE(image, XCB_NONE);
    EXPECT_EQ(pixel(image, 120, 2), 0xFF1E1E1Eu);
    host.release();
    promisesAfterTheEnd();
}

TEST_F(X11DragOut, OnePromisedFileTravelsByDirectSaveWithTheTokenOnTheBackendOnly) {
    test::TestCertificates certificates({"backend.test"});
    test::TlsLoopbackServer server(certificates);
    std::mutex mutex;
    std::vector<std::string> authorizations;
    server.https().Get("/api/kivo3/files/1", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            authorizations.push_back(request.get_header_value("Authorization"));
        }
        response.set_content("the report", "application/pdf");
    });
    server.start();
    test::ScopedTestTransport transport(certificates, {{"backend.test", 443, server.port()}});

    fs::path folder = home.root() / "Chosen";
    fs::create_directories(folder);
    test::XdndTarget target(display.name(), {.x = 500, .width = 400, .height = 400, .folder = folder});
    pressOnTheHostsWindow();
    object file{{"url", "https://backend.test/api/kivo3/files/1"}, {"name", "docs/report.pdf"},
                {"mimeType", "application/pdf"}};
    object args{{"items", array{object{{"title", "Report"}, {"files", array{file}}}}},
                {"backendUrl", "https://backend.test"},
                {"token", "secret"}};
    ASSERT_EQ(callAnew("drag", "drag.start", args), resultMessage(nullptr));
    // Nothing is fetched before the target asks.
    EXPECT_TRUE(authorizations.empty());
    dropAt(700, 200);

    auto drop = target.waitForDrop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->suggestedName, "report.pdf");
    EXPECT_EQ(drop->answer, "S");
    EXPECT_EQ(test::readFile(folder / "report.pdf"), "the report");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer secret"}));
    // The write took its promise out of the table.
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

// A loopback server of one file, "a.pdf", that counts how often it is fetched.
struct OneFileServer {
    explicit OneFileServer(std::string body) {
        server.http().Get("/a.pdf", [this, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
            ++fetched;
            response.set_content(body, "application/pdf");
        });
        server.start();
    }
    object file() { return object{{"url", server.url("/a.pdf")}, {"name", "a.pdf"}}; }

    test::LoopbackServer server;
    std::atomic<int> fetched = 0;
};

// The drop's folder is opened once, by its first write: when the folder is renamed and a link put
// in its place while the files are still coming, every file still goes where the target meant,
// and nothing through the link. The server holds the first two files until the folder has moved.
TEST_F(X11DragOut, AFolderReplacedByALinkMidDropGetsEveryFileAndTheLinkNone) {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    int asked = 0;
    test::LoopbackServer server;
    server.http().Get(R"(/files/\d+)", [&](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex);
        ++asked;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
        response.set_content("content of " + request.path, "text/plain");
    });
    server.start();
    Release release{mutex, changed, go};

    fs::path folder = home.root() / "Chosen", moved = home.root() / "Moved", elsewhere = home.root() / "Elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    test::XdndTarget target(display.name(), {.x = 500, .width = 400, .height = 400, .folder = folder});
    pressOnTheHostsWindow();
    array files;
    for (int n = 1; n <= 3; ++n)
        files.push_back(object{{"url", server.url("/files/" + std::to_string(n))}, {"name", "f" + std::to_string(n) + ".txt"}});
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "Three"}, {"files", files}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return asked == 2; }))
            << "the first two files were not asked for";
    }
    fs::rename(folder, moved);
    fs::create_directory_symlink(elsewhere, folder);
    release();

    auto drop = target.waitForDrop(std::chrono::seconds(60));
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->answer, "S");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(moved)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f1.txt", "f2.txt", "f3.txt"}));
    EXPECT_EQ(test::readFile(moved / "f3.txt"), "content of /files/3");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

// A drop target whose view of the files differs from the host's (another folder bound over the one
// it names, in a mount namespace of its own, as a sandbox with folders of its own): a file written
// by the host's view would land where the target does not look, so the target hears "E" and
// neither folder gets anything.
TEST_F(X11DragOut, ATargetThatSeesAnotherFolderUnderTheSamePathHearsOfAFailure) {
    OneFileServer server("the report");
    fs::path folder = home.root() / "Chosen", theirs = home.root() / "Theirs";
    fs::create_directories(folder);
    fs::create_directories(theirs);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> arguments = {KIVO_XDS_TARGET, display.name(), "500", folder.string(), theirs.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    struct Reap {
        pid_t pid;
        int fd;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
        }
    } reap{pid, out[0]};
    // One line from the target, within tens of seconds.
    auto line = [&]() -> std::string {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out[0], POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char c;
            if (::read(out[0], &c, 1) != 1) break;
            if (c == '\n') return text;
            text += c;
        }
        return text;
    };
    ASSERT_EQ(line(), "ready") << "the target in a mount namespace of its own did not start (it needs root)";
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start",
                       object{{"items", array{object{{"title", "A"}, {"files", array{server.file()}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    EXPECT_EQ(line(), "E");
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::is_empty(theirs));
}

// FAT served through FUSE, as desktops mount USB sticks (no unnamed files, no hard links, no rename
// that refuses to replace): the file lands beside the user's file of its name, and the target
// hears of success.
TEST_F(X11DragOut, OnAFuseFatStickTheFileLandsBesideTheUsersOfItsName) {
    OneFileServer server("the report");
    test::FuseFat fat(home.root() / "fat", std::uint64_t{64} << 20);
    test::writeFile(fat.folder() / "a.pdf", "the user's own");
    test::XdndTarget target(display.name(), {.x = 500, .width = 400, .height = 400, .folder = fat.folder()});
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start",
                       object{{"items", array{object{{"title", "A"}, {"files", array{server.file()}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    auto drop = target.waitForDrop(std::chrono::seconds(60));
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->answer, "S");
    EXPECT_EQ(test::readFile(fat.folder() / "a (2).pdf"), "the report");
    EXPECT_EQ(test::readFile(fat.folder() / "a.pdf"), "the user's own");
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
    // Nothing of the drop holds the stick any more, which may then be unmounted.
    auto onTheStick = [&] {
        auto prefix = fat.folder().string();
        int open = 0;
        std::error_code error;
        for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
            std::error_code ignored;
            if (fs::read_symlink(it->path(), ignored).string().starts_with(prefix)) ++open;
        }
        return open;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (onTheStick() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(onTheStick(), 0);
}

// A host that forks while a promised file downloads onto a stick: the child's exit() leaves the
// parent's file alone, and the parent's drop ends as if there had been no child.
TEST_F(X11DragOut, AForkedChildsExitLeavesTheParentsDownloadOnAFuseFatStick) {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    test::LoopbackServer server;
    server.http().Get("/held.pdf", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/pdf", [&, first = true](std::size_t,
                                                                                   httplib::DataSink& sink) mutable {
            if (!first) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return go; });
                sink.done();
                return true;
            }
            first = false;
            return sink.write("the report", 10);
        });
    });
    server.start();
    Release release{mutex, changed, go};
    test::FuseFat fat(home.root() / "fat", std::uint64_t{64} << 20);
    test::XdndTarget target(display.name(), {.x = 500, .width = 400, .height = 400, .folder = fat.folder()});
    pressOnTheHostsWindow();
    object file{{"url", server.url("/held.pdf")}, {"name", "a.pdf"}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "A"}, {"files", array{file}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    // The body's first piece is in the hidden file.
    auto writing = [&] {
        std::error_code error;
        for (fs::directory_iterator it(fat.folder(), error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && it->file_size() > 0) return true;
        return false;
    };
    ASSERT_TRUE(test::waitUntil(writing));
    std::vector<fs::path> before{fs::directory_iterator(fat.folder()), fs::directory_iterator()};

    pid_t child = ::fork();
    if (child == 0) std::exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::vector<fs::path> after{fs::directory_iterator(fat.folder()), fs::directory_iterator()};
    EXPECT_EQ(after, before) << "the child touched the parent's file";

    release();
    auto drop = target.waitForDrop(std::chrono::seconds(60));
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->answer, "S");
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(fat.folder())) found.push_back(entry.path().filename());
        return found;
    };
    test::waitUntil([&] { return names() == std::vector<std::string>{"a.pdf"}; });
    EXPECT_EQ(names(), std::vector<std::string>{"a.pdf"});
    EXPECT_EQ(test::readFile(fat.folder() / "a.pdf"), "the report");
}

// The next drag owns the drag selection from its start; a target of the drop before it that asks
// only then still gets its file.
TEST_F(X11DragOut, ATargetThatAsksAfterTheNextDragBeganStillGetsItsFile) {
    OneFileServer server("the report");
    fs::path folder = home.root() / "Chosen";
    fs::create_directories(folder);
    test::XdndTarget target(display.name(), {.x = 500, .width = 400, .height = 400, .folder = folder,
                                             .askAfter = std::chrono::milliseconds(1500)});
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start",
                       object{{"items", array{object{{"title", "A"}, {"files", array{server.file()}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    EXPECT_EQ(promisesAfterTheEnd(1), 1u);
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "Next"}}}}}),
              resultMessage(nullptr));
    host.moveTo(150, 150);

    auto drop = target.waitForDrop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->answer, "S");
    EXPECT_EQ(test::readFile(folder / "a.pdf"), "the report");
    EXPECT_EQ(server.fetched.load(), 1);
    host.release();
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

TEST_F(X11DragOut, AFileThatCannotBeFetchedIsAnErrorToTheDirectSaveTarget) {
    test::LoopbackServer server;
    server.http().Get("/missing", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    server.start();
    fs::path folder = home.root() / "Chosen";
    fs::create_directories(folder);
    test::XdndTarget target(display.name(), {.x = 500, .width = 400, .height = 400, .folder = folder});
    pressOnTheHostsWindow();
    object file{{"url", server.url("/missing")}, {"name", "gone.pdf"}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"files", array{file}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    auto drop = target.waitForDrop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->answer, "E");
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

TEST_F(X11DragOut, ADirectSaveUnderAnotherNameIsToldToFallBack) {
    fs::path folder = home.root() / "Chosen";
    fs::create_directories(folder);
    test::XdndTarget target(display.name(),
                            {.x = 500, .width = 400, .height = 400, .folder = folder, .otherName = "renamed.pdf"});
    pressOnTheHostsWindow();
    object file{{"url", "https://example.com/a.pdf"}, {"name", "a.pdf"}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"files", array{file}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    auto drop = target.waitForDrop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->answer, "F");
    EXPECT_TRUE(fs::is_empty(folder));
    // The drop was a copy that never asked for the file: the promise stays, as after any drop.
    EXPECT_EQ(promisesAfterTheEnd(1), 1u);
}

// The folder's URI may end in its terminating NUL, as libfm writes it; any other NUL is no path.
TEST_F(X11DragOut, ADirectSaveURIMayEndInOneNul) {
    OneFileServer server("the report");
    std::size_t kept = 0;
    for (auto [afterUri, answer] : {std::pair<std::string, std::string>{std::string(1, '\0'), "S"},
                                    {std::string(2, '\0'), "F"},
                                    {std::string("\0x", 2), "F"},
                                    {"%00", "F"}}) {
        SCOPED_TRACE(testing::PrintToString(afterUri));
        fs::path folder = home.root() / "Chosen";
        fs::remove_all(folder);
        fs::create_directories(folder);
        test::XdndTarget target(display.name(),
                                {.x = 500, .width = 400, .height = 400, .folder = folder, .afterUri = afterUri});
        pressOnTheHostsWindow();
        ASSERT_EQ(callAnew("drag", "drag.start",
                           object{{"items", array{object{{"title", "A"}, {"files", array{server.file()}}}}}}),
                  resultMessage(nullptr));
        dropAt(700, 200);
        auto drop = target.waitForDrop();
        ASSERT_TRUE(drop);
        EXPECT_EQ(drop->answer, answer);
        if (answer == "S") {
            EXPECT_EQ(test::readFile(folder / "a.pdf"), "the report");
            EXPECT_EQ(promisesAfterTheEnd(), 0u);
        } else {
            // The drop that never got its file keeps its promise, as any drop does.
            EXPECT_TRUE(fs::is_empty(folder));
            EXPECT_EQ(promisesAfterTheEnd(++kept), kept);
        }
    }
    EXPECT_EQ(server.fetched.load(), 1);
}

TEST_F(X11DragOut, FilesOfSeveralItemsAllGoWhereTheDirectSaveTargetSaysAndLinksBesideThemGoInTheTextAlone) {
    test::LoopbackServer server;
    server.http().Get(R"(/files/\d+)", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("content of " + request.path, "text/plain");
    });
    server.http().Get("/missing", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    server.start();
    fs::path folder = home.root() / "Chosen";
    fs::create_directories(folder);
    test::XdndTarget target(display.name(), {.x = 500, .width = 400, .height = 400, .folder = folder});
    pressOnTheHostsWindow();
    auto file = [&](int n) {
        return object{{"url", server.url("/files/" + std::to_string(n))}, {"name", "f" + std::to_string(n) + ".txt"}};
    };
    array items{object{{"title", "One"}, {"files", array{file(1), file(2)}}},
                object{{"title", "Two"}, {"url", "https://example.com/two"},
                       {"files", array{file(3), object{{"url", server.url("/missing")}, {"name", "gone.txt"}}}}}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
    dropAt(700, 200);

    auto drop = target.waitForDrop();
    ASSERT_TRUE(drop);
    // No link type, which a target would take for the drop's files and fail.
    EXPECT_EQ(drop->types,
              (std::vector<std::string>{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "XdndDirectSave0"}));
    EXPECT_EQ(drop->suggestedName, "f1.txt");
    // One file failed: the target hears of it, and that file left nothing.
    EXPECT_EQ(drop->answer, "E");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f1.txt", "f2.txt", "f3.txt"}));
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(test::readFile(folder / ("f" + std::to_string(n) + ".txt")),
                  "content of /files/" + std::to_string(n));
    EXPECT_FALSE(fs::exists(home.root() / ".cache/app.kivo.test/drops"));
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

TEST_F(X11DragOut, LinksBesideFilesTravelAsLinkTypesAndInTheText) {
    test::GtkDropTarget gtk(display.name(), 500, 0, 400, 400);
    pressOnTheHostsWindow();
    array items{object{{"title", "Naïve"}, {"body", "b"}, {"url", "https://example.com/é"},
                       {"files", array{object{{"url", "https://example.com/a.pdf"}}}}}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
    dropAt(700, 200);
    std::map<std::string, std::string> received;
    for (int i = 0; i < 3; ++i) {
        auto line = gtk.next();
        ASSERT_TRUE(line) << "the GTK target received nothing";
        if (line->contains("finished")) break;
        received[std::string(line->at("target").as_string())] = line->at("data").as_string();
    }
    // The target that takes URI lists gets the text, which carries the link: no file to open.
    EXPECT_FALSE(received.contains("text/uri-list"));
    EXPECT_EQ(received["text/plain;charset=utf-8"], "Naïve\n\nb\n\nhttps://example.com/é");
    // Nothing was asked that costs a download, and the drop keeps its promise.
    EXPECT_EQ(promisesAfterTheEnd(1), 1u);
}

// A client of the display that is not the drop target asks the drag's owner for its data.
class Requester {
public:
    explicit Requester(const std::string& display) : host_(display) {
        window_ = host_.map({.x = -50, .y = -50, .width = 10, .height = 10, .mapped = false});
    }
    // The answer to one request for XdndSelection as `type`: none when refused. For XDS the
    // request names `folder`, as a drop target does, and then puts the source's suggestion back.
    std::optional<std::string> ask(const char* type, const fs::path& folder = {}) {
        auto* c = host_.connection();
        auto selection = host_.atom("XdndSelection");
        auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        xcb_window_t source = owner ? owner->owner : XCB_NONE;
        std::free(owner);
        if (source == XCB_NONE) return std::nullopt;
        if (!folder.empty()) {
            auto uri = platform::fileUrl((folder / "report.pdf").string());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, host_.atom("XdndDirectSave0"),
                                host_.atom("text/plain"), 8, std::uint32_t(uri.size()), uri.data());
        }
        auto target = host_.atom(type);
        xcb_convert_selection(c, window_, selection, target, target, XCB_CURRENT_TIME);
        if (!folder.empty()) {
            std::string name = "report.pdf";
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, host_.atom("XdndDirectSave0"),
                                host_.atom("text/plain"), 8, std::uint32_t(name.size()), name.data());
        }
        xcb_flush(c);
        auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto* event = xcb_poll_for_event(c);
            if (!event) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            bool notify = (event->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
            auto property = notify ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property : XCB_NONE;
            std::free(event);
            if (!notify) continue;
            if (property == XCB_NONE) return std::nullopt;
            auto* reply = xcb_get_property_reply(
                c, xcb_get_property(c, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16), nullptr);
            std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                              std::size_t(xcb_get_property_value_length(reply)));
            std::free(reply);
            return value;
        }
        ADD_FAILURE() << "no answer to " << type;
        return std::nullopt;
    }

private:
    test::X11Host host_;
    xcb_window_t window_;
};

TEST_F(X11DragOut, OnlyTheDropTargetAfterTheDropSetsTheOneDownloadGoing) {
    test::LoopbackServer server;
    std::atomic<int> fetched = 0;
    std::promise<void> letGo;
    auto going = letGo.get_future().share();
    server.http().Get("/report", [&, going](const httplib::Request&, httplib::Response& response) {
        ++fetched;
        going.wait();
        response.set_content("the report", "application/pdf");
    });
    server.start();
    fs::path folder = home.root() / "Chosen", elsewhere = home.root() / "Elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    test::XdndTarget target(display.name(),
                            {.x = 500, .width = 400, .height = 400, .folder = folder, .asks = 3});
    Requester requester(display.name());
    pressOnTheHostsWindow();
    object file{{"url", server.url("/report")}, {"name", "report.pdf"}};
    array items{object{{"title", "Report"}, {"url", "https://example.com/r"}, {"files", array{file}}}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
    host.moveTo(690, 190);
    host.moveTo(700, 200);
    ASSERT_NE(paintedImageWindow(), XCB_NONE);
    // While hovering, anyone may ask as often as it likes: texts and links, never a download.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(requester.ask("XdndDirectSave0", elsewhere));
        EXPECT_FALSE(requester.ask("text/uri-list"));
    }
    EXPECT_EQ(requester.ask("UTF8_STRING"), "Report\n\nhttps://example.com/r");
    // The link goes in the text alone beside a file.
    EXPECT_FALSE(requester.ask("_NETSCAPE_URL"));
    EXPECT_EQ(fetched.load(), 0);
    host.release();
    // The drop target asked: one download runs, and still no one else starts another.
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    while (fetched.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(requester.ask("XdndDirectSave0", elsewhere));
    letGo.set_value();

    // Its later requests are answered from the one write.
    auto drop = target.waitForDrop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->answers, (std::vector<std::optional<std::string>>{"S", "S", "S"}));
    EXPECT_EQ(fetched.load(), 1);
    EXPECT_EQ(test::readFile(folder / "report.pdf"), "the report");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

TEST_F(X11DragOut, ATargetThatTakesDropsThroughAProxyGetsTheLinks) {
    test::XdndTarget target(display.name(), {.x = 500,
                                             .width = 400,
                                             .height = 400,
                                             .mode = test::XdndTarget::Mode::uriList,
                                             .throughProxy = true});
    pressOnTheHostsWindow();
    array items{object{{"title", "A"}, {"url", "https://example.com/a"}}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
    dropAt(700, 200);
    auto drop = target.waitForDrop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->types, (std::vector<std::string>{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                     "text/uri-list", "text/x-moz-url", "_NETSCAPE_URL"}));
    EXPECT_EQ(drop->answer, "https://example.com/a\r\n");
    promisesAfterTheEnd();
}

TEST_F(X11DragOut, ADropOnNoTargetEndsWithNoneAndDropsThePromises) {
    pressOnTheHostsWindow();
    object file{{"url", "https://example.com/a.pdf"}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"files", array{file, file}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
    // The drag is over: another may begin.
    pressOnTheHostsWindow();
    EXPECT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{}}}}), resultMessage(nullptr));
    host.release();
    promisesAfterTheEnd();
}

TEST_F(X11DragOut, ATargetThatRefusesTheDropIsLeftAndThePromisesGo) {
    test::XdndTarget target(display.name(),
                            {.x = 500, .width = 400, .height = 400, .mode = test::XdndTarget::Mode::refuse});
    pressOnTheHostsWindow();
    object file{{"url", "https://example.com/a.pdf"}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"files", array{file}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
    EXPECT_TRUE(target.waitForLeave());
    EXPECT_FALSE(target.waitForDrop(std::chrono::milliseconds(0)));
}

class X11DragOutWithAShortLimit : public X11DragOut {
protected:
    X11DragOutWithAShortLimit() : X11DragOut(std::chrono::milliseconds(300)) {}
};

TEST_F(X11DragOutWithAShortLimit, ATargetThatNeverFinishesIsLetGoAtTheLimit) {
    test::XdndTarget target(display.name(),
                            {.x = 500, .width = 400, .height = 400, .mode = test::XdndTarget::Mode::neverFinish});
    pressOnTheHostsWindow();
    object file{{"url", "https://example.com/a.pdf"}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"files", array{file}}}}}}),
              resultMessage(nullptr));
    dropAt(700, 200);
    ASSERT_TRUE(target.waitForDrop());
    // The drag ended at the drop, a copy: the promise waits for the target to ask.
    EXPECT_EQ(promisesAfterTheEnd(1), 1u);
    // At the limit the session lets the target go, and with it the drag's selection.
    auto* c = host.connection();
    auto selection = host.atom("XdndSelection");
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    xcb_window_t owner = XCB_NONE;
    do {
        auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        owner = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        if (owner != XCB_NONE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (owner != XCB_NONE && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(owner, XCB_NONE);
}

// A real file manager as the drop target, showing a folder of its own.
class X11DragOutToAFolder : public X11DragOut {
protected:
    static fs::path made(fs::path folder) {
        fs::create_directories(folder);
        return folder;
    }

    std::vector<std::string> namesInTheFolder() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Waits until the folder holds `names` (and nothing else, hidden files included).
    std::vector<std::string> eventually(const std::vector<std::string>& names, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto now = namesInTheFolder();
        while (now != names && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = namesInTheFolder();
        }
        return now;
    }

    // Over Thunar's list of files, a while, then the release.
    void hoverAndDrop() {
        host.moveTo(790, 240);
        host.moveTo(800, 250);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        host.moveTo(801, 251);
        host.release();
    }

    // The folder already holds the user's "image.jpg"; two items bring an "image.jpg" each and two
    // files without a name ("Attachment"). Every file lands under a free name, the user's stays.
    void takenNamesGoFree() {
        test::writeFile(folder / "image.jpg", "the user's own");
        test::LoopbackServer server;
        std::atomic<int> fetched = 0;
        server.http().Get(R"(/files/\d+)", [&](const httplib::Request& request, httplib::Response& response) {
            ++fetched;
            response.set_content("content of " + request.path, "text/plain");
        });
        server.start();
        auto file = [&](int n, const char* name) {
            object entry{{"url", server.url("/files/" + std::to_string(n))}};
            if (name) entry["name"] = name;
            return entry;
        };
        array items{object{{"title", "One"}, {"files", array{file(1, "image.jpg"), file(2, nullptr)}}},
                    object{{"title", "Two"}, {"files", array{file(3, "image.jpg"), file(4, nullptr)}}}};
        pressOnTheHostsWindow();
        ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
        hoverAndDrop();
        std::vector<std::string> all{"Attachment", "Attachment (2)", "image (2).jpg", "image (3).jpg", "image.jpg"};
        ASSERT_EQ(eventually(all, std::chrono::seconds(30)), all);
        EXPECT_EQ(promisesAfterTheEnd(), 0u);
        EXPECT_EQ(test::readFile(folder / "image.jpg"), "the user's own");
        // Each name keeps its own file's body: the images' under the image names.
        auto bodies = [&](const char* a, const char* b) {
            return std::set<std::string>{test::readFile(folder / a), test::readFile(folder / b)};
        };
        EXPECT_EQ(bodies("image (2).jpg", "image (3).jpg"),
                  (std::set<std::string>{"content of /files/1", "content of /files/3"}));
        EXPECT_EQ(bodies("Attachment", "Attachment (2)"),
                  (std::set<std::string>{"content of /files/2", "content of /files/4"}));
        EXPECT_EQ(fetched.load(), 4);
    }

    fs::path folder = made(home.root() / "Target");
};

// Debian's Thunar.
class X11DragOutToThunar : public X11DragOutToAFolder {
protected:
    test::ThunarWindow thunar{display.name(), folder, 480, 0, 500, 450};
};

// Debian's pcmanfm, in a window.
class X11DragOutToPcmanfm : public X11DragOutToAFolder {
protected:
    test::PcmanfmWindow pcmanfm{display.name(), folder, 480, 0, 500, 450};
};

// caja drawing the desktop, which shows the folder.
class X11DragOutToCajasDesktop : public X11DragOutToAFolder {
protected:
    test::CajaDesktop caja{display.name(), folder, 1000, 600};
};

// caja's desktop takes a link type for the drop, and would never ask for the file.
TEST_F(X11DragOutToCajasDesktop, AFileBesideALinkLands) {
    OneFileServer server("the report");
    pressOnTheHostsWindow();
    array items{object{{"title", "Beta page"}, {"url", "https://example.com/beta"}, {"files", array{server.file()}}}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
    hoverAndDrop();
    EXPECT_EQ(eventually({"a.pdf"}, std::chrono::seconds(30)), std::vector<std::string>{"a.pdf"});
    EXPECT_EQ(test::readFile(folder / "a.pdf"), "the report");
    EXPECT_EQ(server.fetched.load(), 1);
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

// libfm names the folder with a URI that ends in its terminating NUL.
TEST_F(X11DragOutToPcmanfm, APromisedFileLandsOnce) {
    OneFileServer server("the report");
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start",
                       object{{"items", array{object{{"title", "A"}, {"files", array{server.file()}}}}}}),
              resultMessage(nullptr));
    hoverAndDrop();
    EXPECT_EQ(eventually({"a.pdf"}, std::chrono::seconds(30)), std::vector<std::string>{"a.pdf"});
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
    EXPECT_EQ(test::readFile(folder / "a.pdf"), "the report");
    // Nothing more comes of the drop: no second copy, no second download.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(namesInTheFolder(), std::vector<std::string>{"a.pdf"});
    EXPECT_EQ(server.fetched.load(), 1);
}

TEST_F(X11DragOutToThunar, AFileStillDownloadingLongAfterTheReleaseLandsOnceAndTheDragEndsAtTheDrop) {
    // Slower than the hover and than the half minute a GTK target waits for a selection's answer;
    // a piece every second keeps it clear of the time-out without data.
    constexpr int kSeconds = 33;
    test::LoopbackServer server;
    std::atomic<int> fetched = 0, sent = 0;
    server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        ++fetched;
        response.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            if (sent == kSeconds) {
                sink.done();
                return true;
            }
            if (sent > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            ++sent;
            return sink.write("0123456789", 10);
        });
    });
    server.start();
    pressOnTheHostsWindow();
    object file{{"url", server.url("/slow")}, {"name", "slow.bin"}};
    array items{object{{"title", "Slow"}, {"files", array{file}}}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
    host.moveTo(780, 230);
    auto image = paintedImageWindow();
    ASSERT_NE(image, XCB_NONE);
    hoverAndDrop();

    // The image is gone at the release while the download runs, and the drag with it: well
    // before the download's end, however loaded the machine.
    test::waitUntil([&] { return !mapped(image); }, std::chrono::seconds(kSeconds / 2));
    EXPECT_FALSE(mapped(image));
    EXPECT_EQ(promisesAfterTheEnd(1), 1u);
    // The next drag begins once the target has asked for the file, as a person's would: until
    // then the drag selection is still the dropped drag's.
    auto asked = std::chrono::steady_clock::now() + test::patience;
    while (fetched.load() == 0 && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fetched.load(), 1);
    EXPECT_LT(sent.load(), kSeconds);
    pressOnTheHostsWindow();
    EXPECT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "Next"}}}}}),
              resultMessage(nullptr));
    host.release();

    EXPECT_EQ(eventually({"slow.bin"}, std::chrono::seconds(kSeconds + 30)), std::vector<std::string>{"slow.bin"});
    EXPECT_EQ(test::readFile(folder / "slow.bin").size(), std::size_t(kSeconds) * 10);
    EXPECT_EQ(fetched.load(), 1);
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

TEST_F(X11DragOutToThunar, ThreeFilesOfTwoItemsLandBesideALink) {
    test::LoopbackServer server;
    std::atomic<int> fetched = 0;
    server.http().Get(R"(/files/\d+)", [&](const httplib::Request& request, httplib::Response& response) {
        ++fetched;
        response.set_content("content of " + request.path, "text/plain");
    });
    server.start();
    auto file = [&](int n) {
        return object{{"url", server.url("/files/" + std::to_string(n))}, {"name", "f" + std::to_string(n) + ".txt"}};
    };
    array items{object{{"title", "One"}, {"files", array{file(1), file(2)}}},
                object{{"title", "Two"}, {"url", "https://example.com/two"}, {"files", array{file(3)}}}};
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", items}}), resultMessage(nullptr));
    host.moveTo(780, 230);
    ASSERT_NE(paintedImageWindow(), XCB_NONE);
    EXPECT_EQ(offeredTypes(),
              (std::vector<std::string>{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "XdndDirectSave0"}));
    hoverAndDrop();
    EXPECT_EQ(eventually({"f1.txt", "f2.txt", "f3.txt"}, std::chrono::seconds(30)),
              (std::vector<std::string>{"f1.txt", "f2.txt", "f3.txt"}));
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(test::readFile(folder / ("f" + std::to_string(n) + ".txt")),
                  "content of /files/" + std::to_string(n));
    EXPECT_EQ(fetched.load(), 3);
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

TEST_F(X11DragOutToThunar, TakenNamesLandUnderFreeOnesAndTheUsersFileStays) { takenNamesGoFree(); }

// Debian's Thunar showing a small FAT stick served through FUSE, as desktops mount them: the folder
// that the drops below go to is the stick's.
class X11DragOutToThunarOnAStick : public X11DragOutToAFolder {
protected:
    test::FuseFat fat{home.root() / "fat", std::uint64_t{64} << 20};
    test::ThunarWindow thunar{display.name(), folder = fat.folder(), 480, 0, 500, 450};
};

TEST_F(X11DragOutToThunarOnAStick, AFileLandsBesideTheUsersOfItsName) {
    test::writeFile(folder / "a.pdf", "the user's");
    OneFileServer server("the report");
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start",
                       object{{"items", array{object{{"title", "A"}, {"files", array{server.file()}}}}}}),
              resultMessage(nullptr));
    hoverAndDrop();
    EXPECT_EQ(eventually({"a (2).pdf", "a.pdf"}, test::patience),
              (std::vector<std::string>{"a (2).pdf", "a.pdf"}));
    EXPECT_EQ(test::readFile(folder / "a (2).pdf"), "the report");
    EXPECT_EQ(test::readFile(folder / "a.pdf"), "the user's");
    EXPECT_EQ(server.fetched.load(), 1);
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
}

TEST_F(X11DragOutToPcmanfm, TakenNamesLandUnderFreeOnesAndTheUsersFileStays) { takenNamesGoFree(); }

TEST_F(X11DragOut, WithoutTheButtonHeldOrWithoutADisplayNoDragBegins) {
    pressOnTheHostsWindow();
    host.release();
    object args{{"items", array{object{{"title", "A"}}}}};
    EXPECT_EQ(callAnew("drag", "drag.start", args), errorMessage("drag_unavailable", "The pointer drag has ended."));

    home->windowServer = platform::makeX11WindowServer(":65000");
    home->dragSessions = platform::makeX11DragSessions({":65000"});
    host.press();
    EXPECT_EQ(callAnew("drag", "drag.start", args), errorMessage("drag_unavailable", "The pointer drag has ended."));
    host.release();
}

TEST_F(X11DragOut, TheBootRemovesOnlyTheDropFoldersItMadeAndFollowsNoLink) {
    fs::path drops = home.root() / ".cache/app.kivo.test/drops";
    auto aged = [](const fs::path& path) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(25));
    };
    // Left by an earlier version: a day-old drop folder, a fresh one, and what it never made.
    fs::create_directories(drops / "old000000000");
    test::writeFile(drops / "old000000000" / "a.pdf", "a");
    aged(drops / "old000000000");
    fs::create_directories(drops / "new000000000");
    fs::create_directories(drops / "Taxes 2023");
    aged(drops / "Taxes 2023");
    fs::create_directories(drops / "old111111111" / "inside");
    aged(drops / "old111111111");
    test::installFreshCaptureHandlers();
    boot();
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    while (fs::exists(drops / "old000000000") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(fs::exists(drops / "old000000000"));
    EXPECT_TRUE(fs::exists(drops / "new000000000"));
    EXPECT_TRUE(fs::exists(drops / "Taxes 2023"));
    EXPECT_TRUE(fs::exists(drops / "old111111111" / "inside"));

    // The drops folder a link to the user's own folders: nothing there is touched.
    fs::path user = home.root() / "Documents";
    fs::create_directories(user / "abcdefghijkl");
    test::writeFile(user / "abcdefghijkl" / "return.pdf", "r");
    aged(user / "abcdefghijkl");
    fs::remove_all(drops);
    fs::create_directory_symlink(user, drops);
    platform::removeOldDropFolders(drops);
    EXPECT_TRUE(fs::exists(user / "abcdefghijkl" / "return.pdf"));
    // Nor through a link one folder up.
    fs::remove(drops);
    fs::remove_all(drops.parent_path());
    fs::create_directories(user / "drops" / "abcdefghijkl");
    aged(user / "drops" / "abcdefghijkl");
    fs::create_directory_symlink(user, drops.parent_path());
    platform::removeOldDropFolders(drops);
    EXPECT_TRUE(fs::exists(user / "drops" / "abcdefghijkl"));
    EXPECT_TRUE(fs::exists(user / "abcdefghijkl" / "return.pdf"));
}

// A key of the display's keyboard that makes `keysym`.
xcb_keycode_t keycodeOf(xcb_connection_t* c, xcb_keysym_t keysym) {
    const auto* setup = xcb_get_setup(c);
    auto count = std::uint8_t(setup->max_keycode - setup->min_keycode + 1);
    auto* mapping = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    xcb_keycode_t found = 0;
    auto* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(mapping) && !found; ++i)
        if (keysyms[i] == keysym) found = xcb_keycode_t(setup->min_keycode + i / mapping->keysyms_per_keycode);
    std::free(mapping);
    return found;
}

// Escape pressed and let go, through XTEST.
void pressEscape(xcb_connection_t* c) {
    auto escape = keycodeOf(c, 0xff1b);
    ASSERT_NE(escape, 0);
    xcb_test_fake_input(c, XCB_KEY_PRESS, escape, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, escape, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

TEST_F(X11DragOut, EscapeEndsTheDragWithNothingDropped) {
    test::GtkDropTarget target(display.name(), 500, 0, 400, 400);
    pressOnTheHostsWindow();
    object file{{"url", "https://example.com/a.pdf"}};
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "A"}, {"files", array{file}}}}}}),
              resultMessage(nullptr));
    host.moveTo(650, 150);
    host.moveTo(700, 200);
    // The session runs once its image shows.
    ASSERT_NE(paintedImageWindow(), XCB_NONE);
    ASSERT_NO_FATAL_FAILURE(pressEscape(host.connection()));
    host.sync();
    // Ended with the button still down, as a drop on nothing: the promise is gone.
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
    host.release();
    EXPECT_FALSE(target.next(std::chrono::milliseconds(1500)));
}

TEST_F(X11DragOutToThunar, EscapeOverTheFolderDropsNothing) {
    OneFileServer server("a");
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start",
                       object{{"items", array{object{{"title", "A"}, {"files", array{server.file()}}}}}}),
              resultMessage(nullptr));
    host.moveTo(790, 240);
    host.moveTo(800, 250);
    ASSERT_NE(paintedImageWindow(), XCB_NONE);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_NO_FATAL_FAILURE(pressEscape(host.connection()));
    host.sync();
    EXPECT_EQ(promisesAfterTheEnd(), 0u);
    host.moveTo(801, 251);
    host.release();
    // Thunar would have asked for the file by now, had anything been dropped.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(namesInTheFolder().empty());
    EXPECT_EQ(server.fetched.load(), 0);
}

TEST_F(X11DragOut, WithoutACompositingManagerTheImageTakesItsRoundedOutline) {
    auto* c = host.connection();
    auto shaped = [&](xcb_window_t image) {
        auto* extents = xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, image), nullptr);
        bool bounded = extents && extents->bounding_shaped;
        std::free(extents);
        return bounded;
    };
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "A"}}}}}), resultMessage(nullptr));
    host.moveTo(620, 150);
    auto image = paintedImageWindow();
    ASSERT_NE(image, XCB_NONE);
    ASSERT_TRUE(shaped(image));
    auto* reply = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, image, XCB_SHAPE_SK_BOUNDING), nullptr);
    ASSERT_TRUE(reply);
    std::vector<xcb_rectangle_t> rectangles(xcb_shape_get_rectangles_rectangles(reply),
                                            xcb_shape_get_rectangles_rectangles(reply) +
                                                xcb_shape_get_rectangles_rectangles_length(reply));
    std::free(reply);
    auto inside = [&](int x, int y) {
        return std::any_of(rectangles.begin(), rectangles.end(), [&](const xcb_rectangle_t& r) {
            return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
        });
    };
    // The corners' clear pixels are cut away; the rest of the edges and the middle stay.
    for (auto [x, y] : {std::pair{0, 0}, {239, 0}, {0, 39}, {239, 39}, {2, 2}, {237, 37}})
        EXPECT_FALSE(inside(x, y)) << x << "," << y;
    for (auto [x, y] : {std::pair{120, 0}, {120, 39}, {0, 20}, {239, 20}, {120, 20}, {5, 5}})
        EXPECT_TRUE(inside(x, y)) << x << "," << y;
    host.release();
    promisesAfterTheEnd();

    // A compositing manager draws the clear corners itself: the window keeps its rectangle.
    auto manager = host.map({.width = 1, .height = 1, .mapped = false, .pid = 1});
    xcb_set_selection_owner(c, manager, host.atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    host.sync();
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "B"}}}}}), resultMessage(nullptr));
    host.moveTo(620, 150);
    image = paintedImageWindow();
    ASSERT_NE(image, XCB_NONE);
    EXPECT_FALSE(shaped(image));
    host.release();
    promisesAfterTheEnd();
}

TEST_F(X11DragOut, AWarpedPointerCarriesTheImageAndTheDrop) {
    test::GtkDropTarget target(display.name(), 500, 0, 400, 400);
    pressOnTheHostsWindow();
    ASSERT_EQ(callAnew("drag", "drag.start", object{{"items", array{object{{"title", "Warped"}}}}}),
              resultMessage(nullptr));
    // Once the session runs: a warp makes no raw motion.
    auto image = paintedImageWindow();
    ASSERT_NE(image, XCB_NONE);
    xcb_warp_pointer(host.connection(), XCB_NONE, host.root(), 0, 0, 0, 0, 700, 200);
    host.sync();
    auto deadline = std::chrono::steady_clock::now() + test::patience;
    std::pair<int, int> at;
    do {
        auto* geometry = xcb_get_geometry_reply(host.connection(), xcb_get_geometry(host.connection(), image), nullptr);
        at = geometry ? std::pair<int, int>(geometry->x, geometry->y) : std::pair(0, 0);
        std::free(geometry);
    } while (at != std::pair(700, 160) && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(at, std::pair(700, 160));
    xcb_warp_pointer(host.connection(), XCB_NONE, host.root(), 0, 0, 0, 0, 720, 220);
    host.release();
    auto line = target.next();
    ASSERT_TRUE(line) << "the GTK target received nothing";
    EXPECT_EQ(line->at("data"), "Warped");
    promisesAfterTheEnd();
}

TEST_F(X11DragOut, WindowsOfAnotherProgramClaimingTheHostHoldNeitherTheDragNorTheMainActor) {
    home->windowServer = platform::makeX11WindowServer(display.name());
    test::WindowFlood flood(display.name(), {.windows = 20'000, .stacking = 65'536, .among = window});
    pressOnTheHostsWindow();
    object args{{"items", array{object{{"title", "A"}}}}};
    test::sendRequest("drag.flood", "drag.start", args);
    // Each question to the display waits 100 ms at most, where reading every window would take
    // seconds: a second is far above the first and far below the second, even on a loaded machine.
    auto sent = std::chrono::steady_clock::now();
    callAnew("status", "login.status");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    // The host's window is found among them; a loaded display may let a question's time run out,
    // and the user then tries again.
    auto started = test::finalMessage("drag.flood");
    test::waitUntil([&] {
        return started == resultMessage(nullptr) || (started = callAnew("drag", "drag.start", args)) == resultMessage(nullptr);
    });
    EXPECT_EQ(started, resultMessage(nullptr));
    host.release();
    promisesAfterTheEnd();
}

}  // namespace
}  // namespace kivo
