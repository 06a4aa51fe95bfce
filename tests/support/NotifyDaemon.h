#pragma once
// The desktop's notification service on a private session bus, stood in for by python-dbusmock's
// notification_daemon template, with the log of the calls it received and the signals it emits
// when the user clicks or closes a notification.

#include "platform/core/MainActor.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo::test {

// The desktop's notification service, stood in for by python-dbusmock's template, with the log
// of the calls it received.
class NotifyDaemon {
public:
    // To whom the service sends ActionInvoked and NotificationClosed: everyone (as GNOME's,
    // KDE's and most others do), or only the connection that called Notify for that notification
    // (as dunst does).
    enum class Signals { toEveryone, toCaller };

    explicit NotifyDaemon(const PrivateSessionBus& bus, const std::filesystem::path& log,
                          Signals signals = Signals::toEveryone)
        : log_(log), signals_(signals) {
        const std::string toCaller =
            (std::filesystem::path(KIVO_SOURCE_DIR) / "tests/support/notify_daemon_to_caller.py").string();
        const char* templateName = signals == Signals::toCaller ? toCaller.c_str() : "notification_daemon";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", templateName, "-l", log_.c_str(),
                    nullptr);
            ::_exit(127);
        }
        for (auto until = std::chrono::steady_clock::now() + patience;
             !running_ && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            running_ = bus.hasOwner("org.freedesktop.Notifications");
    }
    ~NotifyDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::kill(pid_, SIGCONT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return running_; }

    // The service stops answering while it keeps its name, as a hung or swapping one does, and
    // goes on.
    void stop() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // From now on Notify fails with this error, as a full screen makes some services refuse.
    void refuseNotify(const std::string& error, const std::string& message) {
        replaceNotify("raise dbus.exceptions.DBusException('" + message + "', name='" + error + "')");
    }
    // From now on Notify shows notifications again, as the template's does.
    void acceptNotify() {
        replaceNotify("if args[1]:\n    ret = args[1]\nelse:\n    ret = self.next_id\n    self.next_id += 1\n");
    }

    // The calls received so far, without their time stamps.
    std::vector<std::string> calls(const std::string& method) const {
        std::vector<std::string> out;
        std::error_code missing;
        if (!std::filesystem::exists(log_, missing)) return out;
        std::istringstream in(readFile(log_));
        for (std::string line; std::getline(in, line);) {
            auto space = line.find(' ');
            if (space != std::string::npos && line.compare(space + 1, method.size() + 1, method + " ") == 0)
                out.push_back(line.substr(space + 1));
        }
        return out;
    }

    // The calls received, once there are at least `count` (or 30 s have passed): calls reach the
    // service while the caller goes on.
    std::vector<std::string> calls(const std::string& method, std::size_t count) const {
        auto out = calls(method);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             out.size() < count && std::chrono::steady_clock::now() < until; out = calls(method))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return out;
    }

    // The service emits a signal, as when the user clicks or closes a notification: to everyone,
    // or to the caller of that notification (nothing for one that no one showed).
    void emit(const char* member, const char* signature, std::uint32_t id, const char* action, std::uint32_t reason) {
        sd_bus* bus = nullptr;
        ASSERT_GE(sd_bus_open_user(&bus), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const bool click = std::string(signature) == "us";
        int r;
        if (signals_ == Signals::toCaller) {
            const std::string argument = click ? action : std::to_string(reason);
            r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.DBus.Mock", "EmitToCaller", &error, nullptr, "sus", member, id,
                                   argument.c_str());
        } else {
            r = click ? sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                                           "org.freedesktop.Notifications", member, signature, 2, "u", id, "s", action)
                      : sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                                           "org.freedesktop.Notifications", member, signature, 2, "u", id, "u", reason);
        }
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
    }

    // The service tells of `count` clicks on notification `id` as fast as it can; returns once it
    // has sent them all.
    void flood(std::uint32_t id, std::uint32_t count) {
        sd_bus* bus = nullptr;
        ASSERT_GE(sd_bus_open_user(&bus), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.DBus.Mock", "AddMethod", &error, nullptr, "sssss", "", "Flood", "uu", "",
                                   "for i in range(args[1]): self.EmitSignal('org.freedesktop.Notifications', "
                                   "'ActionInvoked', 'us', [dbus.UInt32(args[0]), 'default'])");
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        if (r >= 0) r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                       "Flood");
        if (r >= 0) r = sd_bus_message_append(call, "uu", id, count);
        if (r >= 0) r = sd_bus_call(bus, call, 120'000'000, &error, &reply);
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
    }

    // Shows a notification as another application would; its id.
    std::uint32_t notifyAsAnotherApplication() {
        std::uint32_t id = 0;
        sd_bus* bus = nullptr;
        EXPECT_GE(sd_bus_open_user(&bus), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", "Other", 0,
                                   "", "Someone else's", "", 0, 0, -1);
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        if (r >= 0) {
            EXPECT_GE(sd_bus_message_read(reply, "u", &id), 0);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
        return id;
    }

    // The unique bus name of this instance of the service.
    std::string uniqueName() const {
        std::string name;
        sd_bus* bus = nullptr;
        EXPECT_GE(sd_bus_open_user(&bus), 0);
        sd_bus_message* reply = nullptr;
        const char* owner = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", nullptr, &reply, "s", "org.freedesktop.Notifications") >= 0 &&
            sd_bus_message_read(reply, "s", &owner) >= 0)
            name = owner;
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        return name;
    }

private:
    void replaceNotify(const std::string& code) {
        sd_bus* bus = nullptr;
        ASSERT_GE(sd_bus_open_user(&bus), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.DBus.Mock", "AddMethod", &error, nullptr, "sssss", "", "Notify",
                                   "susssasa{sv}i", "u", code.c_str());
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
    }

    std::filesystem::path log_;
    Signals signals_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// Whether the centre's store (`database`) holds `count` notifications as numbered by the service,
// once it does (or 30 s have passed): the service answers while the centre goes on.
inline bool numberedIn(const std::filesystem::path& database, std::size_t count) {
    std::size_t rows = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM shown WHERE server IS NOT NULL", -1, &statement, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                rows = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        if (rows == count || std::chrono::steady_clock::now() > until) return rows == count;
    }
}

// Waits until every bus connection of this process has handled what the bus had sent it by now:
// the bus hands a connection its messages in order, so its answer to a ping sent now follows
// them. A connection that nobody serves meanwhile lets its ping time out.
inline void waitOwnConnectionsCaughtUp() {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    const char* self = nullptr;
    sd_bus_get_unique_name(bus, &self);
    std::vector<std::string> names;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
        const char* name = nullptr;
        while (sd_bus_message_read(reply, "s", &name) > 0)
            if (name[0] == ':' && std::string(name) != self) names.emplace_back(name);
    }
    sd_bus_message_unref(reply);
    for (const auto& name : names) {
        sd_bus_message* pid = nullptr;
        std::uint32_t owner = 0;
        bool ours = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixProcessID", nullptr, &pid, "s", name.c_str()) >= 0 &&
                    sd_bus_message_read(pid, "u", &owner) >= 0 && owner == std::uint32_t(::getpid());
        sd_bus_message_unref(pid);
        if (!ours) continue;
        sd_bus_message* ping = nullptr;
        sd_bus_message* pong = nullptr;
        if (sd_bus_message_new_method_call(bus, &ping, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping") >= 0)
            sd_bus_call(bus, ping, 500'000, nullptr, &pong);
        sd_bus_message_unref(pong);
        sd_bus_message_unref(ping);
    }
    sd_bus_flush_close_unref(bus);
}

// Holds the main actor busy while it lives, as a host busy in a callback does.
class MainActorHeld {
public:
    MainActorHeld() {
        std::promise<void> entered;
        auto waiting = entered.get_future();
        platform::MainActor::post([&entered, released = release_.get_future().share()] {
            entered.set_value();
            released.wait();
        });
        waiting.wait();
    }
    ~MainActorHeld() { release_.set_value(); }
    MainActorHeld(const MainActorHeld&) = delete;
    MainActorHeld& operator=(const MainActorHeld&) = delete;

private:
    std::promise<void> release_;
};

// The launcher's badge updates sent on the session bus, as "<app uri> count=x:<n>
// count-visible=b:<true|false> @<object path>".
class LauncherUpdates {
public:
    LauncherUpdates() {
        EXPECT_GE(sd_bus_open_user(&listener_), 0);
        EXPECT_GE(sd_bus_add_match(listener_, nullptr,
                                   "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'",
                                   &LauncherUpdates::onUpdate, &updates_),
                  0);
    }
    ~LauncherUpdates() { sd_bus_flush_close_unref(listener_); }
    LauncherUpdates(const LauncherUpdates&) = delete;
    LauncherUpdates& operator=(const LauncherUpdates&) = delete;

    // The updates so far, once at least `count` have come (or the test's patience has run out).
    std::vector<std::string> wait(std::size_t count) {
        for (auto until = std::chrono::steady_clock::now() + patience;
             updates_.size() < count && std::chrono::steady_clock::now() < until;) {
            while (sd_bus_process(listener_, nullptr) > 0) {
            }
            if (updates_.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return updates_;
    }

private:
    static int onUpdate(sd_bus_message* m, void* out, sd_bus_error*) {
        const char* uri = nullptr;
        if (sd_bus_message_read(m, "s", &uri) < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
        std::string text = uri;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            text += std::string(" ") + key + "=";
            if (std::string(key) == "count") {
                std::int64_t count = 0;
                if (sd_bus_message_read(m, "v", "x", &count) > 0) text += "x:" + std::to_string(count);
            } else {
                int visible = 0;
                if (sd_bus_message_read(m, "v", "b", &visible) > 0) text += visible ? "b:true" : "b:false";
            }
            sd_bus_message_exit_container(m);
        }
        static_cast<std::vector<std::string>*>(out)->push_back(text + " @" + sd_bus_message_get_path(m));
        return 0;
    }

    sd_bus* listener_ = nullptr;
    std::vector<std::string> updates_;
};

}  // namespace kivo::test
