// The apple.* methods: calendar access, the capabilities of this machine, executing a prepared
// plan as a calendar event or a reminder (replayed by operation id), deleting what was created,
// completing sync requests, and the watch that ticks while captures wait for this machine.
// The calendar store reads files that any program may have written, of any size: its work runs
// off the main actor, on a sequence of its own, one call after another.

#include "TauriNativeBridge/NativeApple.h"

#include "Features/AppleEventKitAdapter.h"
#include "TauriNativeBridge/NativeCapture.h"
#include "TauriNativeBridge/NativeNetwork.h"
#include "platform/core/Background.h"
#include "platform/core/ContinuousClock.h"
#include "platform/core/Platform.h"
#include "platform/defaults/UserDefaults.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <climits>
#include <unistd.h>

namespace kivo::bridge {

namespace adapter = features::AppleEventKitAdapter;
namespace calendar = platform::calendar;
using platform::CancellationError;
using platform::MainActor;
using platform::OneShot;
using platform::WhenCancelled;

std::chrono::milliseconds NativeApple::watchPeriod = std::chrono::seconds(30);

namespace {

constexpr const char* kCalendarService = "apple-calendar";
constexpr const char* kRemindersService = "apple-reminders";
constexpr std::string_view kReceiptPrefix = "kivo.tauri.apple.receipt.";

[[noreturn]] void fail(const char* code, const char* message) { throw NativeFailure(code, message); }

bool fullAccess(calendar::EntityType type) {
    return adapter::store().authorizationStatus(type) == calendar::AuthorizationStatus::fullAccess;
}

// Runs the store's `work` on the store's sequence while the main actor goes on. The store waits
// on the check of the user's files, which may take its full time limit for each: on a thread of
// its own, so that no worker of the pool waits with it.
template <class Work>
Awaitable<std::invoke_result_t<Work&>> inStore(Work work, WhenCancelled whenCancelled) {
    static const auto sequence = platform::ownSequence();
    // Made here, on the main actor, before any work uses it.
    adapter::store();
    return platform::inSequence(sequence, std::move(work), whenCancelled);
}

// The machine's name, or "Mac" when it has none.
std::string deviceName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) != 0 || name[0] == '\0') return "Mac";
    return name;
}

std::string receiptKey(const std::string& operationId) {
    std::string key(kReceiptPrefix);
    key += operationId;
    return key;
}

// The receipt stored for the operation: a JSON object of the two texts.
std::optional<json::object> storedReceipt(platform::UserDefaults& defaults, const std::string& key) {
    auto stored = defaults.get(key);
    auto* text = stored ? std::get_if<std::string>(&*stored) : nullptr;
    if (!text) return std::nullopt;
    boost::system::error_code error;
    auto value = boost::json::parse(*text, error);
    if (error || !value.is_object()) return std::nullopt;
    return std::move(value.get_object());
}

// `target` when it is an object whose values are all texts; else an empty object.
json::object targetOf(const json::object& args) {
    auto* target = json::optionalObject(args, "target");
    if (!target) return {};
    for (const auto& [key, value] : *target)
        if (!value.is_string()) return {};
    return *target;
}

// `assets` when it is a list of objects; else an empty list.
json::array assetsOf(const json::object& args) {
    auto* assets = args.if_contains("assets");
    if (!assets || !assets->is_array()) return {};
    for (const auto& element : assets->get_array())
        if (!element.is_object()) return {};
    return assets->get_array();
}

Awaitable<json::value> permission(json::object& args) {
    auto service = requiredString(args, "service");
    if (service == kRemindersService) fail("unsupported", "Apple Reminders is coming soon.");
    if (service != kCalendarService) fail("unsupported", "Unsupported Apple service.");
    auto asking = adapter::requestEventsAccess();
    bool granted = co_await std::move(asking);
    if (!granted) fail("permission_denied", "Allow Calendar access in System Settings to connect Apple Calendar.");
    auto capabilities = NativeApple::capabilities(service);
    co_return co_await std::move(capabilities);
}

// The request's outcome is its store work's from the moment that work begins: a cancel then
// no longer answers "cancelled" over an item made or removed.
Awaitable<void> settle(const std::string& id, NativeHost& host) {
    host.settle(id);
    co_await boost::asio::this_coro::throw_if_cancelled(false);
}

Awaitable<json::value> execute(json::object args, std::string id, NativeHost& host) {
    auto operationId = requiredString(args, "operationId");
    auto defaults = platform::Platform::current().defaults->standard();
    auto key = receiptKey(operationId);
    if (auto receipt = storedReceipt(*defaults, key)) co_return std::move(*receipt);

    auto target = targetOf(args);
    auto destination = requiredString(target, "destination");
    auto type = requiredString(target, "type");
    if (destination == kCalendarService && !fullAccess(calendar::EntityType::event))
        fail("permission_denied", "Calendar access for Apple Calendar was revoked.");
    if (destination == kRemindersService && !fullAccess(calendar::EntityType::reminder))
        fail("permission_denied", "Access to this Apple service was revoked.");

    auto capability = json::optionalString(args, "capability").value_or("create");
    const auto* input = json::optionalObject(args, "input");
    auto plan = adapter::execution({destination, type}, capability, input ? *input : json::object{}, assetsOf(args));
    // An item once begun is made and its receipt stored, even when the request is cancelled
    // meanwhile, so that a retry of the operation finds it.
    auto settling = settle(id, host);
    co_await std::move(settling);
    auto creating = inStore([plan = std::move(plan)] { return adapter::execute(plan); }, WhenCancelled::waitForEnd);
    auto created = co_await std::move(creating);
    json::object receipt{{"externalId", created.externalId}, {"externalUrl", created.externalUrl}};
    defaults->set(key, boost::json::serialize(receipt));
    co_return receipt;
}

Awaitable<json::value> deleteItem(json::object args, std::string id, NativeHost& host) {
    auto destination = requiredString(args, "destination");
    auto externalId = requiredString(args, "externalId");
    // A removal once begun is answered as it ended.
    auto settling = settle(id, host);
    co_await std::move(settling);
    auto removing = inStore([destination, externalId] { adapter::deleteItem(destination, externalId); },
                            WhenCancelled::waitForEnd);
    co_await std::move(removing);
    co_return nullptr;
}

json::value completeSync(json::object& args) {
    auto requestId = requiredString(args, "requestId");
    auto count = json::exactInt64(args, "count").value_or(0);
    auto error = json::optionalString(args, "error");
    NativeCapture::shared().completeSync(requestId, count, error);
    return nullptr;
}

json::object tick() {
    json::array syncIds;
    for (const auto& [id, wait] : NativeCapture::shared().syncRequests) syncIds.emplace_back(id);
    return {{"unmetered", NativeNetwork::shared().unmetered()}, {"syncIds", std::move(syncIds)}};
}

// Sleeps on the continuous clock; a cancelled task wakes at once with cancellation.
Awaitable<void> sleep(std::chrono::milliseconds period) {
    auto timer = std::make_shared<platform::ContinuousTimer>(MainActor::executor(), period);
    auto done = OneShot<void>::make();
    timer->async_wait([done, timer](const boost::system::error_code&) { done->resume(); });
    std::function<void()> onCancel = [done, timer] {
        done->fail(CancellationError{});
        timer->cancel();
    };
    co_await done->wait(std::move(onCancel));
}

// Linux has no counterpart of the activity that keeps the application from napping while
// captures are delivered (nor app nap itself): nothing is held, and idle sleep stays allowed.
Awaitable<json::value> watch(const std::string& id, NativeHost& host) {
    host.emit(id, "ready", nullptr);
    for (;;) {
        // A named local, never a temporary of the co_await expression (g++ 12).
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (platform::isCancelled(state)) throw CancellationError{};
        host.emit(id, "tick", tick());
        auto sleeping = sleep(NativeApple::watchPeriod);
        co_await std::move(sleeping);
    }
}

}  // namespace

Awaitable<json::object> NativeApple::capabilities(std::optional<std::string> grantedService) {
    const bool grantedNow = grantedService == kCalendarService;
    // None without access.
    auto reading = inStore(
        [grantedNow]() -> std::optional<std::vector<std::pair<std::string, std::string>>> {
            adapter::store().reset();
            if (!grantedNow && !fullAccess(calendar::EntityType::event)) return std::nullopt;
            return adapter::calendarList();
        },
        WhenCancelled::stopWaiting);
    auto calendars = co_await std::move(reading);
    json::array handlers;
    json::object destinations;
    if (calendars) {
        handlers.emplace_back("apple-calendar@1");
        json::array list;
        for (auto& [id, name] : *calendars) list.emplace_back(json::object{{"id", id}, {"name", name}});
        destinations[kCalendarService] = std::move(list);
    }
    co_return json::object{{"deviceId", adapter::deviceId()},
                           {"deviceName", deviceName()},
                           {"platform", "mac"},
                           {"handlers", std::move(handlers)},
                           {"destinations", std::move(destinations)}};
}

Awaitable<json::value> NativeApple::apple(std::string method, json::object args, std::string id, NativeHost& host) {
    if (method == "apple.permission") co_return co_await permission(args);
    if (method == "apple.capabilities") {
        auto reading = capabilities(std::nullopt);
        co_return co_await std::move(reading);
    }
    if (method == "apple.execute") {
        auto executing = execute(std::move(args), id, host);
        co_return co_await std::move(executing);
    }
    if (method == "apple.delete") {
        auto deleting = deleteItem(std::move(args), id, host);
        co_return co_await std::move(deleting);
    }
    if (method == "apple.completeSync") co_return completeSync(args);
    co_return co_await watch(id, host);
}

}  // namespace kivo::bridge
