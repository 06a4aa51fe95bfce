#pragma once
// The application's Services entry: other programs hand it a selection. Linux has no Services
// menu; the D-Bus implementation publishes the provider as an object on the session bus:
//
//   object    /app/kivo/Services
//   interface app.kivo.Services
//   method    KivoSelection(as texts, as urls, as paths) -> ()
//
// The selection becomes a pasteboard of one item per text ("public.utf8-plain-text"), URL
// ("public.url") and file path ("public.file-url", as a file URL), in that order. On failure the
// call answers the D-Bus error "app.kivo.Services.Error.Failed" whose message is the provider's
// error text.
//
// Beside it, on the same connection and name, the application's intents (platform/intents/AppIntents.h):
//
//   object    /app/kivo/Intents
//   interface app.kivo.Intents
//   method    Intents() -> s
//   method    Shortcuts() -> s
//   method    Options(s intent, s parameter, s given) -> s
//   method    Run(s intent, s values) -> s
//
// Every text is JSON. Intents: an array of {name, title, description?, openAppWhenRun,
// parameters: [{name, title, kind ("text", "entity", "enumeration", "date", "files"), required,
// prompt?, typeName?, hasOptions, dependsOn: [names]}], parameterSummary?: {sentence, table:
// [names]}}; the sentence holds "${name}" where a parameter's value goes. Shortcuts: an array of {intent,
// phrases: [{before, after}], shortTitle, systemImage}; the application's name goes between
// `before` and `after`. Options: `given` is an object of the values the parameter depends on;
// the answer an array of {value, title, subtitle?, image?}. Run: `values` is an object of
// parameter values, encoded as platform/intents/AppIntents.h describes; the answer {"dialog": text or
// null, "value": the result's value}. Members marked "?" are left out when absent.
//
// Errors, each with a text for the user:
//   app.kivo.Intents.Error.Failed            the intent failed; also when no provider is set
//   app.kivo.Intents.Error.MissingParameter  "<parameter>: <prompt>": the parameter's name, then
//                                            the text to ask with (names hold no ":")
//   app.kivo.Intents.Error.InvalidValue      a value that does not fit its parameter
//   app.kivo.Intents.Error.UnknownIntent     no intent or parameter of that name
// `given` or `values` that are not a JSON object answer org.freedesktop.DBus.Error.InvalidArgs.
//
// The bus thread never waits for a provider: each call, a selection as well as an intents call,
// runs as a task on the main actor and is answered when the task ends, however long that takes.
// A Run whose caller leaves the bus before its answer is abandoned: the provider's run is told
// (its stop token), and an intent that has written nothing yet writes nothing.
//
// Every call is bounded (services_bus below): what one call may carry, how many calls the
// publication serves at once and how many wait for their turn. A selection is counted as it is
// read, and stops being read at its bound. A call past a bound is refused before any of it reaches
// a provider, with org.freedesktop.DBus.Error.LimitsExceeded and a text that names the bound.
//
// The session bus is the user's trust boundary: every program of the user may call these methods,
// and a program that holds the name first receives every call meant for the application, which
// waits in line behind it. When it has to wait, the application says so in a warning that names
// the owner's process.

#include "platform/core/Task.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

namespace intents {
class IntentProvider;
}  // namespace intents

// Where the publication is found, for its clients.
namespace services_bus {
inline constexpr const char* name = "app.kivo.Services";
inline constexpr const char* intentsPath = "/app/kivo/Intents";
inline constexpr const char* intentsInterface = "app.kivo.Intents";
inline constexpr const char* intentFailed = "app.kivo.Intents.Error.Failed";
inline constexpr const char* missingParameter = "app.kivo.Intents.Error.MissingParameter";
inline constexpr const char* invalidValue = "app.kivo.Intents.Error.InvalidValue";
inline constexpr const char* unknownIntent = "app.kivo.Intents.Error.UnknownIntent";

// The bytes of the texts one call carries: a selection's texts, URLs and paths together, or the
// JSON of Run's values and of Options' given values. The host channel's message limit: a capture
// larger than that could never be read back.
inline constexpr std::size_t maxCallBytes = 34'603'008;
// Calls served at once: selections (each may copy many files), intents calls of every method, and
// the bytes that all of them carry together.
inline constexpr std::size_t maxSelectionsInFlight = 4;
inline constexpr std::size_t maxIntentCallsInFlight = 64;
inline constexpr std::size_t maxBytesInFlight = 2 * maxCallBytes;
// Calls past those served wait for their turn, in order of arrival, as many and as large together
// as these allow (a batch of 150 runs at once waits whole); a waiting call's bytes are its texts
// and the framing of each. Past them a call is refused as busy, with `busy`.
inline constexpr std::size_t maxCallsWaiting = 1'000;
inline constexpr std::size_t maxBytesWaiting = 2 * maxCallBytes;
inline constexpr const char* busy = "Kivo is busy with other calls. Try again once they are answered.";
}  // namespace services_bus

class Pasteboard;
struct PasteboardItem;

class ServicesProvider {
public:
    virtual ~ServicesProvider() = default;
    // Starts on the main actor; the caller keeps the three arguments alive until the task ends,
    // and the provider may hand long work (copying files) to the background meanwhile. Leaves
    // `error` untouched on success; on failure writes the failure's description there when
    // `error` is given.
    virtual Awaitable<void> kivoSelection(const Pasteboard& pasteboard, const std::optional<std::string>& userData,
                                          std::string* error) = 0;
};

class Services {
public:
    virtual ~Services() = default;
    // Main actor. Held without ownership: a provider stays alive while it is registered.
    virtual void setServicesProvider(ServicesProvider* provider) = 0;
    virtual ServicesProvider* servicesProvider() const = 0;
    // Main actor. Held without ownership: a provider stays alive while it is registered and while
    // a call it serves is running.
    virtual void setIntentProvider(intents::IntentProvider* provider) = 0;
    virtual intents::IntentProvider* intentProvider() const = 0;
    // Main actor. Makes the current providers reachable by the desktop; idempotent.
    virtual void updateDynamicServices() = 0;

    // Hands a selection to the provider as the desktop would, waits for its task, and returns its
    // error text, or none on success. Without a provider the answer is an error text as well.
    // From any thread but the main actor's the task runs on the main actor; on the main actor
    // itself (a process without the main actor's thread) it runs in place until it ends.
    virtual std::optional<std::string> deliver(std::vector<PasteboardItem> selection) = 0;

    // The unique name on the session bus under which the provider is reachable, once published;
    // none for the model and without a bus.
    virtual std::optional<std::string> busName() const = 0;
};

// Where the publication's warnings go (the bus thread calls it): the user's journal unless given.
using ServicesWarning = std::function<void(const std::string& message)>;

// Publishes on the D-Bus session bus; without a bus nothing is published and nothing fails.
std::shared_ptr<Services> makeDbusServices(ServicesWarning warn = {});
// Reachable only through `deliver`: for tests.
std::shared_ptr<Services> makeModelServices();

}  // namespace kivo::platform
