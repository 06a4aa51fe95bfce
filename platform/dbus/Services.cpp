#include "platform/dbus/Services.h"

#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Json.h"
#include "platform/core/MainActor.h"
#include "platform/core/Text.h"
#include "platform/core/Url.h"
#include "platform/dbus/SessionBus.h"
#include "platform/intents/AppIntents.h"
#include "platform/intents/CaptureBounds.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <unordered_map>

namespace kivo::platform {
namespace {

constexpr const char* kUnavailable = "The Services entry is not available.";

// What a delivery and the main-actor task that serves it share; outlives the Services object.
struct Shared {
    std::atomic<ServicesProvider*> provider{nullptr};
    std::atomic<intents::IntentProvider*> intentProvider{nullptr};
    std::mutex mutex;
    std::condition_variable changed;
    // Set when the object goes away: waiting deliveries give up.
    bool stopping = false;
};

struct Delivery {
    bool done = false;
    std::optional<std::string> error;
};

// Main actor: hands the selection to the provider and returns its error text once its task ends.
Awaitable<std::optional<std::string>> runProvider(std::shared_ptr<Shared> shared,
                                                  std::vector<PasteboardItem> selection) {
    auto* provider = shared->provider.load();
    if (!provider) co_return kUnavailable;
    auto pasteboard = makeModelPasteboard();
    pasteboard->writeItems(std::move(selection));
    // A provider reports failure by writing the text, possibly an empty one: a value it cannot
    // write tells an untouched text from a written one.
    static const std::string& untouched = *new std::string("\0untouched", 10);
    std::string error = untouched;
    std::optional<std::string> thrown;
    try {
        co_await provider->kivoSelection(*pasteboard, std::nullopt, &error);
    } catch (const std::exception& failure) {
        thrown = failure.what();
    } catch (...) {
        thrown = kUnavailable;
    }
    if (thrown) co_return thrown;
    if (error == untouched) co_return std::nullopt;
    co_return error;
}

class ServicesBase : public Services {
public:
    ~ServicesBase() override { stopDeliveries(); }

    void setServicesProvider(ServicesProvider* provider) override {
        MainActor::assertOnMain();
        shared_->provider.store(provider);
    }

    ServicesProvider* servicesProvider() const override { return shared_->provider.load(); }

    void setIntentProvider(intents::IntentProvider* provider) override {
        MainActor::assertOnMain();
        shared_->intentProvider.store(provider);
    }

    intents::IntentProvider* intentProvider() const override { return shared_->intentProvider.load(); }

    std::optional<std::string> deliver(std::vector<PasteboardItem> selection) override {
        if (MainActor::isOnMain()) {
            // The main actor's context cannot be run from within its own handler: a context of
            // this call's own runs the task on this thread.
            boost::asio::io_context here;
            std::optional<std::string> answer;
            boost::asio::co_spawn(here, runProvider(shared_, std::move(selection)),
                                  [&answer](std::exception_ptr error, std::optional<std::string> failure) {
                                      answer = error ? std::optional<std::string>(kUnavailable) : std::move(failure);
                                  });
            here.run();
            return answer;
        }
        auto delivery = std::make_shared<Delivery>();
        MainActor::post([shared = shared_, delivery, selection = std::move(selection)]() mutable {
            auto done = [shared, delivery](std::exception_ptr error, std::optional<std::string> failure) {
                {
                    std::lock_guard lock(shared->mutex);
                    delivery->error = error ? std::optional<std::string>(kUnavailable) : std::move(failure);
                    delivery->done = true;
                }
                shared->changed.notify_all();
            };
            boost::asio::co_spawn(MainActor::executor(), runProvider(shared, std::move(selection)), std::move(done));
        });
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return delivery->done || shared_->stopping; });
        if (!delivery->done) return kUnavailable;
        return std::move(delivery->error);
    }

protected:
    // Deliveries waiting for the main actor give up; later ones do not wait.
    void stopDeliveries() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
        }
        shared_->changed.notify_all();
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class ModelServices final : public ServicesBase {
public:
    void updateDynamicServices() override { MainActor::assertOnMain(); }
    std::optional<std::string> busName() const override { return std::nullopt; }
};

constexpr const char* kPath = "/app/kivo/Services";
constexpr const char* kInterface = "app.kivo.Services";
constexpr const char* kWellKnownName = "app.kivo.Services";
constexpr const char* kFailed = "app.kivo.Services.Error.Failed";

// RequestName's answer when another connection owns the name and ours waits in its queue.
constexpr std::uint32_t kNameInQueue = 2;

void journalWarning(const std::string& message) {
    const char* process = program_invocation_short_name;
    // A journal that cannot be reached loses the line, as a full one would.
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", LOG_WARNING, "SYSLOG_IDENTIFIER=%s",
                    process && *process ? process : "kivo", "KIVO_BUS_NAME=%s", kWellKnownName, nullptr);
}

// "process <pid> (<name>, <program>)", as far as /proc tells.
std::string describeProcess(std::uint32_t pid) {
    std::string text = "process " + std::to_string(pid);
    auto folder = "/proc/" + std::to_string(pid);
    std::string name;
    std::getline(std::ifstream(folder + "/comm"), name);
    char program[4096];
    ssize_t length = ::readlink((folder + "/exe").c_str(), program, sizeof program - 1);
    std::string details = text::printable(name);
    if (length > 0) {
        if (!details.empty()) details += ", ";
        details += text::printable(std::string(program, static_cast<std::size_t>(length)));
    }
    if (!details.empty()) text += " (" + details + ")";
    return text;
}

// The three arrays of a selection (texts, URLs, paths), each string handed to `each` with its
// array's index as a view into the message. Counted as they are read, and read no further once a
// bound is passed: a flood of strings costs no more than the message it came in. Answers the
// caller's error (negative), else 0.
template <class Each>
int readSelection(sd_bus_message* message, Each&& each, sd_bus_error* error) {
    std::size_t items = 0;
    std::size_t bytes = 0;
    for (int list = 0; list < 3; ++list) {
        int r = sd_bus_message_enter_container(message, 'a', "s");
        if (r < 0) return r;
        const char* text = nullptr;
        while ((r = sd_bus_message_read(message, "s", &text)) > 0) {
            std::string_view view(text);
            if (++items > intents::maxCaptureItems)
                return sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                         "A selection holds at most %s texts, URLs and paths together.",
                                         intents::withSeparators(intents::maxCaptureItems).c_str());
            bytes += view.size();
            if (bytes > services_bus::maxCallBytes)
                return sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                         "The texts of one call are at most %s bytes together.",
                                         intents::withSeparators(services_bus::maxCallBytes).c_str());
            if ((r = each(list, view, error)) < 0) return r;
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(message)) < 0) return r;
    }
    return 0;
}

// The intents' publication.

constexpr const char* kIntentsUnavailable = "The application's intents are not available.";

namespace bus = services_bus;

const char* kindName(intents::ParameterKind kind) {
    switch (kind) {
    case intents::ParameterKind::text: return "text";
    case intents::ParameterKind::entity: return "entity";
    case intents::ParameterKind::enumeration: return "enumeration";
    case intents::ParameterKind::date: return "date";
    case intents::ParameterKind::files: return "files";
    }
    return "text";
}

boost::json::array encodeIntents(const std::vector<intents::IntentDeclaration>& declarations) {
    boost::json::array out;
    for (auto& intent : declarations) {
        boost::json::object entry{{"name", intent.name}, {"title", intent.title}};
        if (intent.description) entry["description"] = *intent.description;
        entry["openAppWhenRun"] = intent.openAppWhenRun;
        boost::json::array parameters;
        for (auto& parameter : intent.parameters) {
            boost::json::object p{{"name", parameter.name},
                                  {"title", parameter.title},
                                  {"kind", kindName(parameter.kind)},
                                  {"required", parameter.required}};
            if (parameter.prompt) p["prompt"] = *parameter.prompt;
            if (parameter.typeName) p["typeName"] = *parameter.typeName;
            p["hasOptions"] = parameter.hasOptions;
            boost::json::array dependsOn;
            for (auto& name : parameter.dependsOn) dependsOn.emplace_back(name);
            p["dependsOn"] = std::move(dependsOn);
            parameters.emplace_back(std::move(p));
        }
        entry["parameters"] = std::move(parameters);
        if (auto& summary = intent.parameterSummary) {
            boost::json::array table;
            for (auto& name : summary->table) table.emplace_back(name);
            entry["parameterSummary"] = boost::json::object{{"sentence", summary->sentence}, {"table", std::move(table)}};
        }
        out.emplace_back(std::move(entry));
    }
    return out;
}

boost::json::array encodeShortcuts(const std::vector<intents::AppShortcut>& shortcuts) {
    boost::json::array out;
    for (auto& shortcut : shortcuts) {
        boost::json::array phrases;
        for (auto& phrase : shortcut.phrases)
            phrases.emplace_back(boost::json::object{{"before", phrase.before}, {"after", phrase.after}});
        out.emplace_back(boost::json::object{{"intent", shortcut.intent},
                                             {"phrases", std::move(phrases)},
                                             {"shortTitle", shortcut.shortTitle},
                                             {"systemImage", shortcut.systemImage}});
    }
    return out;
}

boost::json::array encodeOptions(const std::vector<intents::Option>& options) {
    boost::json::array out;
    for (auto& option : options) {
        boost::json::object entry{{"value", option.value}, {"title", option.display.title}};
        if (option.display.subtitle) entry["subtitle"] = *option.display.subtitle;
        if (option.display.image) entry["image"] = *option.display.image;
        out.emplace_back(std::move(entry));
    }
    return out;
}

enum class IntentsMethod { intents, shortcuts, options, run };

struct IntentsCall {
    IntentsMethod method = IntentsMethod::intents;
    std::string intent;
    std::string parameter;
    boost::json::object values;
    // Requested when the caller leaves the bus before the answer.
    std::stop_token abandoned = {};
};

// A reply: the JSON text, or the error's name and text. Both are valid UTF-8, as D-Bus needs.
struct IntentsAnswer {
    std::string error;
    std::string text;
};

IntentsAnswer failure(const char* name, std::string text) { return {name, json::repairUtf8(std::move(text))}; }

IntentsAnswer success(const boost::json::value& value) {
    if (!json::isSerializable(value)) return failure(bus::intentFailed, "The intent's result cannot be sent.");
    // Texts of a provider are not bound to be UTF-8; every escape JSON writes is ASCII.
    return {{}, json::repairUtf8(boost::json::serialize(value))};
}

IntentsAnswer failure(const intents::IntentError& error) {
    switch (error.kind) {
    case intents::IntentError::Kind::failed: return failure(bus::intentFailed, error.what());
    case intents::IntentError::Kind::missingParameter:
        return failure(bus::missingParameter, error.parameter + ": " + error.what());
    case intents::IntentError::Kind::invalidValue: return failure(bus::invalidValue, error.what());
    case intents::IntentError::Kind::unknown: return failure(bus::unknownIntent, error.what());
    }
    return failure(bus::intentFailed, error.what());
}

// Main actor: one call, served by the provider.
Awaitable<IntentsAnswer> answerIntents(intents::IntentProvider* provider, IntentsCall call) {
    try {
        switch (call.method) {
        case IntentsMethod::intents: co_return success(encodeIntents(provider->intents()));
        case IntentsMethod::shortcuts: co_return success(encodeShortcuts(provider->shortcuts()));
        case IntentsMethod::options: {
            auto intent = std::move(call.intent);
            auto parameter = std::move(call.parameter);
            auto given = std::move(call.values);
            auto options = co_await provider->options(std::move(intent), std::move(parameter), std::move(given));
            co_return success(encodeOptions(options));
        }
        case IntentsMethod::run: {
            auto intent = std::move(call.intent);
            auto values = std::move(call.values);
            auto abandoned = std::move(call.abandoned);
            auto result = co_await provider->run(std::move(intent), std::move(values), std::move(abandoned));
            boost::json::object reply;
            if (result.dialog) reply["dialog"] = *result.dialog;
            else reply["dialog"] = nullptr;
            reply["value"] = std::move(result.value);
            co_return success(reply);
        }
        }
    } catch (const intents::IntentError& error) {
        co_return failure(error);
    } catch (const std::exception& error) {
        co_return failure(bus::intentFailed, error.what());
    } catch (...) {
        co_return failure(bus::intentFailed, kIntentsUnavailable);
    }
    co_return failure(bus::intentFailed, kIntentsUnavailable);
}

class DbusServices final : public ServicesBase {
public:
    explicit DbusServices(ServicesWarning warn) : warn_(warn ? std::move(warn) : ServicesWarning(journalWarning)) {}

    ~DbusServices() override {
        // A call waiting for the main actor must end before the bus thread can be joined.
        stopDeliveries();
        loop_.stop();
        // The bus thread is gone: intents calls still running on the main actor go unanswered.
        for (auto& [id, call] : calls_) sd_bus_message_unref(call.message);
    }

    void updateDynamicServices() override {
        MainActor::assertOnMain();
        if (published_) return;
        // Without a bus nothing is published; a later call tries again.
        sd_bus* bus = session_bus::open();
        if (!bus) return;
        const char* unique = nullptr;
        // Queued behind an owner already in place, never replacing it.
        // The match is in place before the name is ours: the bus handles our requests in order.
        if (sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, vtable, this) < 0 ||
            sd_bus_add_object_vtable(bus, nullptr, bus::intentsPath, bus::intentsInterface, intentsVtable, this) < 0 ||
            sd_bus_match_signal_async(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged", &DbusServices::onNameOwnerChanged,
                                      &DbusServices::onMatchInstalled, this) < 0 ||
            sd_bus_request_name_async(bus, nullptr, kWellKnownName, SD_BUS_NAME_QUEUE, &DbusServices::onNameRequested,
                                      this) < 0 ||
            sd_bus_get_unique_name(bus, &unique) < 0) {
            sd_bus_flush_close_unref(bus);
            return;
        }
        std::string name = unique;
        // Read by the bus thread only, which starts below.
        uniqueName_ = name;
        if (!loop_.start(bus)) return;
        published_ = true;
        std::lock_guard lock(nameMutex_);
        busName_ = std::move(name);
    }

    std::optional<std::string> busName() const override {
        std::lock_guard lock(nameMutex_);
        return busName_;
    }

private:
    // The bus thread: the selection, counted as it is read, is kept until its turn; the reply
    // comes back here when the provider's task ends.
    static int onSelection(sd_bus_message* message, void* self, sd_bus_error* error) {
        std::size_t bytes = 0;
        std::size_t strings = 0;
        int r = readSelection(
            message,
            [&](int list, std::string_view text, sd_bus_error* failed) {
                if (list == 2 && !text.starts_with('/'))
                    return sd_bus_error_setf(failed, SD_BUS_ERROR_INVALID_ARGS, "The path \"%s\" is not absolute.",
                                             std::string(text).c_str());
                bytes += text.size();
                ++strings;
                return 0;
            },
            error);
        if (r < 0) return r;
        return static_cast<DbusServices*>(self)->take(message, bytes, strings, true, &DbusServices::beginSelection,
                                                      error);
    }

    // The bus thread: the selection, read again from its message, goes to the main actor.
    void beginSelection(std::uint64_t id, sd_bus_message* message) {
        std::vector<PasteboardItem> selection;
        sd_bus_error ignored = SD_BUS_ERROR_NULL;
        // Within its bounds, as it was when it came.
        sd_bus_message_rewind(message, true);
        readSelection(
            message,
            [&](int list, std::string_view text, sd_bus_error*) {
                if (list == 0) selection.push_back({{{"public.utf8-plain-text", std::string(text)}}});
                else if (list == 1) selection.push_back({{{"public.url", std::string(text)}}});
                else selection.push_back({{{"public.file-url", fileUrl(std::string(text))}}});
                return 0;
            },
            &ignored);
        sd_bus_error_free(&ignored);
        MainActor::post([shared = shared_, poster = loop_.poster(), self = this, id,
                         selection = std::move(selection)]() mutable {
            auto answered = [poster, self, id](std::exception_ptr error, std::optional<std::string> failed) {
                IntentsAnswer answer;
                // A D-Bus text must be UTF-8; a provider's text is not bound to be.
                if (error) answer = {kFailed, kUnavailable};
                else if (failed) answer = {kFailed, json::repairUtf8(std::move(*failed))};
                // Dropped unrun once the bus thread is gone, and `self` with it.
                poster.post([self, id, answer = std::move(answer)] { self->reply(id, answer, false); });
            };
            boost::asio::co_spawn(MainActor::executor(), runProvider(shared, std::move(selection)),
                                  std::move(answered));
        });
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("KivoSelection", "asasas", "", &DbusServices::onSelection, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    // Starts a call's work once its turn has come (the bus thread).
    using Begin = void (DbusServices::*)(std::uint64_t id, sd_bus_message* message);

    // A call waiting for its answer: served, or waiting for its turn.
    struct Call {
        sd_bus_message* message = nullptr;
        // The caller's unique name.
        std::string sender;
        std::stop_source abandoned;
        // Its texts, counted against the calls served at once, and what its message holds while it
        // waits (the texts and the framing of each).
        std::size_t bytes = 0;
        std::size_t held = 0;
        bool selection = false;
        bool served = false;
        Begin begin = nullptr;
    };

    // The bus thread: whether one more call of `bytes` may be served now, beside those served.
    bool fitsServed(std::size_t bytes, bool selection) const {
        bool full = selection ? selectionsInFlight_ >= bus::maxSelectionsInFlight
                              : intentCallsInFlight_ >= bus::maxIntentCallsInFlight;
        return !full && bytesInFlight_ + bytes <= bus::maxBytesInFlight;
    }

    // The bus thread: takes an admitted call, which is served at once when it fits and no call of
    // its kind waits before it; else it waits for its turn, or, when the waiting calls are at their
    // bounds too, is refused as busy.
    int take(sd_bus_message* message, std::size_t bytes, std::size_t strings, bool selection, Begin begin,
             sd_bus_error* error) {
        if (bytes > bus::maxCallBytes)
            return sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                     "The texts of one call are at most %s bytes together.",
                                     intents::withSeparators(bus::maxCallBytes).c_str());
        // A string's length, its NUL and the padding before the next.
        std::size_t held = bytes + 8 * strings;
        bool waitsBehindItsKind = std::any_of(waiting_.begin(), waiting_.end(),
                                              [&](std::uint64_t id) { return calls_.at(id).selection == selection; });
        bool now = !waitsBehindItsKind && fitsServed(bytes, selection);
        if (!now && (waiting_.size() >= bus::maxCallsWaiting || bytesWaiting_ + held > bus::maxBytesWaiting))
            return sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED, "%s", bus::busy);
        auto id = ++lastCall_;
        Call call{sd_bus_message_ref(message), {}, {}, bytes, held, selection, false, begin};
        if (const char* sender = sd_bus_message_get_sender(message)) call.sender = sender;
        calls_.emplace(id, std::move(call));
        if (now) {
            serve(id);
        } else {
            waiting_.push_back(id);
            bytesWaiting_ += held;
        }
        return 1;
    }

    // The bus thread: counts the call as served and begins it.
    void serve(std::uint64_t id) {
        auto& call = calls_.at(id);
        call.served = true;
        bytesInFlight_ += call.bytes;
        ++(call.selection ? selectionsInFlight_ : intentCallsInFlight_);
        (this->*call.begin)(id, call.message);
    }

    // The bus thread: serves the waiting calls whose turn has come, the first of each kind first.
    void serveWaiting() {
        // A call begun here may be answered at once, which comes back here: the loop below goes on.
        if (servingWaiting_) return;
        servingWaiting_ = true;
        for (bool served = true; served;) {
            served = false;
            bool blocked[2] = {false, false};
            for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
                auto& call = calls_.at(*at);
                bool& kindBlocked = blocked[call.selection ? 1 : 0];
                if (kindBlocked) continue;
                if (!fitsServed(call.bytes, call.selection)) {
                    kindBlocked = true;
                    continue;
                }
                auto id = *at;
                bytesWaiting_ -= call.held;
                waiting_.erase(at);
                serve(id);
                served = true;
                break;
            }
        }
        servingWaiting_ = false;
    }

    // The bus thread. An intents call answers with its text, a selection with nothing; the calls
    // waiting behind it may then be served.
    void reply(std::uint64_t id, const IntentsAnswer& answer, bool withText) {
        auto found = calls_.find(id);
        if (found == calls_.end()) return;
        sd_bus_message* message = found->second.message;
        bytesInFlight_ -= found->second.bytes;
        --(found->second.selection ? selectionsInFlight_ : intentCallsInFlight_);
        calls_.erase(found);
        // A caller that has gone away is no failure of ours.
        if (answer.error.empty() && withText) sd_bus_reply_method_return(message, "s", answer.text.c_str());
        else if (answer.error.empty()) sd_bus_reply_method_return(message, nullptr);
        else sd_bus_reply_method_errorf(message, answer.error.c_str(), "%s", answer.text.c_str());
        sd_bus_message_unref(message);
        serveWaiting();
    }

    // The bus thread: an intents call, its turn come, goes to the main actor; its reply comes back
    // here.
    void serveIntents(std::uint64_t id, IntentsCall call) {
        call.abandoned = calls_.at(id).abandoned.get_token();
        MainActor::post([shared = shared_, poster = loop_.poster(), self = this, id,
                         call = std::move(call)]() mutable {
            auto answered = [poster, self, id](std::exception_ptr error, IntentsAnswer answer) {
                if (error) answer = failure(bus::intentFailed, kIntentsUnavailable);
                // Dropped unrun once the bus thread is gone, and `self` with it.
                poster.post([self, id, answer = std::move(answer)] { self->reply(id, answer, true); });
            };
            auto* provider = shared->intentProvider.load();
            if (!provider) return answered(nullptr, failure(bus::intentFailed, kIntentsUnavailable));
            boost::asio::co_spawn(MainActor::executor(), answerIntents(provider, std::move(call)), std::move(answered));
        });
    }

    // A bus that refuses the match still serves every call; runs are then never abandoned. (Without
    // this handler sd-bus would close the connection.)
    static int onMatchInstalled(sd_bus_message*, void*, sd_bus_error*) { return 0; }

    // The bus thread: a caller that has left the bus waits for nothing any more. A call of its that
    // is served is told; one still waiting is dropped unserved.
    static int onNameOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error*) {
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0 || !name || name[0] != ':' ||
            (newOwner && *newOwner))
            return 0;
        auto* services = static_cast<DbusServices*>(self);
        for (auto& [id, call] : services->calls_)
            if (call.sender == name && call.served) call.abandoned.request_stop();
        std::erase_if(services->waiting_, [&](std::uint64_t id) {
            auto found = services->calls_.find(id);
            if (found->second.sender != name) return false;
            services->bytesWaiting_ -= found->second.held;
            sd_bus_message_unref(found->second.message);
            services->calls_.erase(found);
            return true;
        });
        // A large call gone from the head of its line may have held smaller ones back.
        services->serveWaiting();
        return 0;
    }

    void beginIntents(std::uint64_t id, sd_bus_message*) { serveIntents(id, {IntentsMethod::intents, {}, {}, {}, {}}); }

    void beginShortcuts(std::uint64_t id, sd_bus_message*) {
        serveIntents(id, {IntentsMethod::shortcuts, {}, {}, {}, {}});
    }

    static int onIntents(sd_bus_message* message, void* self, sd_bus_error* error) {
        return static_cast<DbusServices*>(self)->take(message, 0, 0, false, &DbusServices::beginIntents, error);
    }

    static int onShortcuts(sd_bus_message* message, void* self, sd_bus_error* error) {
        return static_cast<DbusServices*>(self)->take(message, 0, 0, false, &DbusServices::beginShortcuts, error);
    }

    // A JSON object argument; anything else is the caller's mistake.
    static bool readObject(const char* text, boost::json::object& out) {
        boost::system::error_code failed;
        auto parsed = boost::json::parse(text, failed);
        if (failed || !parsed.is_object()) return false;
        out = std::move(parsed.get_object());
        return true;
    }

    // The bus thread: the texts of an Options or Run call, read from its message; none for a
    // message that lacks them.
    static std::optional<std::vector<const char*>> texts(sd_bus_message* message, std::size_t count) {
        std::vector<const char*> out(count, nullptr);
        sd_bus_message_rewind(message, true);
        for (auto& text : out)
            if (sd_bus_message_read(message, "s", &text) < 0) return std::nullopt;
        return out;
    }

    // The bus thread: a call whose values are parsed only once its turn has come, so that a waiting
    // call holds nothing but its message.
    void beginParsed(std::uint64_t id, IntentsCall call, const char* values, const char* what) {
        if (!readObject(values, call.values)) {
            reply(id, failure(SD_BUS_ERROR_INVALID_ARGS, std::string("The ") + what + " are not a JSON object."), true);
            return;
        }
        serveIntents(id, std::move(call));
    }

    void beginOptions(std::uint64_t id, sd_bus_message* message) {
        auto read = texts(message, 3);
        if (!read) return reply(id, failure(SD_BUS_ERROR_INVALID_ARGS, "The call's arguments cannot be read."), true);
        beginParsed(id, {IntentsMethod::options, (*read)[0], (*read)[1], {}, {}}, (*read)[2], "given values");
    }

    void beginRun(std::uint64_t id, sd_bus_message* message) {
        auto read = texts(message, 2);
        if (!read) return reply(id, failure(SD_BUS_ERROR_INVALID_ARGS, "The call's arguments cannot be read."), true);
        beginParsed(id, {IntentsMethod::run, (*read)[0], {}, {}, {}}, (*read)[1], "values");
    }

    static int onOptions(sd_bus_message* message, void* self, sd_bus_error* error) {
        const char *intent = nullptr, *parameter = nullptr, *given = nullptr;
        int r = sd_bus_message_read(message, "sss", &intent, &parameter, &given);
        if (r < 0) return r;
        // Within the bounds before it is parsed.
        auto bytes = std::strlen(intent) + std::strlen(parameter) + std::strlen(given);
        return static_cast<DbusServices*>(self)->take(message, bytes, 3, false, &DbusServices::beginOptions, error);
    }

    static int onRun(sd_bus_message* message, void* self, sd_bus_error* error) {
        const char *intent = nullptr, *values = nullptr;
        int r = sd_bus_message_read(message, "ss", &intent, &values);
        if (r < 0) return r;
        auto bytes = std::strlen(intent) + std::strlen(values);
        return static_cast<DbusServices*>(self)->take(message, bytes, 2, false, &DbusServices::beginRun, error);
    }

    static constexpr sd_bus_vtable intentsVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Intents", "", "s", &DbusServices::onIntents, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Shortcuts", "", "s", &DbusServices::onShortcuts, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Options", "sss", "s", &DbusServices::onOptions, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Run", "ss", "s", &DbusServices::onRun, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    // The bus thread, from here to the warning: whether the name went to another connection, whose
    // it is, and which process that connection belongs to. The owner may have left meanwhile; a
    // name that has become ours needs no warning.
    static int onNameRequested(sd_bus_message* reply, void* self, sd_bus_error*) {
        std::uint32_t answer = 0;
        if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &answer) < 0 ||
            answer != kNameInQueue)
            return 0;
        sd_bus_call_method_async(sd_bus_message_get_bus(reply), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner", &DbusServices::onOwner, self, "s",
                                 kWellKnownName);
        return 0;
    }

    static int onOwner(sd_bus_message* reply, void* self, sd_bus_error*) {
        auto* services = static_cast<DbusServices*>(self);
        const char* owner = nullptr;
        if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "s", &owner) < 0 ||
            services->uniqueName_ == owner)
            return 0;
        services->ownerName_ = owner;
        if (sd_bus_call_method_async(sd_bus_message_get_bus(reply), nullptr, "org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionCredentials",
                                     &DbusServices::onOwnerCredentials, self, "s", owner) < 0)
            services->warnQueued(std::nullopt);
        return 0;
    }

    static int onOwnerCredentials(sd_bus_message* reply, void* self, sd_bus_error*) {
        auto* services = static_cast<DbusServices*>(self);
        std::optional<std::uint32_t> pid;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
                const char* key = nullptr;
                if (sd_bus_message_read(reply, "s", &key) < 0) break;
                std::uint32_t value = 0;
                if (std::string_view(key) == "ProcessID" && sd_bus_message_read(reply, "v", "u", &value) > 0) pid = value;
                else if (sd_bus_message_skip(reply, "v") < 0) break;
                if (sd_bus_message_exit_container(reply) < 0) break;
            }
        }
        services->warnQueued(pid);
        return 0;
    }

    void warnQueued(std::optional<std::uint32_t> pid) {
        warn_(std::string("Another program holds the session bus name ") + kWellKnownName + ": " +
              (pid ? describeProcess(*pid) : std::string("a process that cannot be told")) + ", bus name " +
              ownerName_ + ". Kivo waits in line behind it: until that program lets the name go, it receives " +
              "every intent and Services call meant for Kivo, with their texts.");
    }

    // Calls waiting for their answer, each holding its message, and what they count against the
    // bounds: the bus thread's alone.
    std::unordered_map<std::uint64_t, Call> calls_;
    std::uint64_t lastCall_ = 0;
    std::size_t selectionsInFlight_ = 0;
    std::size_t intentCallsInFlight_ = 0;
    std::size_t bytesInFlight_ = 0;
    // Calls waiting for their turn, in order of arrival, and what their messages hold.
    std::deque<std::uint64_t> waiting_;
    std::size_t bytesWaiting_ = 0;
    bool servingWaiting_ = false;

    ServicesWarning warn_;
    // The bus thread's: our own unique name and the name owner's, while it is looked up.
    std::string uniqueName_;
    std::string ownerName_;

    bool published_ = false;
    mutable std::mutex nameMutex_;
    std::optional<std::string> busName_;
    // Last: the bus thread calls into this object and stops before any other member goes.
    session_bus::EventLoop loop_;
};

}  // namespace

std::shared_ptr<Services> makeDbusServices(ServicesWarning warn) { return std::make_shared<DbusServices>(std::move(warn)); }

std::shared_ptr<Services> makeModelServices() { return std::make_shared<ModelServices>(); }

}  // namespace kivo::platform
