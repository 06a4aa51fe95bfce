/*
 * Tests the pasteboard item and ModelDragSessions, an in-memory model of drag sessions. The
 * fixture puts a ModelWindowServer with its pointer at (30, 40) into the test home, and the
 * session's end point is read from it. Each file promise has a RecordingDelegate that logs name
 * requests on the main actor and records writes on a two-thread pool. RecordingSource logs each
 * session end, and the report callback collects the outcome of each item's write on the main
 * actor. Sessions are begun, dropped or cancelled on the main actor; the tests then join the pool
 * and drain the main actor so that every report arrives before the checks.
 */
#include "platform/core/MainActor.h"
#include "platform/desktop/Dragging.h"
#include "platform/desktop/Windows.h"
#include "tests/support/TestEnvironment.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::platform {
namespace {

using test::drainMain;
using test::onMain;

TEST(DragPasteboardItem, SettingATypeAgainReplacesItsString) {
    DragPasteboardItem item;
    item.setString("one", "public.utf8-plain-text");
    item.setString("https://a.example", "public.url");
    item.setString("two", "public.utf8-plain-text");
    using Strings = std::vector<std::pair<std::string, std::string>>;
    // Setting a type that is already present replaces its string in place, so plain text keeps its
    // first position even though it was set last.
    EXPECT_EQ(item.strings, (Strings{{"public.utf8-plain-text", "two"}, {"public.url", "https://a.example"}}));
    ASSERT_TRUE(item.string("public.url"));
    EXPECT_EQ(*item.string("public.url"), "https://a.example");
    // string() returns a pointer, which is null for a type that was never set.
    EXPECT_EQ(item.string("public.html"), nullptr);
}

// Records what the session asks, on which thread, and ends each write with its own outcome.
class RecordingDelegate final : public FilePromiseDelegate {
public:
    // log_ and queue_ are references, so the caller's vector and pool must outlive the delegate.
    RecordingDelegate(std::string name, boost::asio::thread_pool& queue, std::optional<PlatformError> outcome,
                      std::vector<std::string>& log)
        : name_(std::move(name)), queue_(queue), outcome_(std::move(outcome)), log_(log) {}

    // The session runs writePromise on this pool.
    boost::asio::any_io_executor operationQueue() override { return queue_.get_executor(); }
    std::string fileName(std::string_view type) override {
        EXPECT_TRUE(MainActor::isOnMain());
        log_.push_back("name " + name_ + " " + std::string(type));
        return name_;
    }
    // Runs on a pool thread and calls completion at once with the outcome given at construction; a
    // nullopt outcome means success.
    void writePromise(std::shared_ptr<DropFolder> destination, PromiseCompletionHandler completion) override {
        EXPECT_FALSE(MainActor::isOnMain());
        // The pool has two threads, so writes may be recorded concurrently.
        std::lock_guard lock(writesMutex);
        writes.push_back(destination->path());
        completion(outcome_);
    }

    std::mutex writesMutex;
    std::vector<std::filesystem::path> writes;

private:
    std::string name_;
    boost::asio::thread_pool& queue_;
    std::optional<PlatformError> outcome_;
    std::vector<std::string>& log_;
};

class RecordingSource final : public DraggingSource {
public:
    explicit RecordingSource(std::vector<std::string>& log) : log_(log) {}
    // Whatever the context, the source offers copy only.
    DragOperation sourceOperationMask(DraggingContext) override { return DragOperation::copy; }
    void sessionEnded(Point point, DragOperation operation) override {
        // Logs the operation as its integer and the end point truncated to whole numbers.
        log_.push_back("ended " + std::to_string(static_cast<int>(operation)) + " at " +
                       std::to_string(int(point.x)) + "," + std::to_string(int(point.y)));
    }

private:
    std::vector<std::string>& log_;
};

class ModelDragSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto windows = std::make_shared<ModelWindowServer>();
        windows->pointer = {30, 40};
        // The session reads the pointer from this server when it ends, which gives the "at 30,40"
        // in the logs.
        home->windowServer = windows;
    }

    // A plain pasteboard item with no file promise: it gets no name request, no write and no
    // report.
    DraggingItem text() { return {DragPasteboardItem{}, {}, {}}; }
    DraggingItem file(const std::shared_ptr<FilePromiseDelegate>& delegate, std::string type = "public.data") {
        return {FilePromiseProvider{std::move(type), delegate}, {}, {}};
    }

    test::TemporaryHome home;
    ModelDragSessions sessions;
    boost::asio::thread_pool queue{2};
    std::vector<std::string> log;
    RecordingSource source{log};
    std::map<std::size_t, std::optional<PlatformError>> reports;
    // Reports are keyed by item index, and emplace keeps only the first report for an index.
    ModelDragSessions::WriteReport report = [this](std::size_t item, std::optional<PlatformError> error) {
        EXPECT_TRUE(MainActor::isOnMain());
        reports.emplace(item, std::move(error));
    };
};

TEST_F(ModelDragSessionsTest, ADropAsksEachPromiseInOrderThenEndsAndReportsEveryWrite) {
    auto good = std::make_shared<RecordingDelegate>("a.pdf", queue, std::nullopt, log);
    auto failing =
        std::make_shared<RecordingDelegate>("b.txt", queue, PlatformError::file(file_error::readUnknown), log);
    auto gone = std::make_shared<RecordingDelegate>("c", queue, std::nullopt, log);
    onMain([&] {
        MouseEvent event{EventType::leftMouseDragged, 4, 1, 2, 3};
        // Item indexes: 0 text, 1 good, 2 gone, 3 text, 4 failing.
        std::vector<DraggingItem> items{text(), file(good, "com.adobe.pdf"), file(gone), text(), file(failing)};
        sessions.beginDraggingSession(4, std::move(items), event, source);
        ASSERT_EQ(sessions.sessions().size(), 1u);
        EXPECT_EQ(sessions.sessions()[0].window, 4);
        EXPECT_EQ(sessions.sessions()[0].event, event);
        EXPECT_EQ(sessions.sessions()[0].source, &source);
        EXPECT_FALSE(sessions.sessions()[0].ended);
    });
    std::weak_ptr<RecordingDelegate> watched = gone;
    // The session holds gone only weakly: dropping the test's reference destroys the delegate
    // before the drop.
    gone.reset();
    ASSERT_TRUE(watched.expired());

    // The drop asks each live promise for its name, in item order, on the main actor, and then
    // hands the writes to the pool.
    onMain([&] { sessions.drop(0, DragOperation::copy, "/drop/here", report); });
    // The write keeps its delegate alive; reports hop to the main actor.
    queue.join();
    drainMain();

    // gone was never asked for its name. The end is logged with copy, which shows as 1.
    EXPECT_EQ(log, (std::vector<std::string>{"name a.pdf com.adobe.pdf", "name b.txt public.data",
                                             "ended 1 at 30,40"}));
    EXPECT_TRUE(sessions.sessions()[0].ended);
    EXPECT_EQ(good->writes, std::vector<std::filesystem::path>{"/drop/here"});
    EXPECT_EQ(failing->writes, std::vector<std::filesystem::path>{"/drop/here"});
    // One report per file promise (items 1, 2 and 4) and none for text items; the destroyed
    // delegate's item reports noSuchFile.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_FALSE(reports.at(1));
    ASSERT_TRUE(reports.at(2));
    EXPECT_EQ(reports.at(2)->domain, file_error::domain);
    EXPECT_EQ(reports.at(2)->code, file_error::noSuchFile);
    ASSERT_TRUE(reports.at(4));
    EXPECT_EQ(reports.at(4)->code, file_error::readUnknown);
}

TEST_F(ModelDragSessionsTest, ASessionEndsOnceAndWithoutADropNothingIsAsked) {
    auto promise = std::make_shared<RecordingDelegate>("a", queue, std::nullopt, log);
    onMain([&] {
        sessions.beginDraggingSession(1, {file(promise)}, MouseEvent{}, source);
        sessions.beginDraggingSession(1, {file(promise)}, MouseEvent{}, source);
        // A drop with none ends session 0 without asking names or writing anything, and cancel
        // ends session 1.
        sessions.drop(0, DragOperation::none, "/drop", report);
        sessions.cancel(1);
        // Both have ended: neither a drop nor a cancel tells the source again.
        sessions.drop(0, DragOperation::copy, "/drop", report);
        sessions.drop(1, DragOperation::copy, "/drop", report);
        sessions.cancel(0);
        // An index with no session is ignored.
        sessions.cancel(7);
    });
    queue.join();
    drainMain();
    // One end per session, with none logged as 0.
    EXPECT_EQ(log, (std::vector<std::string>{"ended 0 at 30,40", "ended 0 at 30,40"}));
    EXPECT_TRUE(promise->writes.empty());
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace kivo::platform
