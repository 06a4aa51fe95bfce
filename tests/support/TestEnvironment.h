#pragma once
// Per-test surroundings: private HOME and XDG folders, a platform context of in-memory pieces,
// and a message log for the C reply callbacks (which carry no context).

#include "platform/core/Json.h"
#include "platform/core/Platform.h"
#include "platform/network/NetworkPath.h"
#include "tests/support/Eventually.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <sys/types.h>

namespace boost::json {
// Messages read as JSON in test failures.
inline void PrintTo(const object& value, std::ostream* out) { *out << serialize(value); }
}  // namespace boost::json

namespace kivo::test {

// Every test gets its own HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR, and its own
// in-memory defaults, pasteboard, notification centres (the distributed one a model within the
// process) and bundle information ("development" channel unless changed).
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    const std::filesystem::path& root() const { return root_; }
    platform::Platform* operator->() { return scoped_.operator->(); }
    // Replaces the bundle information keys (and the bundle's folder, which tells an app
    // extension). The default keys name the group "group.app.kivo.test".
    void setBundle(boost::json::object keys, std::filesystem::path bundlePath = {});

private:
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::string>> savedEnvironment_;
    platform::ScopedPlatform scoped_;
};

// The network path model every TemporaryHome puts in place: one for the process, as the
// process-wide network status keeps the monitor it was first made with.
std::shared_ptr<platform::ModelNetworkPathMonitor> networkModel();

// Collects every message delivered to `MessageLog::callback`.
class MessageLog {
public:
    static MessageLog& instance();
    static void callback(const char* text);

    // Hook run on the main thread inside the callback, after the message is recorded.
    void onMessage(std::function<void(const boost::json::object&)> hook);
    void clear();
    std::vector<boost::json::object> messages(const std::string& id);
    std::vector<boost::json::object> all();
    std::size_t count();
    // Waits until `id` has received a final message ("result" or "error"); returns all its
    // messages. Fails the test after `timeout`.
    std::vector<boost::json::object> waitFinal(const std::string& id,
                                               std::chrono::milliseconds timeout = patience);
    // Waits until `id` has `n` messages.
    std::vector<boost::json::object> waitCount(const std::string& id, std::size_t n,
                                               std::chrono::milliseconds timeout = patience);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<boost::json::object> messages_;
    std::function<void(const boost::json::object&)> hook_;
};

// Runs `work` on the main actor and waits for it.
void onMain(std::function<void()> work);
// Waits until every task posted to the main actor so far has run.
void drainMain();
// Waits until the test's model distributed centre has delivered every post made so far, and the
// main actor has run what they started.
void settleNotifications();

boost::json::object errorValue(const std::string& code, const std::string& message);

// Sends a request through the C function; its messages go to MessageLog.
void sendRequest(const std::string& id, const std::string& method,
                 const boost::json::value& args = boost::json::object{});
// The last message of `id` once it has received its final one, without the id; empty (and the
// test failed) when none came in time.
boost::json::object finalMessage(const std::string& id,
                                 std::chrono::milliseconds timeout = patience);
// Sends a request of its own, "<id>.<n>" with n counting the calls of the process, and returns its
// final message as finalMessage does.
boost::json::object callAnew(const std::string& id, const std::string& method,
                             const boost::json::value& args = boost::json::object{});
// A message as finalMessage returns it: the result `value`, or the error of `code` and `message`.
boost::json::object resultMessage(const boost::json::value& value);
boost::json::object errorMessage(const std::string& code, const std::string& message);
boost::json::object withoutId(boost::json::object message);
// The first message `event` of `id`, without the id, once it has come; empty (and the test
// failed) when none came in time.
boost::json::object waitEvent(const std::string& id, const std::string& event,
                              std::chrono::milliseconds timeout = patience);

// Runs `work` in `count` child processes (forked) that start together; returns their exit codes
// (-1 for a child that did not exit normally).
std::vector<int> inProcesses(int count, const std::function<int(int)>& work);

// Child processes forked now, each waiting to run `work` until `release`. A child keeps only the
// forking thread, and any lock another thread held at the fork stays held in it (the sanitizer's
// allocator's among them): fork before the test starts threads of its own (a bus connection),
// release once they run.
class ChildProcesses {
public:
    ChildProcesses(int count, const std::function<int(int)>& work);
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;
    void release();
    // Releases them if not yet done and returns their exit codes.
    std::vector<int> wait();

private:
    int gate_ = -1;
    std::vector<pid_t> children_;
};

}  // namespace kivo::test
