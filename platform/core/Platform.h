#pragma once
// What every service runs on: the main actor and its tasks, streams, spawned tasks and background
// work, the continuous clock, JSON, URLs, text, Base64, UUIDs, platform errors, spawning
// programs, and this, the process-wide platform context: the implementations behind every
// framework use, one slot per service folder beside this one. Tests replace any of them with
// ScopedPlatform.

#include <memory>

namespace kivo::platform {

class BundleInfo;
class UserDefaultsStore;
class Pasteboard;
class LoginItem;
class NetworkPathMonitor;
class NotificationCenter;
class DistributedNotificationCenter;
class EventMonitor;
class UserNotificationCenter;
class AppShortcutsRegistry;
class Services;
class FileManager;
class WindowServer;
class DragSessions;
namespace authorization {
class AuthorizationServices;
}
namespace audio {
class AudioSystem;
}
namespace speech {
class SpeechFramework;
}
namespace language {
class LanguageFramework;
}
namespace calendar {
class EventStore;
}

// A composition root names the services it makes; a slot it leaves out stays empty (the braces say
// so to the compiler).
struct Platform {
    std::shared_ptr<BundleInfo> bundle{};
    std::shared_ptr<UserDefaultsStore> defaults{};
    std::shared_ptr<Pasteboard> pasteboard{};
    std::shared_ptr<LoginItem> loginItem{};
    std::shared_ptr<NetworkPathMonitor> network{};
    std::shared_ptr<NotificationCenter> notifications{};
    std::shared_ptr<DistributedNotificationCenter> distributed{};
    std::shared_ptr<EventMonitor> eventMonitor{};
    // The desktop's unless replaced; made by userNotificationCenter() on first use.
    std::shared_ptr<UserNotificationCenter> userNotifications{};
    std::shared_ptr<AppShortcutsRegistry> appShortcuts{};
    std::shared_ptr<Services> services{};
    // Made by their own folders on first use (audio::system(), speech::framework(),
    // language::framework()).
    std::shared_ptr<audio::AudioSystem> audio{};
    std::shared_ptr<speech::SpeechFramework> speech{};
    std::shared_ptr<language::LanguageFramework> language{};
    // The calendar store; made by calendar::store() on first use.
    std::shared_ptr<calendar::EventStore> calendarStore{};
    // The desktop's file manager unless replaced (fileManager()).
    std::shared_ptr<FileManager> fileManager{};
    // The host's windows and the pointer (X11), its drag sessions.
    std::shared_ptr<WindowServer> windowServer{};
    std::shared_ptr<DragSessions> dragSessions{};
    // Sign in with Apple.
    std::shared_ptr<authorization::AuthorizationServices> authorization{};

    // The context in force: empty until the process's composition root puts one in place.
    static Platform& current();
    // Puts the context that `make` returns in force, unless an earlier call put one in force: a
    // program or test that links the library's code decides for it, and the library's own first
    // call then keeps what it finds.
    static void install(Platform (*make)());
};

// Puts a changed copy of the context in force for its lifetime.
class ScopedPlatform {
public:
    ScopedPlatform();
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
    Platform* operator->() { return &Platform::current(); }

private:
    Platform saved_;
};

}  // namespace kivo::platform
