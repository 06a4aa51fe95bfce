// A drop whose files' names are taken, by one another or by what the folder holds, played on a
// private X display: the library's own XDND session, the pointer through XTEST, and an XDS target
// of the tests' own.

#include "tests/bridge/CaptureFixture.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/DragGesture.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/X11Host.h"
#include "tests/support/XdndTarget.h"

#include "platform/desktop/Dragging.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/desktop/Windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;

class DragOutTakenNames : public test::CaptureTest {
protected:
    DragOutTakenNames() {
        test::installProductionRouter();
        home->windowServer = platform::makeX11WindowServer(display.name(), test::patience);
        home->eventMonitor = platform::makeX11EventMonitor(display.name());
        home->dragSessions = platform::makeX11DragSessions({display.name(), std::chrono::seconds(30)});
        boot();
        host.map({.width = 400, .height = 400});
    }
    ~DragOutTakenNames() override {
        home->eventMonitor.reset();
        home->dragSessions.reset();
        test::drainMain();
    }

    test::ScopedVariable x11Session{"WAYLAND_DISPLAY", std::nullopt};
    test::VirtualDisplay display{"1000x600x24"};
    test::X11Host host{display.name()};
};

TEST_F(DragOutTakenNames, EveryFileLandsUnderAFreeNameAndTheTargetHearsOfSuccess) {
    test::LoopbackServer server;
    server.http().Get(R"(/files/\d+)", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("content of " + request.path, "text/plain");
    });
    server.start();
    fs::path folder = home.root() / "Chosen";
    fs::create_directories(folder);
    test::writeFile(folder / "image.jpg", "the user's own");
    test::XdndTarget target(display.name(), {.x = 500, .width = 400, .height = 400, .folder = folder});

    // Two items with an "image.jpg" each, and two files without a name ("Attachment").
    auto file = [&](int n, const char* name) {
        object entry{{"url", server.url("/files/" + std::to_string(n))}};
        if (name) entry["name"] = name;
        return entry;
    };
    array items{object{{"title", "One"}, {"files", array{file(1, "image.jpg"), file(2, nullptr)}}},
                object{{"title", "Two"}, {"files", array{file(3, "image.jpg"), file(4, nullptr)}}}};
    // The press must reach the event monitor before the drag can begin; one made before the
    // monitor listens is never seen, and is made again.
    ASSERT_TRUE(test::pressUntilSeen(host, 100, 100, [&] {
        return test::callAnew("drag", "drag.start", object{{"items", items}}) == test::resultMessage(nullptr);
    }));
    host.moveTo(695, 195);
    host.moveTo(700, 200);
    host.release();

    auto drop = target.waitForDrop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->answer, "S");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Attachment", "Attachment (2)", "image (2).jpg", "image (3).jpg",
                                                "image.jpg"}));
    EXPECT_EQ(test::readFile(folder / "image.jpg"), "the user's own");
    std::multiset<std::string> bodies;
    for (const auto& name : names)
        if (name != "image.jpg") bodies.insert(test::readFile(folder / name));
    EXPECT_EQ(bodies, (std::multiset<std::string>{"content of /files/1", "content of /files/2", "content of /files/3",
                                                  "content of /files/4"}));
}

}  // namespace
}  // namespace kivo
