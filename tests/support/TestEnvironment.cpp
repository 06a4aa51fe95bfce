/*
 * TemporaryHome points HOME, the XDG folders and TMPDIR at a fresh random folder, installs model
 * platform services into scoped_, and on destruction restores the variables and removes the
 * folder. MessageLog collects every JSON message the native library sends through its static
 * callback, and its wait methods block on a condition variable until a request's messages arrive.
 * The request helpers serialize a request, hand it to kivo_native_request with that callback, and
 * read the answers back from the log. ChildProcesses forks workers that all start once a pipe
 * closes.
 */
#include "tests/support/TestEnvironment.h"

#include "kivo_native.h"

#include "platform/clipboard/Pasteboard.h"
#include "platform/core/MainActor.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/dbus/Services.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/Dragging.h"
#include "platform/desktop/EventMonitor.h"
#include "platform/desktop/Windows.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/intents/AppShortcuts.h"
#include "platform/network/NetworkPath.h"
#include "platform/notifications/UserNotifications.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <future>
#include <random>
#include <thread>

namespace kivo::test {

namespace fs = std::filesystem;

TemporaryHome::TemporaryHome() {
    // Seeded once per process and shared by every home, so successive homes in one process get
    // different folder names.
    static std::mt19937_64 random{std::random_device{}()};
    root_ = fs::temp_directory_path() / ("kivo-test-" + std::to_string(random()));
    fs::create_directories(root_ / "tmp");
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
        const char* old = std::getenv(name);
        // An unset variable is saved as empty, and the destructor removes every variable saved
        // empty.
        savedEnvironment_.emplace_back(name, old ? old : "");
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    scoped_->defaults = platform::makeMemoryUserDefaultsStore();
    scoped_->pasteboard = platform::makeModelPasteboard();
    scoped_->notifications = std::make_shared<platform::NotificationCenter>();
    scoped_->distributed = platform::makeModelDistributedNotificationCenter();
    scoped_->eventMonitor = platform::makeModelEventMonitor();
    // The desktop's X display, where the test runs on one, stays out of every test but its own.
    scoped_->windowServer = platform::makeHostWindowServer();
    scoped_->dragSessions = platform::makeModelDragSessions();
    // The network model is one per process, so every home and the test that drives it see the same
    // one.
    scoped_->network = networkModel();
    scoped_->userNotifications = platform::makeModelUserNotificationCenter();
    scoped_->appShortcuts = platform::makeModelAppShortcutsRegistry();
    scoped_->services = platform::makeModelServices();
    // A test never opens the desktop's file manager by accident.
    scoped_->fileManager = std::make_shared<platform::ModelFileManager>();
    setBundle({{"BundleIdentifier", "app.kivo.test"},
               {"KivoDistributionChannel", "development"},
               {"KivoAppGroupIdentifier", "group.app.kivo.test"}});
}

TemporaryHome::~TemporaryHome() {
    for (auto& [name, value] : savedEnvironment_) {
        if (value.empty()) ::unsetenv(name.c_str());
        else ::setenv(name.c_str(), value.c_str(), 1);
    }
    // A program the test started may still be writing its last files here (a settings daemon that
    // a file manager's bus started ends after the bus), later on a loaded machine.
    waitUntil(
        [&] {
            // Removal is retried every 10 ms until the folder is gone or patience runs out; errors
            // are ignored, so a busy file only means another try.
            std::error_code ignored;
            fs::remove_all(root_, ignored);
            return !fs::exists(root_, ignored);
        },
        patience, std::chrono::milliseconds(10));
}

void TemporaryHome::setBundle(boost::json::object keys, std::filesystem::path bundlePath) {
    scoped_->bundle = std::make_shared<platform::BundleInfo>(std::move(keys), std::move(bundlePath));
}

std::shared_ptr<platform::ModelNetworkPathMonitor> networkModel() {
    static auto model = platform::makeModelNetworkPathMonitor();
    return model;
}

MessageLog& MessageLog::instance() {
    // Allocated and never deleted, so the log stays usable during static destruction.
    static MessageLog* log = new MessageLog;
    return *log;
}

void MessageLog::callback(const char* text) {
    auto& log = instance();
    // Each message must be a JSON object; parse or as_object throws otherwise.
    auto parsed = boost::json::parse(text).as_object();
    std::function<void(const boost::json::object&)> hook;
    {
        std::lock_guard lock(log.mutex_);
        log.messages_.push_back(parsed);
        // The hook is copied under the lock and called outside it, so a hook may call back into
        // the log without deadlocking.
        hook = log.hook_;
    }
    if (hook) hook(parsed);
    log.changed_.notify_all();
}

void MessageLog::onMessage(std::function<void(const boost::json::object&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void MessageLog::clear() {
    std::lock_guard lock(mutex_);
    // Clearing also drops the hook, so one test's hook does not fire in the next.
    messages_.clear();
    hook_ = nullptr;
}

std::vector<boost::json::object> MessageLog::messages(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<boost::json::object> out;
    for (auto& m : messages_)
        if (m.at("id").as_string() == id) out.push_back(m);
    return out;
}

std::vector<boost::json::object> MessageLog::all() {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::size_t MessageLog::count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

namespace {
bool isFinal(const boost::json::object& m) {
    auto& event = m.at("event").as_string();
    // Final means a result, or an error whose code is not serialization_error; such an error does
    // not end a wait.
    return event == "result" || (event == "error" && m.at("value").at("code") != "serialization_error");
}
}  // namespace

std::vector<boost::json::object> MessageLog::waitFinal(const std::string& id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto done = [&] {
        for (auto& m : messages_)
            if (m.at("id").as_string() == id && isFinal(m)) return true;
        return false;
    };
    // On timeout the test fails, but the messages that did arrive are still returned.
    if (!changed_.wait_for(lock, timeout, done)) ADD_FAILURE() << "no final message for " << id;
    std::vector<boost::json::object> out;
    for (auto& m : messages_)
        if (m.at("id").as_string() == id) out.push_back(m);
    return out;
}

std::vector<boost::json::object> MessageLog::waitCount(const std::string& id, std::size_t n,
                                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto matching = [&] {
        std::vector<boost::json::object> out;
        for (auto& m : messages_)
            if (m.at("id").as_string() == id) out.push_back(m);
        return out;
    };
    // Every message for the id counts, final or not; on timeout the test fails and what arrived is
    // returned.
    if (!changed_.wait_for(lock, timeout, [&] { return matching().size() >= n; }))
        ADD_FAILURE() << "fewer than " << n << " messages for " << id;
    return matching();
}

void onMain(std::function<void()> work) {
    std::promise<void> done;
    // The lambda captures by reference, so waiting on the future before returning keeps work and
    // done alive until the task has run.
    platform::MainActor::post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void drainMain() {
    // Tasks may post further tasks; a few rounds let a chain of them settle.
    for (int i = 0; i < 8; ++i) onMain([] {});
}

void settleNotifications() {
    // Twice: a task of the main actor may post again.
    for (int round = 0; round < 2; ++round) {
        // Only the model center can be waited on; any other center goes straight to draining the
        // main actor.
        auto model = std::dynamic_pointer_cast<platform::ModelDistributedNotificationCenter>(
            platform::Platform::current().distributed);
        if (model) model->waitUntilDelivered();
        drainMain();
    }
}

boost::json::object errorValue(const std::string& code, const std::string& message) {
    return {{"code", code}, {"message", message}};
}

void sendRequest(const std::string& id, const std::string& method, const boost::json::value& args) {
    auto text = boost::json::serialize(boost::json::object{{"id", id}, {"method", method}, {"args", args}});
    kivo_native_request(text.c_str(), MessageLog::callback);
}

boost::json::object finalMessage(const std::string& id, std::chrono::milliseconds timeout) {
    auto messages = MessageLog::instance().waitFinal(id, timeout);
    // Empty when nothing arrived for the id; otherwise the last message, which is the final one
    // unless the wait timed out.
    if (messages.empty()) return {};
    return withoutId(std::move(messages.back()));
}

boost::json::object callAnew(const std::string& id, const std::string& method, const boost::json::value& args) {
    static std::atomic<int> calls{0};
    std::string unique = id;
    unique += '.';
    // A process-wide counter appended to the id, so that "sync" on the third call overall becomes
    // "sync.3", keeps repeated calls from reading each other's messages in the shared log.
    unique += std::to_string(++calls);
    sendRequest(unique, method, args);
    return finalMessage(unique);
}

boost::json::object resultMessage(const boost::json::value& value) {
    return {{"event", "result"}, {"value", value}};
}

boost::json::object errorMessage(const std::string& code, const std::string& message) {
    return {{"event", "error"}, {"value", errorValue(code, message)}};
}

boost::json::object withoutId(boost::json::object message) {
    message.erase("id");
    return message;
}

boost::json::object waitEvent(const std::string& id, const std::string& event, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& m : MessageLog::instance().messages(id))
            if (m.at("event") == event.c_str()) return withoutId(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no " << event << " for " << id;
    return {};
}

std::vector<int> inProcesses(int count, const std::function<int(int)>& work) {
    ChildProcesses children(count, work);
    return children.wait();
}

ChildProcesses::ChildProcesses(int count, const std::function<int(int)>& work) {
    // The main actor idles meanwhile (unless it is the forking thread): it holds no lock at the fork.
    if (!platform::MainActor::isOnMain()) drainMain();
    int gate[2];
    // The children block reading the gate until the parent closes its write end (release or wait),
    // which gives them end-of-file so all start together; reads interrupted by a signal are
    // retried.
    EXPECT_EQ(::pipe(gate), 0);
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        // _exit skips the parent's atexit handlers and static destructors in the child; only the
        // low eight bits of work's result reach the parent as the exit status.
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(work(i));
        }
        children_.push_back(pid);
    }
    ::close(gate[0]);
    gate_ = gate[1];
}

// Destruction waits too, so children are released and reaped even when a test never calls wait().
ChildProcesses::~ChildProcesses() { wait(); }

void ChildProcesses::release() {
    // Setting -1 makes a second release, as wait() after release(), close nothing.
    if (gate_ >= 0) ::close(gate_);
    gate_ = -1;
}

std::vector<int> ChildProcesses::wait() {
    release();
    std::vector<int> codes;
    for (pid_t pid : children_) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that ended without exiting, as by a signal, is reported as -1.
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    // Cleared so that the destructor's later wait() reaps nothing twice and returns an empty list.
    children_.clear();
    return codes;
}

}  // namespace kivo::test

// Fontconfig keeps what it loads for the process, which the drag image's text layout loads.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
