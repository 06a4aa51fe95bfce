#pragma once
// Intents: app intents as the application declares them to the system (intents with typed
// parameters, the choices a parameter offers, App Shortcuts with their phrases, and running an
// intent with parameter values), the shortcuts' registry (AppShortcuts.h) and the items other
// programs share (ItemProvider.h). Plain data here; the publication (a D-Bus object beside the
// Services entry) and the command-line client live elsewhere.
//
// Values cross the transport as JSON: a text parameter and an enumeration as a string (its raw
// value), an entity as its identifier string, a date as RFC 3339 text, files as an array of
// objects {"path": absolute path, "name": text (optional), "contentType": MIME type (optional)},
// where a file URL under "url" may stand in place of "path" (its percent escapes carry names that
// are not UTF-8).

#include "platform/core/Task.h"
#include "platform/files/FileMove.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace kivo::platform::intents {

enum class ParameterKind { text, entity, enumeration, date, files };

struct ParameterDeclaration {
    std::string name;
    std::string title;
    ParameterKind kind = ParameterKind::text;
    bool required = false;
    // What the system asks with when a required value is missing; none: it asks in its standard
    // way ("<title>?").
    std::optional<std::string> prompt;
    // The type name shown for an entity or enumeration parameter ("App", "Kivo", "Type").
    std::optional<std::string> typeName;
    // Whether the parameter offers a list of choices (a query, an options provider, the cases).
    bool hasOptions = false;
    // The parameters of the same intent whose values the choices depend on.
    std::vector<std::string> dependsOn;
};

// How an editor shows a configured intent: one sentence with parameters' values in it, written
// with "${name}" where the value of the parameter `name` goes, and a table of further parameters
// below it, in order.
struct ParameterSummary {
    std::string sentence;
    std::vector<std::string> table;
    bool operator==(const ParameterSummary&) const = default;
};

struct IntentDeclaration {
    // The intent's type name ("KivoIntent").
    std::string name;
    std::string title;
    std::optional<std::string> description;
    bool openAppWhenRun = false;
    std::vector<ParameterDeclaration> parameters;
    // None: the platform's default summary.
    std::optional<ParameterSummary> parameterSummary = std::nullopt;
};

// A phrase: `before`, the application's name, `after`.
struct ShortcutPhrase {
    std::string before;
    std::string after;
};

struct AppShortcut {
    std::string intent;
    std::vector<ShortcutPhrase> phrases;
    std::string shortTitle;
    std::string systemImage;
};

struct DisplayRepresentation {
    std::string title;
    std::optional<std::string> subtitle;
    // A system image name.
    std::optional<std::string> image;
};

// One choice of a parameter: the value to pass back (an entity's identifier, an option's text)
// and how it is shown.
struct Option {
    std::string value;
    DisplayRepresentation display;
};

// A file handed to an intent: opened when it is used, one at a time, and never held in memory.
struct IntentFile {
    std::string filename;
    // Opens the file for reading from its start, as the regular file it was when handed over;
    // throws when it no longer can be.
    std::function<files::Fd()> open;
    // Its content type identifier, when known.
    std::optional<std::string> type;
    // The MIME type it was handed over with, when no known type stands for it.
    std::optional<std::string> mimeType;
};

struct IntentResult {
    std::optional<std::string> dialog;
    // The result's value (entities as objects of their fields); null when it has none.
    boost::json::value value;
};

// An intent run that ends without a result, with the text the user is shown.
struct IntentError : std::runtime_error {
    enum class Kind {
        // The intent itself failed (not signed in, an inbox write that failed).
        failed,
        // A required parameter has no value: `parameter` names it, the text is its prompt.
        missingParameter,
        // A value that does not fit its parameter (an unknown entity, a date that does not parse).
        invalidValue,
        // No intent or parameter of that name.
        unknown,
    };
    IntentError(Kind kind, std::string text, std::string parameter = {})
        : std::runtime_error(text), kind(kind), parameter(std::move(parameter)) {}
    Kind kind;
    std::string parameter;
};

class IntentProvider {
public:
    virtual ~IntentProvider() = default;
    // Any thread.
    virtual std::vector<IntentDeclaration> intents() const = 0;
    virtual std::vector<AppShortcut> shortcuts() const = 0;
    // Main actor. The choices of `parameter` of `intent`, given the values of the parameters it
    // depends on. Throws IntentError (unknown).
    virtual Awaitable<std::vector<Option>> options(std::string intent, std::string parameter,
                                                   boost::json::object given) = 0;
    // Main actor. Runs `intent` with `values`. Throws IntentError; other exceptions are failures
    // whose description the user is shown. `abandoned` is requested once whoever asked for the
    // run has gone: a run that has written nothing yet then stops without writing.
    virtual Awaitable<IntentResult> run(std::string intent, boost::json::object values,
                                        std::stop_token abandoned) = 0;
};

}  // namespace kivo::platform::intents
