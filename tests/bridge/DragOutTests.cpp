// drag.start through the C functions: the pointer drag the event monitor saw, a drop that asks for
// every promised file at once, and each file downloaded over HTTPS into the drop's folder.

#include "tests/bridge/CaptureFixture.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/Files.h"
#include "tests/support/TlsLoopback.h"

#include "platform/desktop/Dragging.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/desktop/Windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// Drives drag.start against a model window server and model drag sessions held by the fixture, so
// tests set the pointer and buttons and trigger drops themselves. boot() comes after both are
// placed in home.
class DragOut : public test::CaptureTest {
protected:
    DragOut() {
        test::installProductionRouter();
        test::installFreshCaptureHandlers();
        platform::WindowInfo window;
        window.number = 7;
        window.frame = {{0, 0}, {1200, 800}};
        // Window 7 is the one the events in pressAndDrag name.
        window.contentView = platform::Rect{{0, 0}, {1200, 780}};
        windows->list = {window};
        home->windowServer = windows;
        home->dragSessions = sessions;
        boot();
    }

    // The page's pointer drag as the host's window system reports it.
    void pressAndDrag() {
        // Buttons and pointer are set before the events so that a query of the window server
        // agrees with them. The events are a left press at (300, 400) and then a drag to (304,
        // 398) on window 7, dispatched on the main thread.
        windows->buttons = platform::leftMouseButton;
        windows->pointer = {300, 400};
        onMain([this] {
            auto& events = *home->eventMonitor;
            events.dispatch({platform::EventType::leftMouseDown, 7, 300, 400, 1.0});
            events.dispatch({platform::EventType::leftMouseDragged, 7, 304, 398, 1.1});
        });
    }

    std::shared_ptr<platform::ModelWindowServer> windows = std::make_shared<platform::ModelWindowServer>();
    std::shared_ptr<platform::ModelDragSessions> sessions = std::make_shared<platform::ModelDragSessions>();
};

TEST_F(DragOut, WithoutAPointerDragTheDragHasEnded) {
    object args{{"items", array{object{{"title", "A"}}}}};
    EXPECT_EQ(callAnew("drag", "drag.start", args), errorMessage("drag_unavailable", "The pointer drag has ended."));
    pressAndDrag();
    // Releasing the button after a real drag also makes the drag count as ended.
    windows->buttons = 0;
    EXPECT_EQ(callAnew("drag", "drag.start", args), errorMessage("drag_unavailable", "The pointer drag has ended."));
    // Neither refusal opened a session.
    EXPECT_TRUE(sessions->sessions().empty());
}

TEST_F(DragOut, TenPromisedFilesDroppedAtOnceAllArriveWithTheTokenOnTheBackendOnly) {
    test::TestCertificates certificates({"backend.test", "cdn.test"});
    test::TlsLoopbackServer server(certificates);
    std::mutex mutex;
    std::multiset<std::string> authorizations;
    // The regex covers both hosts' paths, and group 2 is the file number. A missing Authorization
    // header is recorded as an empty string.
    server.https().Get(R"(/(api/kivo3/files|public)/(\d+))", [&](const httplib::Request& request, httplib::Response& r) {
        {
            std::lock_guard lock(mutex);
            authorizations.insert(request.get_header_value("Authorization"));
        }
        r.set_content("file " + std::string(request.matches[2]), "application/octet-stream");
    });
    server.start();
    // Both names resolve, on port 443, to the one loopback server, whose certificates cover both.
    test::ScopedTestTransport transport(certificates, {{"backend.test", 443, server.port()}, {"cdn.test", 443, server.port()}});

    // Two kivoes of five files each; the last two of the second are on another host.
    array items;
    for (int k = 0; k < 2; ++k) {
        array files;
        for (int f = 0; f < 5; ++f) {
            int n = k * 5 + f;
            // n runs from 0 to 9. Files 8 and 9 go to cdn.test, and the other eight go to the
            // backend.
            std::string url = n >= 8 ? "https://cdn.test/public/" + std::to_string(n)
                                     : "https://backend.test/api/kivo3/files/" + std::to_string(n);
            // The folder part of each name does not survive: the files land flat as file-n.bin.
            files.push_back(object{{"url", url}, {"name", "folder/file-" + std::to_string(n) + ".bin"}});
        }
        items.push_back(object{{"title", "Kivo " + std::to_string(k)}, {"files", files}});
    }
    pressAndDrag();
    object args{{"items", items}, {"backendUrl", "https://backend.test"}, {"token", "secret"}};
    ASSERT_EQ(callAnew("drag", "drag.start", args), resultMessage(nullptr));
    ASSERT_EQ(sessions->sessions().size(), 1u);
    // The session carries 12 items for the 2 kivoes and their 10 files, while exactly one promise
    // per file waits.
    EXPECT_EQ(sessions->sessions()[0].items.size(), 12u);
    onMain([] { EXPECT_EQ(NativeDrag::shared().promises.size(), 10u); });

    fs::path destination = home.root() / "Desktop";
    fs::create_directories(destination);
    std::mutex reportMutex;
    std::vector<std::optional<platform::PlatformError>> reports;
    onMain([&] {
        // The drop asks for every promise at once. Its callback may run off the test thread, hence
        // reportMutex.
        sessions->drop(0, platform::DragOperation::copy, destination,
                       [&](std::size_t, std::optional<platform::PlatformError> error) {
                           std::lock_guard lock(reportMutex);
                           reports.push_back(std::move(error));
                       });
    });
    // A promise leaves the list before its target hears of it: both are waited for.
    test::waitUntil(
        [&] {
            bool done = false;
            // promises is read only from the main thread, as everywhere in these tests.
            onMain([&] { done = NativeDrag::shared().promises.empty(); });
            std::lock_guard lock(reportMutex);
            return done && reports.size() == 10u;
        },
        test::patience, std::chrono::milliseconds(5));

    std::lock_guard lock(reportMutex);
    ASSERT_EQ(reports.size(), 10u);
    for (auto& error : reports) EXPECT_FALSE(error) << error->what();
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(destination)) names.insert(entry.path().filename().string());
    std::set<std::string> expected;
    for (int n = 0; n < 10; ++n) {
        expected.insert("file-" + std::to_string(n) + ".bin");
        EXPECT_EQ(test::readFile(destination / ("file-" + std::to_string(n) + ".bin")), "file " + std::to_string(n));
    }
    EXPECT_EQ(names, expected);
    // The token goes only to the backendUrl host: eight Bearer headers for backend.test and two
    // empty ones for cdn.test.
    EXPECT_EQ(authorizations, (std::multiset<std::string>{"Bearer secret", "Bearer secret", "Bearer secret",
                                                          "Bearer secret", "Bearer secret", "Bearer secret",
                                                          "Bearer secret", "Bearer secret", "", ""}));
    // With every promise fulfilled, the drag no longer counts as active.
    onMain([] { EXPECT_FALSE(NativeDrag::shared().active); });
}

}  // namespace
}  // namespace kivo
