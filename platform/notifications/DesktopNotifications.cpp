#include "platform/notifications/DesktopNotifications.h"

#include "platform/core/Background.h"
#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Spawn.h"
#include "platform/core/Task.h"
#include "platform/core/Text.h"
#include "platform/dbus/SessionBus.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"
#include "platform/notifications/CalendarFire.h"
#include "platform/notifications/NotificationStore.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <systemd/sd-bus.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo::platform {
namespace {

using notifications::NotificationStore;
using notifications::WallTime;
using ContinuousTime = ContinuousClock::time_point;

constexpr const char* kDomain = "UserNotifications";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kLauncherPath = "/app/kivo/LauncherEntry";
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
// The service's name for a click on the notification itself.
constexpr const char* kServiceDefaultAction = "default";
// Distinct clicks that wait for the main actor at once; more are dropped until it has taken them.
// Only the service sends clicks, and each asks the store whether the notification is ours.
constexpr std::size_t kWaitingClickLimit = 64;
// Of the service's own words in a warning: it may say anything, at any length.
constexpr std::size_t kLongestQuote = 1000;
// How long the answer to Notify is still awaited once the time limit has passed: a service that
// was stopped or swapped out shows what it was sent when it goes on, and its answer then tells
// the id that a click and a clear need.
constexpr std::chrono::minutes kLateAnswerLimit{10};

enum ErrorCode : long { kNoSessionBus = 1, kInvalidTrigger = 2 };

struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

int appendHint(sd_bus_message* m, const char* key, char type, const void* value) {
    const char contents[2] = {type, 0};
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', key);
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', contents);
    if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Starts a program and reaps it once it ends, whenever that is.
bool spawnDetached(std::vector<std::string> argv) {
    auto child = spawnQuietly(std::move(argv));
    if (!child) return false;
    reapLater(std::move(*child));
    return true;
}

bool desktopIs(const char* name) {
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    if (!current) return false;
    std::string list = current;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, name) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Written on a thread of its own: a journal slow to take the line holds no one.
void journalWarning(const std::string& message) {
    try {
        static const auto sequence = ownSequence();
        boost::asio::post(sequence, [message] { warnInJournal(message); });
    } catch (const ThreadError&) {
        warnInJournal(message);
    }
}

// Another program's text as a line of ours: printable, and at most kLongestQuote bytes, cut at a
// character's start and marked as cut.
std::string cited(std::string_view original) {
    std::string text = text::printable(original);
    if (text.size() > kLongestQuote) {
        std::size_t end = kLongestQuote;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
        text += "\u2026";
    }
    return text;
}

// "25 s", or "300 ms" for a limit that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

struct Planned {
    NotificationRequest request;
    WallTime since;
    ContinuousTime continuousSince;
    // When it fires next: on the wall clock (calendar) or the continuous clock (interval).
    std::optional<WallTime> wallDue;
    std::optional<ContinuousTime> continuousDue;
};

// One instance of the service: its unique name and its key (with the bus's id).
struct Server {
    std::string unique;
    std::string key;
};

// The key of the instance `unique` on `bus`, none when the bus cannot tell its id.
std::optional<std::string> busKey(sd_bus* bus, const char* unique) {
    sd_id128_t id;
    if (!unique || !*unique || sd_bus_get_bus_id(bus, &id) < 0) return std::nullopt;
    char text[SD_ID128_STRING_MAX];
    return notifications::serverKey(sd_id128_to_string(id, text), unique);
}

// The instance that sent the message.
std::optional<std::string> senderKey(sd_bus_message* message) {
    return busKey(sd_bus_message_get_bus(message), sd_bus_message_get_sender(message));
}

// A method to call on the bus: whom, and how its arguments are appended.
struct Method {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::function<int(sd_bus_message*)> append;
};

Method ofBus(const char* member, std::function<int(sd_bus_message*)> append = {}) {
    return {kBus, kBusPath, kBus, member, std::move(append)};
}

int appendService(sd_bus_message* m) { return sd_bus_message_append(m, "s", kService); }

// What a call came to, read on the bus's thread.
template <class T>
struct Answer {
    std::optional<T> value;
    // The error's name and text when the callee refused, or the call went unanswered in its time
    // (then sd-bus names the error); no name when the call could not be made at all.
    std::string error;
    std::string description = "The connection to the session bus ended.";
    // Who answered: its unique name, and its key.
    std::string sender;
    std::optional<std::string> server;
};

// One call on its way: made on the bus's thread, answered on the main actor exactly once, also when
// it could not be made or the connection ended first (then when the last hold on it goes).
template <class T>
class Pending {
public:
    using Read = std::function<std::optional<T>(sd_bus_message*)>;
    using Done = std::function<void(Answer<T>)>;

    Pending(Read read, Done done) : read_(std::move(read)), done_(std::move(done)) {}
    ~Pending() {
        MainActor::post([done = std::move(done_), answer = std::move(answer_)]() mutable { done(std::move(answer)); });
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    void fail(std::string description) {
        answer_.error.clear();
        answer_.description = std::move(description);
    }

    // On the bus's thread.
    static void call(const std::shared_ptr<Pending>& self, sd_bus* bus, const Method& method, std::uint64_t timeoutUsec) {
        Message message;
        int r = sd_bus_message_new_method_call(bus, &message.m, method.destination.c_str(), method.path.c_str(),
                                               method.interface.c_str(), method.member.c_str());
        if (r >= 0 && method.append) r = method.append(message.m);
        sd_bus_slot* slot = nullptr;
        auto* hold = new std::shared_ptr<Pending>(self);
        if (r >= 0) r = sd_bus_call_async(bus, &slot, message.m, &Pending::onReply, hold, timeoutUsec);
        if (r < 0) {
            delete hold;
            self->fail(std::string("The call could not be made: ") + std::strerror(-r));
            return;
        }
        // The bus owns the slot from now on and lets the hold go with it, answered or not.
        sd_bus_slot_set_destroy_callback(slot, &Pending::onDestroy);
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    }

private:
    static int onReply(sd_bus_message* reply, void* hold, sd_bus_error*) {
        auto& self = **static_cast<std::shared_ptr<Pending>*>(hold);
        auto& answer = self.answer_;
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            answer.error = error->name ? error->name : "";
            // No more than a warning quotes, and enough to tell that it was cut once each
            // character of up to four bytes has become one.
            answer.description =
                std::string_view(error->message ? error->message : "").substr(0, 4 * (kLongestQuote + 1));
            return 0;
        }
        answer.value = self.read_(reply);
        if (!answer.value) {
            answer.description = "The answer could not be read.";
            return 0;
        }
        const char* sender = sd_bus_message_get_sender(reply);
        answer.sender = sender ? sender : "";
        answer.server = senderKey(reply);
        return 0;
    }
    static void onDestroy(void* hold) { delete static_cast<std::shared_ptr<Pending>*>(hold); }

    Read read_;
    Done done_;
    Answer<T> answer_;
};

std::optional<bool> readFlag(sd_bus_message* m) {
    int flag = 0;
    if (sd_bus_message_read(m, "b", &flag) < 0) return std::nullopt;
    return flag != 0;
}

std::optional<bool> readListsService(sd_bus_message* m) {
    if (sd_bus_message_enter_container(m, 'a', "s") < 0) return std::nullopt;
    const char* name = nullptr;
    int r;
    while ((r = sd_bus_message_read(m, "s", &name)) > 0)
        if (std::strcmp(name, kService) == 0) return true;
    if (r < 0) return std::nullopt;
    return false;
}

std::optional<Server> readOwner(sd_bus_message* m) {
    const char* unique = nullptr;
    if (sd_bus_message_read(m, "s", &unique) < 0) return std::nullopt;
    auto key = busKey(sd_bus_message_get_bus(m), unique);
    if (!key) return std::nullopt;
    return Server{unique, std::move(*key)};
}

std::optional<std::uint32_t> readId(sd_bus_message* m) {
    std::uint32_t id = 0;
    if (sd_bus_message_read(m, "u", &id) < 0) return std::nullopt;
    return id;
}

std::optional<bool> readNothing(sd_bus_message*) { return true; }

class Desktop final : public DesktopUserNotificationCenter, public std::enable_shared_from_this<Desktop> {
public:
    explicit Desktop(DesktopNotificationOptions options)
        : options_(std::move(options)),
          store_(options_.database.empty() ? folders::applicationSupport() / "Notifications.sqlite"
                                           : options_.database) {
        if (!options_.wallClock) options_.wallClock = [] { return std::chrono::system_clock::now(); };
        if (!options_.continuousClock) options_.continuousClock = [] { return ContinuousClock::now(); };
        if (!options_.warn) options_.warn = journalWarning;
    }

    ~Desktop() override {
        // The connection's handlers reach into this object: they end first.
        link_.reset();
        if (calendarTimer_) calendarTimer_->close();
        if (zoneWatch_) zoneWatch_->close();
    }

    // Once owned by a shared pointer. Clicks are heard from now on.
    void start() {
        link();
        MainActor::post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->ensureLoaded();
        });
    }

    void setDelegate(UserNotificationCenterDelegate* delegate) override { delegate_.store(delegate); }
    UserNotificationCenterDelegate* delegate() const override { return delegate_.load(); }

    void simulateResponse(NotificationResponse response) override {
        MainActor::post([weak = weak_from_this(), response = std::move(response)] {
            if (auto self = weak.lock()) self->respond(response);
        });
    }

    // Authorised while the service is on the bus or can be started there.
    Awaitable<NotificationAuthorizationStatus> authorizationStatus() override {
        auto owning = answerOf<bool>(ofBus("NameHasOwner", appendService), readFlag);
        auto owned = co_await std::move(owning);
        if (owned.value && *owned.value) co_return NotificationAuthorizationStatus::authorized;
        auto listing = answerOf<bool>(ofBus("ListActivatableNames"), readListsService);
        auto activatable = co_await std::move(listing);
        co_return activatable.value && *activatable.value ? NotificationAuthorizationStatus::authorized
                                                          : NotificationAuthorizationStatus::denied;
    }

    // Nothing to ask on this desktop: the answer is whether notifications can be shown.
    Awaitable<bool> requestAuthorization() override {
        auto reading = authorizationStatus();
        co_return (co_await std::move(reading)) == NotificationAuthorizationStatus::authorized;
    }

    Awaitable<void> add(NotificationRequest request) override {
        if (const auto* interval = std::get_if<TimeIntervalTrigger>(&request.trigger);
            interval && !(std::isfinite(interval->seconds) && interval->seconds > 0)) {
            throw PlatformError(kDomain, kInvalidTrigger, "The time interval must be greater than 0.");
        }
        MainActor::assertOnMain();
        ensureLoaded();
        Planned planned{std::move(request), options_.wallClock(), options_.continuousClock(), {}, {}};
        schedule(planned);
        store_.putPlanned({planned.request, planned.since});
        auto same = std::find_if(planned_.begin(), planned_.end(),
                                 [&](const Planned& p) { return p.request.identifier == planned.request.identifier; });
        if (same != planned_.end()) *same = std::move(planned);
        else planned_.push_back(std::move(planned));
        arm();
        co_return;
    }

    Awaitable<std::vector<NotificationRequest>> pendingRequests() override {
        ensureLoaded();
        std::vector<NotificationRequest> out;
        for (const auto& p : planned_) out.push_back(p.request);
        co_return out;
    }

    void removePendingRequests(const std::vector<std::string>& identifiers) override {
        ensureLoaded();
        for (const auto& id : identifiers) {
            std::erase_if(planned_, [&](const Planned& p) { return p.request.identifier == id; });
            store_.removePlanned(id);
        }
        arm();
    }

    // What this instance of the service shows of ours, and what is on its way to it.
    Awaitable<std::vector<std::string>> deliveredNotifications() override {
        auto finding = currentServer();
        auto server = co_await std::move(finding);
        auto out = server ? store_.shown(server->key) : std::vector<std::string>{};
        for (const auto& [identifier, showing] : showing_)
            if (std::find(out.begin(), out.end(), identifier) == out.end()) out.push_back(identifier);
        co_return out;
    }

    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override {
        MainActor::assertOnMain();
        std::vector<NotificationStore::Shown> shown;
        for (const auto& identifier : identifiers) {
            // One on its way is closed once the service has numbered it, and the next shown in its
            // place is not shown at all.
            if (auto it = showing_.find(identifier); it != showing_.end()) {
                it->second.closeWhenShown = true;
                it->second.next.reset();
            }
            if (auto entry = store_.shownAs(identifier)) shown.push_back(std::move(*entry));
            store_.removeShown(identifier);
        }
        if (shown.empty()) return;
        // Closed only by the instance that numbered them: another one's numbers name other
        // notifications.
        call<Server>(nameOwner(), readOwner, [weak = weak_from_this(), shown](Answer<Server> owner) {
            auto self = weak.lock();
            if (!self) return;
            auto server = self->adopt(owner);
            if (!server) return;
            for (const auto& entry : shown)
                if (entry.server == server->key) self->close(entry.id, server->unique);
        });
    }

    Awaitable<void> setBadgeCount(int count) override {
        Link* link = this->link();
        if (!link) throw PlatformError(kDomain, kNoSessionBus, "There is no session bus to show the badge on.");
        auto sent = OneShot<int>::make();
        // Answered also when the work never runs: the connection ended first.
        auto unsent = std::shared_ptr<void>(nullptr, [sent](void*) { sent->resume(-ENOTCONN); });
        std::string uri = "application://" + desktopFile();
        link->loop.poster().post([bus = link->bus, sent, unsent, uri, count] {
            Message signal;
            std::int64_t value = count;
            int visible = count > 0;
            int r = sd_bus_message_new_signal(bus, &signal.m, kLauncherPath, kLauncherInterface, "Update");
            if (r >= 0) r = sd_bus_message_append(signal.m, "s", uri.c_str());
            if (r >= 0) r = sd_bus_message_open_container(signal.m, 'a', "{sv}");
            if (r >= 0) r = appendHint(signal.m, "count", 'x', &value);
            if (r >= 0) r = appendHint(signal.m, "count-visible", 'b', &visible);
            if (r >= 0) r = sd_bus_message_close_container(signal.m);
            if (r >= 0) r = sd_bus_send(bus, signal.m, nullptr);
            sent->resume(r);
        });
        unsent.reset();
        auto sending = sent->wait();
        if (co_await std::move(sending) < 0)
            throw PlatformError(kDomain, kNoSessionBus, "There is no session bus to show the badge on.");
    }

    void openSettings() override {
        if (desktopIs("GNOME")) {
            spawnDetached({"gnome-control-center", "notifications"});
        } else if (desktopIs("KDE")) {
            if (!spawnDetached({"kcmshell6", "kcm_notifications"})) spawnDetached({"systemsettings", "kcm_notifications"});
        }
    }

    void deliverDue() override {
        MainActor::assertOnMain();
        ensureLoaded();
        const auto wall = options_.wallClock();
        const auto continuous = options_.continuousClock();
        std::vector<std::string> due;
        for (const auto& p : planned_) {
            if ((p.wallDue && *p.wallDue <= wall) || (p.continuousDue && *p.continuousDue <= continuous))
                due.push_back(p.request.identifier);
        }
        for (const auto& identifier : due) {
            auto it = std::find_if(planned_.begin(), planned_.end(),
                                   [&](const Planned& p) { return p.request.identifier == identifier; });
            if (it == planned_.end()) continue;
            show(it->request);
            const bool repeats = std::visit([](const auto& t) { return t.repeats; }, it->request.trigger);
            if (repeats) {
                it->since = wall;
                it->continuousSince = continuous;
                schedule(*it);
                store_.putPlanned({it->request, it->since});
            } else {
                store_.removePlanned(identifier);
                planned_.erase(it);
            }
        }
        arm();
    }

private:
    // On the main actor's first use, whether the task posted when the centre was made or an
    // operation that came before it.
    void ensureLoaded() {
        if (loaded_) return;
        loaded_ = true;
        const auto wall = options_.wallClock();
        const auto continuous = options_.continuousClock();
        for (auto& stored : store_.planned()) {
            Planned p{std::move(stored.request), stored.since, continuous, {}, {}};
            // Time that passed while no process ran counts towards an interval.
            if (p.since < wall)
                p.continuousSince = continuous - std::chrono::duration_cast<ContinuousClock::duration>(wall - p.since);
            schedule(p);
            planned_.push_back(std::move(p));
        }
        // What came due while no process ran fires now, once.
        deliverDue();
        if (options_.timers) watchZone();
    }

    // The system's zone is the link /etc/localtime (and, on some systems, the file
    // /etc/timezone); changing it replaces the link, which setting the clock does not tell.
    void watchZone() {
        int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return;
        if (::inotify_add_watch(fd, "/etc", IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ATTRIB) < 0) {
            ::close(fd);
            return;
        }
        zoneWatch_.emplace(MainActor::executor(), fd);
        waitForZone();
    }

    void waitForZone() {
        zoneWatch_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                               [weak = weak_from_this()](const boost::system::error_code& error) {
                                   auto self = weak.lock();
                                   if (!self || error) return;
                                   alignas(inotify_event) char buffer[4096];
                                   bool changed = false;
                                   ssize_t n;
                                   while ((n = ::read(self->zoneWatch_->native_handle(), buffer, sizeof buffer)) > 0) {
                                       for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                                           const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                                           if (event->len && (std::strcmp(event->name, "localtime") == 0 ||
                                                              std::strcmp(event->name, "timezone") == 0))
                                               changed = true;
                                           at += ssize_t(sizeof(inotify_event) + event->len);
                                       }
                                   }
                                   if (changed) {
                                       self->clockChanged();
                                       self->deliverDue();
                                   }
                                   self->waitForZone();
                               });
    }

    void schedule(Planned& p) {
        if (const auto* calendar = std::get_if<CalendarTrigger>(&p.request.trigger)) {
            p.wallDue = notifications::nextCalendarFire(*calendar, p.since);
            p.continuousDue.reset();
        } else {
            const auto seconds = std::get<TimeIntervalTrigger>(p.request.trigger).seconds;
            p.continuousDue = p.continuousSince + std::chrono::duration_cast<ContinuousClock::duration>(
                                                      std::chrono::duration<double>(seconds));
            p.wallDue.reset();
        }
    }

    // The clock was set, or the zone changed: calendar triggers follow the wall clock again.
    void clockChanged() {
        if (auto* host = icu::TimeZone::detectHostTimeZone()) icu::TimeZone::adoptDefault(host);
        const auto wall = options_.wallClock();
        for (auto& p : planned_) {
            if (!std::holds_alternative<CalendarTrigger>(p.request.trigger)) continue;
            p.since = std::min(p.since, wall);
            schedule(p);
        }
    }

    void arm() {
        if (!options_.timers) return;
        std::optional<WallTime> wall;
        std::optional<ContinuousTime> continuous;
        for (const auto& p : planned_) {
            if (p.wallDue && (!wall || *p.wallDue < *wall)) wall = p.wallDue;
            if (p.continuousDue && (!continuous || *p.continuousDue < *continuous)) continuous = p.continuousDue;
        }
        armCalendar(wall);
        armInterval(continuous);
    }

    void armCalendar(std::optional<WallTime> due) {
        if (!calendarTimer_) {
            int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
            if (fd < 0) return;
            calendarTimer_.emplace(MainActor::executor(), fd);
        }
        itimerspec expiry{};
        if (due) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
            if (ns <= 0) ns = 1;
            expiry.it_value.tv_sec = ns / 1'000'000'000;
            expiry.it_value.tv_nsec = ns % 1'000'000'000;
        }
        // Told of every setting of the clock, so that the next reading is looked for again.
        ::timerfd_settime(calendarTimer_->native_handle(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr);
        if (calendarWaiting_) return;
        calendarWaiting_ = true;
        calendarTimer_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                   [weak = weak_from_this()](const boost::system::error_code& error) {
                                       auto self = weak.lock();
                                       if (!self || error) return;
                                       self->calendarWaiting_ = false;
                                       std::uint64_t expirations = 0;
                                       if (::read(self->calendarTimer_->native_handle(), &expirations,
                                                  sizeof expirations) < 0 && errno == ECANCELED)
                                           self->clockChanged();
                                       self->deliverDue();
                                   });
    }

    void armInterval(std::optional<ContinuousTime> due) {
        if (intervalTimer_ && due && intervalTimer_->expiry() == *due) return;
        intervalTimer_.reset();
        if (!due) return;
        auto after = std::max(*due - ContinuousClock::now(), ContinuousClock::duration(1));
        try {
            intervalTimer_ = std::make_unique<ContinuousTimer>(MainActor::executor(), after);
        } catch (const PlatformError&) {
            return;
        }
        auto* timer = intervalTimer_.get();
        timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self || error || self->intervalTimer_.get() != timer) return;
            self->intervalTimer_.reset();
            self->deliverDue();
        });
    }

    // What the same instance shows under this identifier is replaced. Sent to that instance by its
    // unique name, so that the id cannot reach a successor that took the name meanwhile. Nothing
    // waits for the service here: a service that does not answer delays this notification only.
    void show(const NotificationRequest& request) {
        auto [it, idle] = showing_.try_emplace(request.identifier);
        if (!idle) {
            // One is on its way under this identifier: this one replaces it once it is numbered.
            it->second.next = request;
            return;
        }
        startShowing(request);
    }

    // Under one identifier one notification at a time is on its way to the service.
    struct Showing {
        // Shown in its place once the service has numbered the one on its way.
        std::optional<NotificationRequest> next;
        // Removed from the delivered ones while on its way.
        bool closeWhenShown = false;
    };

    void startShowing(NotificationRequest request) {
        call<Server>(nameOwner(), readOwner, [weak = weak_from_this(), request = std::move(request)](Answer<Server> owner) {
            if (auto self = weak.lock()) self->notify(request, owner);
        });
    }

    void notify(const NotificationRequest& request, const Answer<Server>& owner) {
        const auto server = adopt(owner);
        const std::uint32_t replaces = server ? store_.shownId(request.identifier, server->key).value_or(0) : 0;
        const auto app = appName();
        const auto icon = bundle() ? bundle()->string("BundleIconName").value_or(bundleIdentifier()) : bundleIdentifier();
        const auto entry = bundleIdentifier();
        const auto& content = request.content;
        Method method{server ? server->unique : kService, kServicePath, kService, "Notify",
                      [app, replaces, icon, content, entry](sd_bus_message* m) {
                          int r = sd_bus_message_append(m, "susss", app.c_str(), replaces, icon.c_str(),
                                                        content.title.c_str(), content.body.c_str());
                          if (r >= 0) r = sd_bus_message_append(m, "as", 2, kServiceDefaultAction, "Open");
                          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
                          if (r >= 0) r = appendHint(m, "desktop-entry", 's', entry.c_str());
                          if (r >= 0) {
                              if (content.defaultSound) {
                                  r = appendHint(m, "sound-name", 's', "message-new-instant");
                              } else {
                                  int suppress = 1;
                                  r = appendHint(m, "suppress-sound", 'b', &suppress);
                              }
                          }
                          if (r >= 0) r = sd_bus_message_close_container(m);
                          if (r >= 0) r = sd_bus_message_append(m, "i", -1);
                          return r;
                      }};
        // Past the time limit the notification is told as unanswered, and its answer is still
        // awaited: the service may show it when it goes on. Meanwhile the next one under its
        // identifier waits to replace it. Measured as the bus measures its calls: time asleep is
        // no fault of the service.
        auto wait = std::make_shared<AnswerWait>(MainActor::executor(), options_.callTimeout);
        wait->limit.async_wait([weak = weak_from_this(), waiting = std::weak_ptr<AnswerWait>(wait),
                                identifier = request.identifier](const boost::system::error_code& error) {
            auto self = weak.lock();
            auto wait = waiting.lock();
            if (error || !self || !wait || wait->answered) return;
            wait->late = true;
            self->options_.warn("The notification \"" + text::printable(identifier) + "\" was not answered within " +
                                durationText(self->options_.callTimeout) + "; it may still be shown");
        });
        call<std::uint32_t>(
            std::move(method), readId,
            [weak = weak_from_this(), identifier = request.identifier, wait](Answer<std::uint32_t> answer) {
                wait->answered = true;
                wait->limit.cancel();
                if (auto self = weak.lock()) self->shown(identifier, answer, wait->late);
            },
            std::max<std::chrono::milliseconds>(options_.callTimeout, kLateAnswerLimit));
    }

    // The time limit of one Notify call, on the main actor.
    struct AnswerWait {
        AnswerWait(const boost::asio::any_io_executor& executor, std::chrono::milliseconds after)
            : limit(executor, after) {}
        boost::asio::steady_timer limit;
        bool answered = false;
        // Told as unanswered in its time.
        bool late = false;
    };

    void shown(const std::string& identifier, const Answer<std::uint32_t>& answer, bool late) {
        auto it = showing_.find(identifier);
        if (it == showing_.end()) return;
        if (answer.value && *answer.value != 0 && answer.server) {
            // The instance that answered gave the id (started on demand, it is a new one).
            if (it->second.closeWhenShown) close(*answer.value, answer.sender);
            else store_.putShown(identifier, *answer.value, *answer.server);
        } else if (!late || answer.error != SD_BUS_ERROR_NO_REPLY) {
            // The host was answered when the notification was planned: the journal is where a
            // refusal (a full screen, a service in trouble) can still be read. One told as
            // unanswered is not told again when no answer comes at all.
            std::string reason = answer.value ? "the service gave it no number" : cited(answer.description);
            if (!answer.value && !answer.error.empty()) reason = cited(answer.error) + ": " + reason;
            options_.warn("The notification \"" + text::printable(identifier) + "\" was not shown: " + reason);
        }
        it->second.closeWhenShown = false;
        if (it->second.next) {
            auto next = std::move(*it->second.next);
            it->second.next.reset();
            startShowing(std::move(next));
        } else {
            showing_.erase(it);
        }
    }

    void close(std::uint32_t id, const std::string& unique) {
        call<bool>({unique, kServicePath, kService, "CloseNotification",
                    [id](sd_bus_message* m) { return sd_bus_message_append(m, "u", id); }},
                   readNothing, [](Answer<bool>) {});
    }

    static Method nameOwner() { return ofBus("GetNameOwner", appendService); }

    // The instance of the service on the bus now, from the bus's answer. The ids that other
    // instances gave are forgotten here: a restarted service numbers from 1 again, and its numbers
    // name other notifications. Nothing when the bus cannot tell (and nothing is forgotten then).
    std::optional<Server> adopt(const Answer<Server>& owner) {
        if (!owner.value) {
            if (owner.error == SD_BUS_ERROR_NAME_HAS_NO_OWNER) store_.keepShownOf(std::nullopt);
            return std::nullopt;
        }
        store_.keepShownOf(owner.value->key);
        return owner.value;
    }

    Awaitable<std::optional<Server>> currentServer() {
        auto asking = answerOf<Server>(nameOwner(), readOwner);
        auto owner = co_await std::move(asking);
        co_return adopt(owner);
    }

    // The one connection of the centre: it calls the service and hears its signals, for a service
    // that sends them to the caller alone as for one that sends them to everyone. Served on a
    // thread of its own; opened anew once the bus has dropped it.
    struct Link {
        sd_bus* bus = nullptr;
        session_bus::EventLoop loop;
    };

    Link* link() {
        if (link_ && link_->loop.serving()) return link_.get();
        link_.reset();
        sd_bus* bus = session_bus::open();
        if (!bus) return nullptr;
        std::string sender = std::string("type='signal',sender='") + kService + "',path='" + kServicePath +
                             "',interface='" + kService + "',member=";
        // Installed without waiting for the bus: a failure ends the connection.
        if (sd_bus_add_match_async(bus, nullptr, (sender + "'ActionInvoked'").c_str(), &Desktop::onActionInvoked,
                                   nullptr, this) < 0 ||
            sd_bus_add_match_async(bus, nullptr, (sender + "'NotificationClosed'").c_str(), &Desktop::onClosed,
                                   nullptr, this) < 0) {
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
        auto link = std::make_unique<Link>();
        link->bus = bus;
        if (!link->loop.start(bus)) return nullptr;
        link_ = std::move(link);
        return link_.get();
    }

    // Main actor: calls `method`; `done` has the answer on the main actor.
    template <class T>
    void call(Method method, typename Pending<T>::Read read, typename Pending<T>::Done done,
              std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        auto pending = std::make_shared<Pending<T>>(std::move(read), std::move(done));
        Link* link = this->link();
        if (!link) {
            pending->fail("There is no session bus.");
            return;
        }
        const auto timeout = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(limit.value_or(options_.callTimeout)).count());
        // Held by the bus's thread alone from here, so that answers reach the main actor in the
        // order the bus gave them.
        link->loop.poster().post([bus = link->bus, pending = std::move(pending), method = std::move(method), timeout] {
            Pending<T>::call(pending, bus, method, timeout);
        });
    }

    template <class T>
    Awaitable<Answer<T>> answerOf(Method method, typename Pending<T>::Read read) {
        auto answered = OneShot<Answer<T>>::make();
        call<T>(std::move(method), std::move(read), [answered](Answer<T> answer) { answered->resume(std::move(answer)); });
        auto waiting = answered->wait();
        co_return co_await std::move(waiting);
    }

    void respond(const NotificationResponse& response) {
        if (auto* delegate = delegate_.load()) delegate->userNotificationCenter(*this, response);
    }

    static int onActionInvoked(sd_bus_message* message, void* self, sd_bus_error*) {
        std::uint32_t id = 0;
        const char* action = nullptr;
        if (sd_bus_message_read(message, "us", &id, &action) < 0 || std::strcmp(action, kServiceDefaultAction) != 0)
            return 0;
        auto server = senderKey(message);
        if (!server) return 0;
        auto* me = static_cast<Desktop*>(self);
        {
            // Clicks wait here for the main actor, which takes them all in one turn: a click on a
            // notification whose click already waits adds nothing, so a flood of them costs the
            // main actor what one does.
            std::lock_guard lock(me->clicksMutex_);
            bool first = me->clicks_.empty();
            if (me->clicks_.size() >= kWaitingClickLimit) return 0;
            me->clicks_.emplace(id, std::move(*server));
            if (!first) return 0;
        }
        MainActor::post([weak = me->weak_from_this()] {
            if (auto me = weak.lock()) me->takeClicks();
        });
        return 0;
    }

    void takeClicks() {
        std::set<std::pair<std::uint32_t, std::string>> clicks;
        {
            std::lock_guard lock(clicksMutex_);
            clicks.swap(clicks_);
        }
        // Only notifications of ours, shown by this instance: the service may tell every client of
        // every click, and ids repeat across its restarts.
        std::set<std::string> identifiers;
        for (const auto& [id, server] : clicks)
            if (auto identifier = store_.shownIdentifier(id, server)) identifiers.insert(std::move(*identifier));
        for (const auto& identifier : identifiers) respond(NotificationResponse{identifier, kDefaultNotificationAction});
    }

    static int onClosed(sd_bus_message* message, void* self, sd_bus_error*) {
        std::uint32_t id = 0, reason = 0;
        if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
        auto server = senderKey(message);
        if (!server) return 0;
        MainActor::post([weak = static_cast<Desktop*>(self)->weak_from_this(), id, server = std::move(*server)] {
            if (auto me = weak.lock()) me->store_.removeShownId(id, server);
        });
        return 0;
    }

    const std::shared_ptr<BundleInfo>& bundle() {
        if (!bundle_) bundle_ = options_.bundle ? options_.bundle : Platform::current().bundle;
        return bundle_;
    }

    std::string bundleIdentifier() {
        if (bundle()) {
            if (auto id = bundle()->identifier()) return *id;
        }
        return "KivoDesktop";
    }

    std::string appName() {
        if (bundle()) {
            if (auto name = bundle()->string("BundleName"); name && !name->empty()) return *name;
        }
        return bundleIdentifier();
    }

    std::string desktopFile() { return bundleIdentifier() + ".desktop"; }

    DesktopNotificationOptions options_;
    NotificationStore store_;
    std::shared_ptr<BundleInfo> bundle_;
    std::atomic<UserNotificationCenterDelegate*> delegate_{nullptr};
    std::vector<Planned> planned_;
    bool loaded_ = false;
    std::map<std::string, Showing> showing_;
    std::optional<boost::asio::posix::stream_descriptor> calendarTimer_;
    bool calendarWaiting_ = false;
    std::optional<boost::asio::posix::stream_descriptor> zoneWatch_;
    std::unique_ptr<ContinuousTimer> intervalTimer_;
    // The clicks heard that the main actor has not taken yet, by id and instance of the service.
    std::mutex clicksMutex_;
    std::set<std::pair<std::uint32_t, std::string>> clicks_;
    std::unique_ptr<Link> link_;
};

}  // namespace

std::shared_ptr<DesktopUserNotificationCenter> makeDesktopUserNotificationCenter(DesktopNotificationOptions options) {
    auto center = std::make_shared<Desktop>(std::move(options));
    center->start();
    return center;
}

std::shared_ptr<UserNotificationCenter> makeDesktopUserNotificationCenter() {
    return makeDesktopUserNotificationCenter(DesktopNotificationOptions{});
}

}  // namespace kivo::platform
