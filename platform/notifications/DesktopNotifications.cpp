#include "platform/notifications/DesktopNotifications.h"

#include "platform/core/MainActor.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Spawn.h"
#include "platform/dbus/SessionBus.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"
#include "platform/notifications/CalendarFire.h"
#include "platform/notifications/NotificationStore.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <systemd/sd-bus.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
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
constexpr const char* kLauncherPath = "/app/kivo/LauncherEntry";
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
// The service's name for a click on the notification itself.
constexpr const char* kServiceDefaultAction = "default";
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
// Distinct clicks that wait for the main actor at once; more are dropped until it has taken them.
// Only the service sends clicks, and each asks the store whether the notification is ours.
constexpr std::size_t kWaitingClickLimit = 64;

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

struct Planned {
    NotificationRequest request;
    WallTime since;
    ContinuousTime continuousSince;
    // When it fires next: on the wall clock (calendar) or the continuous clock (interval).
    std::optional<WallTime> wallDue;
    std::optional<ContinuousTime> continuousDue;
};

class Desktop final : public DesktopUserNotificationCenter, public std::enable_shared_from_this<Desktop> {
public:
    explicit Desktop(DesktopNotificationOptions options)
        : options_(std::move(options)),
          store_(options_.database.empty() ? folders::applicationSupport() / "Notifications.sqlite"
                                           : options_.database) {
        if (!options_.wallClock) options_.wallClock = [] { return std::chrono::system_clock::now(); };
        if (!options_.continuousClock) options_.continuousClock = [] { return ContinuousClock::now(); };
    }

    ~Desktop() override {
        // The listener's handlers reach into this object: they end first.
        listener_.stop();
        if (caller_) sd_bus_flush_close_unref(caller_);
        if (calendarTimer_) calendarTimer_->close();
        if (zoneWatch_) zoneWatch_->close();
    }

    // Once owned by a shared pointer.
    void start() {
        if (sd_bus* bus = session_bus::open()) {
            std::string sender = std::string("type='signal',sender='") + kService + "',path='" + kServicePath +
                                 "',interface='" + kService + "',member=";
            if (sd_bus_add_match(bus, nullptr, (sender + "'ActionInvoked'").c_str(), &Desktop::onActionInvoked, this) < 0 ||
                sd_bus_add_match(bus, nullptr, (sender + "'NotificationClosed'").c_str(), &Desktop::onClosed, this) < 0) {
                sd_bus_flush_close_unref(bus);
            } else {
                listener_.start(bus);
            }
        }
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

    Awaitable<NotificationAuthorizationStatus> authorizationStatus() override { co_return currentStatus(); }

    // Nothing to ask on this desktop: the answer is whether notifications can be shown.
    Awaitable<bool> requestAuthorization() override {
        co_return currentStatus() == NotificationAuthorizationStatus::authorized;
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

    Awaitable<std::vector<std::string>> deliveredNotifications() override {
        auto server = currentServer();
        co_return server ? store_.shown(server->key) : std::vector<std::string>{};
    }

    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override {
        auto server = currentServer();
        for (const auto& identifier : identifiers) {
            auto id = server ? store_.shownId(identifier, server->key) : std::nullopt;
            store_.removeShown(identifier);
            if (!id) continue;
            Message reply;
            call(reply, "CloseNotification", "u", *id, server->unique.c_str());
        }
    }

    Awaitable<void> setBadgeCount(int count) override {
        sd_bus* bus = caller();
        if (!bus) throw PlatformError(kDomain, kNoSessionBus, "There is no session bus to show the badge on.");
        Message signal;
        std::string uri = "application://" + desktopFile();
        std::int64_t value = count;
        int visible = count > 0;
        int r = sd_bus_message_new_signal(bus, &signal.m, kLauncherPath, kLauncherInterface, "Update");
        if (r >= 0) r = sd_bus_message_append(signal.m, "s", uri.c_str());
        if (r >= 0) r = sd_bus_message_open_container(signal.m, 'a', "{sv}");
        if (r >= 0) r = appendHint(signal.m, "count", 'x', &value);
        if (r >= 0) r = appendHint(signal.m, "count-visible", 'b', &visible);
        if (r >= 0) r = sd_bus_message_close_container(signal.m);
        if (r >= 0) r = sd_bus_send(bus, signal.m, nullptr);
        if (r >= 0) r = sd_bus_flush(bus);
        if (r < 0) {
            dropCaller();
            throw PlatformError(kDomain, kNoSessionBus, "There is no session bus to show the badge on.");
        }
        co_return;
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

    void show(const NotificationRequest& request) {
        // What the same instance shows under this identifier is replaced. Sent to that instance by
        // its unique name, so that the id cannot reach a successor that took the name meanwhile.
        const auto server = currentServer();
        const std::uint32_t replaces = server ? store_.shownId(request.identifier, server->key).value_or(0) : 0;
        sd_bus* bus = caller();
        if (!bus) return;
        Message call;
        const auto app = appName();
        const auto icon = bundle() ? bundle()->string("BundleIconName").value_or(bundleIdentifier()) : bundleIdentifier();
        const auto entry = bundleIdentifier();
        int r = sd_bus_message_new_method_call(bus, &call.m, server ? server->unique.c_str() : kService, kServicePath,
                                               kService, "Notify");
        if (r >= 0)
            r = sd_bus_message_append(call.m, "susss", app.c_str(), replaces, icon.c_str(), request.content.title.c_str(),
                                      request.content.body.c_str());
        if (r >= 0) r = sd_bus_message_append(call.m, "as", 2, kServiceDefaultAction, "Open");
        if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
        if (r >= 0) r = appendHint(call.m, "desktop-entry", 's', entry.c_str());
        if (r >= 0) {
            if (request.content.defaultSound) {
                r = appendHint(call.m, "sound-name", 's', "message-new-instant");
            } else {
                int suppress = 1;
                r = appendHint(call.m, "suppress-sound", 'b', &suppress);
            }
        }
        if (r >= 0) r = sd_bus_message_close_container(call.m);
        if (r >= 0) r = sd_bus_message_append(call.m, "i", -1);
        if (r < 0) return;
        Message reply;
        if (!send(call, reply)) return;
        std::uint32_t id = 0;
        if (sd_bus_message_read(reply.m, "u", &id) < 0 || id == 0) return;
        // The instance that answered gave the id (started on demand, it is a new one).
        if (auto key = senderKey(reply.m)) store_.putShown(request.identifier, id, *key);
    }

    struct Server {
        std::string unique;
        std::string key;
    };

    // The instance of the service on the bus now. The ids that other instances gave are forgotten
    // here: a restarted service numbers from 1 again, and its numbers name other notifications.
    // Nothing when the bus cannot tell (and nothing is forgotten then).
    std::optional<Server> currentServer() {
        Message reply;
        std::string error;
        if (!call(reply, "GetNameOwner", "s", kService, "org.freedesktop.DBus", &error)) {
            if (error == SD_BUS_ERROR_NAME_HAS_NO_OWNER) store_.keepShownOf(std::nullopt);
            return std::nullopt;
        }
        const char* unique = nullptr;
        if (sd_bus_message_read(reply.m, "s", &unique) < 0 || !caller_) return std::nullopt;
        auto key = busKey(caller_, unique);
        if (!key) return std::nullopt;
        store_.keepShownOf(*key);
        return Server{unique, std::move(*key)};
    }

    static std::optional<std::string> busKey(sd_bus* bus, const char* unique) {
        sd_id128_t id;
        if (!unique || !*unique || sd_bus_get_bus_id(bus, &id) < 0) return std::nullopt;
        char text[SD_ID128_STRING_MAX];
        return notifications::serverKey(sd_id128_to_string(id, text), unique);
    }

    // The instance that sent the message.
    static std::optional<std::string> senderKey(sd_bus_message* message) {
        return busKey(sd_bus_message_get_bus(message), sd_bus_message_get_sender(message));
    }

    NotificationAuthorizationStatus currentStatus() {
        Message owner;
        int has = 0;
        if (call(owner, "NameHasOwner", "s", kService, "org.freedesktop.DBus") &&
            sd_bus_message_read(owner.m, "b", &has) >= 0 && has)
            return NotificationAuthorizationStatus::authorized;
        Message names;
        if (!call(names, "ListActivatableNames", nullptr, nullptr, "org.freedesktop.DBus")) return NotificationAuthorizationStatus::denied;
        if (sd_bus_message_enter_container(names.m, 'a', "s") < 0) return NotificationAuthorizationStatus::denied;
        const char* name = nullptr;
        while (sd_bus_message_read(names.m, "s", &name) > 0) {
            if (std::strcmp(name, kService) == 0) return NotificationAuthorizationStatus::authorized;
        }
        return NotificationAuthorizationStatus::denied;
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
        // Only notifications of ours, shown by this instance: the service tells every client of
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

    // A method of the notification service, at its well-known name or at one instance's unique
    // name, or of the bus ("org.freedesktop.DBus"), with at most one argument; false when it could
    // not be called or failed, with the error's name in `errorName` where the callee answered.
    template <class Argument = const char*>
    bool call(Message& reply, const char* method, const char* signature, Argument argument,
              const char* destination = kService, std::string* errorName = nullptr) {
        sd_bus* bus = caller();
        if (!bus) return false;
        Message message;
        const bool ofBus = std::strcmp(destination, "org.freedesktop.DBus") == 0;
        int r = sd_bus_message_new_method_call(bus, &message.m, destination, ofBus ? "/org/freedesktop/DBus" : kServicePath,
                                               ofBus ? destination : kService, method);
        if (r >= 0 && signature) r = sd_bus_message_append(message.m, signature, argument);
        return r >= 0 && send(message, reply, errorName);
    }

    bool send(Message& message, Message& reply, std::string* errorName = nullptr) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call(caller_, message.m, kCallTimeoutUsec, &error, &reply.m);
        const bool lost = r < 0 && !sd_bus_error_is_set(&error);
        if (errorName && error.name) *errorName = error.name;
        sd_bus_error_free(&error);
        // Nobody serves this connection: what the bus sent besides the reply is let go.
        while (caller_ && sd_bus_process(caller_, nullptr) > 0) {
        }
        if (lost) dropCaller();
        return r >= 0;
    }

    sd_bus* caller() {
        if (!caller_) caller_ = session_bus::open();
        return caller_;
    }

    void dropCaller() {
        if (caller_) sd_bus_flush_close_unref(caller_);
        caller_ = nullptr;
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
    sd_bus* caller_ = nullptr;
    std::optional<boost::asio::posix::stream_descriptor> calendarTimer_;
    bool calendarWaiting_ = false;
    std::optional<boost::asio::posix::stream_descriptor> zoneWatch_;
    std::unique_ptr<ContinuousTimer> intervalTimer_;
    // The clicks heard that the main actor has not taken yet, by id and instance of the service.
    std::mutex clicksMutex_;
    std::set<std::pair<std::uint32_t, std::string>> clicks_;
    session_bus::EventLoop listener_;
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
