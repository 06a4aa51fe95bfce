#include "TauriNativeBridge/NativeIntents.h"

#include "Kivo3Intents/Kivo3AppShortcuts.h"
#include "Kivo3Intents/Kivo3ChangeIntents.h"
#include "Kivo3Intents/Kivo3IntentsPackage.h"
#include "Kivo3Intents/KivoDestinations.h"
#include "Kivo3Intents/KivoEntityQuery.h"
#include "Kivo3Intents/KivoIntent.h"
#include "Kivo3Intents/KivoPickers.h"
#include "Kivo3Intents/NewKivoIntent.h"
#include "Kivo3Intents/OpenKivoIntent.h"
#include "Kivo3Intents/SearchKivoIntent.h"
#include "Lib/NativeFailure.h"
#include "Lib/StagedCopy.h"
#include "Lib/StagedName.h"
#include "TauriNativeBridge/SyncAppleQueueIntent.h"
#include "platform/calendar/DateText.h"
#include "platform/core/Ascii.h"
#include "platform/core/Background.h"
#include "platform/core/Url.h"
#include "platform/files/FileMove.h"
#include "platform/intents/CaptureBounds.h"
#include "platform/types/TypeIdentifiers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::bridge {

namespace pi = platform::intents;
using pi::IntentError;
using namespace kivo::intents;

namespace {

// Never destroyed: an intent may still fail while the process exits.
const std::string& quoteOpen = *new std::string("\u201C");
const std::string& quoteClose = *new std::string("\u201D");

[[noreturn]] void unknownIntent(const std::string& intent) {
    throw IntentError(IntentError::Kind::unknown, "Kivo has no intent named " + quoteOpen + intent + quoteClose + ".");
}

// The values of one run or one options request, read as their parameters' declarations say.
class Values {
public:
    Values(const pi::IntentDeclaration& declaration, const boost::json::object& values)
        : declaration_(declaration), values_(values) {}

    // Fails with the prompt of the first required parameter without a value.
    void requireAll() const {
        for (const auto& parameter : declaration_.parameters) {
            if (parameter.required && !given(parameter.name))
                throw IntentError(IntentError::Kind::missingParameter, parameter.prompt.value_or(parameter.title),
                                  parameter.name);
        }
    }

    std::optional<std::string> text(std::string_view name) const {
        if (!given(name)) return std::nullopt;
        auto& value = values_.at(name);
        if (!value.is_string()) invalid(name, "Give " + title(name) + " as text.");
        return std::string(value.get_string());
    }

    // The first entity `lookup` finds for the identifier given; none without a value.
    template <class Entity, class Lookup>
    std::optional<Entity> entity(std::string_view name, Lookup lookup) const {
        auto id = text(name);
        if (!id) return std::nullopt;
        std::vector<Entity> found = lookup(std::vector<std::string>{*id});
        if (found.empty())
            invalid(name, quoteOpen + *id + quoteClose + " is not one of the choices for " + title(name) + ".");
        return found.front();
    }

    std::optional<KivoAppEntity> app() const {
        return entity<KivoAppEntity>("app", [](const auto& ids) { return KivoAppQuery{}.entities(ids); });
    }

    std::optional<KivoEntity> kivo(std::string_view name) const {
        return entity<KivoEntity>(name, [](const auto& ids) { return KivoEntityQuery{}.entities(ids); });
    }

    std::optional<KivoDestinationEntity> destination() const {
        return entity<KivoDestinationEntity>(
            "destination", [](const auto& ids) { return KivoDestinationEntityQuery{}.entities(ids); });
    }

    // Held as seconds: every date the parser takes (years 0 to 9999) fits, where a clock of
    // nanoseconds would wrap outside 1677 to 2262. The date is written in UTC with a four-digit
    // year, so an offset that carries it past either end of that range is refused.
    std::optional<std::chrono::sys_seconds> date(std::string_view name) const {
        auto written = text(name);
        if (!written) return std::nullopt;
        auto instant = platform::calendar::parseInstant(*written);
        auto year = instant ? std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*instant)).year()
                            : std::chrono::year(-1);
        if (year < std::chrono::year(0) || year > std::chrono::year(9999))
            invalid(name, "Give " + title(name) + " as an RFC 3339 date and time.");
        return std::chrono::floor<std::chrono::seconds>(*instant);
    }

    // Each file's absolute path, with its name and content type when given.
    struct FileReference {
        std::string path;
        std::optional<std::string> name;
        std::optional<std::string> contentType;
    };
    std::vector<FileReference> files(std::string_view name) const {
        if (!given(name)) return {};
        auto& value = values_.at(name);
        if (!value.is_array()) invalid(name, "Give " + title(name) + " as a list of files.");
        // The files of a capture are bounded by what staging them costs (the envelope's size), as at
        // every other way in; the count as there too.
        if (value.get_array().size() > pi::maxCaptureItems)
            invalid(name, "Give at most " + pi::withSeparators(pi::maxCaptureItems) + " files for " + title(name) + ".");
        std::vector<FileReference> files;
        for (auto& element : value.get_array()) {
            auto* file = element.if_object();
            if (!file) invalid(name, "Give each of " + title(name) + " with its path.");
            FileReference reference;
            if (auto path = json::optionalString(*file, "path")) {
                reference.path = *path;
            } else if (auto url = json::optionalString(*file, "url")) {
                // The percent escapes of a file URL carry any byte a file name may hold.
                auto parsed = platform::Url::parse(*url);
                if (!parsed || !platform::ascii::equalsIgnoringCase(parsed->scheme(), "file"))
                    invalid(name, quoteOpen + *url + quoteClose + " is not a file URL.");
                reference.path = platform::percentDecoded(parsed->path());
            } else {
                invalid(name, "Give each of " + title(name) + " with its path.");
            }
            // Relative to what? The host's folder is not the caller's.
            if (!reference.path.starts_with('/'))
                invalid(name, json::repairUtf8(reference.path) + " is not an absolute path.");
            if (auto optional = json::optionalString(*file, "name")) reference.name = *optional;
            if (auto optional = json::optionalString(*file, "contentType")) {
                if (!platform::types::mimeEssence(*optional))
                    invalid(name, quoteOpen + *optional + quoteClose + " is not a MIME type.");
                reference.contentType = *optional;
            }
            files.push_back(std::move(reference));
        }
        return files;
    }

private:
    bool given(std::string_view name) const {
        auto* value = values_.if_contains(name);
        return value && !value->is_null();
    }

    std::string title(std::string_view name) const {
        for (const auto& parameter : declaration_.parameters)
            if (parameter.name == name) return parameter.title;
        return std::string(name);
    }

    [[noreturn]] void invalid(std::string_view name, std::string text) const {
        throw IntentError(IntentError::Kind::invalidValue, std::move(text), std::string(name));
    }

    const pi::IntentDeclaration& declaration_;
    const boost::json::object& values_;
};

// The type a file name's extension names, if any.
std::optional<std::string> typeForName(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return platform::types::typeForExtension(std::string(name.substr(dot + 1)));
}

// Each file checked as the Services entry checks what it stages: only regular files, looked at on
// the opened descriptor, which is closed again at once. The intent opens each anew when it stages
// it, one at a time: however many files a run names, it holds one open.
std::vector<pi::IntentFile> checkFiles(const std::vector<Values::FileReference>& references) {
    std::vector<pi::IntentFile> files;
    for (const auto& reference : references) {
        try {
            lib::openStagingSource(reference.path);
        } catch (const std::exception& failure) {
            throw IntentError(IntentError::Kind::invalidValue,
                              "Cannot attach " + json::repairUtf8(reference.path) + ": " + failure.what(),
                              "attachments");
        }
        pi::IntentFile file;
        file.open = [path = reference.path] { return lib::openStagingSource(path); };
        auto ownName = lib::lastPathComponent(reference.path);
        file.filename = reference.name.value_or(std::string(ownName));
        if (reference.contentType) {
            file.type = platform::types::typeForMimeType(*reference.contentType);
            // An unregistered type still says what the file is.
            if (!file.type) file.mimeType = *reference.contentType;
        } else {
            // A name given without a known extension (or none that names a file) leaves the
            // file's own extension to tell its type.
            file.type = typeForName(lib::lastPathComponent(file.filename));
            if (!file.type) file.type = typeForName(ownName);
        }
        files.push_back(std::move(file));
    }
    return files;
}

template <class Entity>
std::vector<pi::Option> entityOptions(const std::vector<Entity>& entities) {
    std::vector<pi::Option> options;
    for (const auto& entity : entities) options.push_back({entity.id, displayRepresentation(entity)});
    return options;
}

std::vector<pi::Option> textOptions(const std::vector<std::string>& values) {
    std::vector<pi::Option> options;
    for (const auto& value : values) options.push_back({value, {value, std::nullopt, std::nullopt}});
    return options;
}

Awaitable<pi::IntentResult> captureIntent(Values values, std::stop_token abandoned) {
    KivoIntent intent;
    intent.title = values.text("title");
    intent.notes = values.text("notes");
    intent.app = values.app();
    intent.destination = values.destination();
    intent.type = values.text("type");
    intent.priority = values.text("priority");
    intent.status = values.text("status");
    auto app = intent.app;
    intent.assignee = values.entity<KivoAssigneeEntity>(
        "assignee", [&app](const auto& ids) { return KivoAssigneeQuery{app}.entities(ids); });
    intent.when = values.date("when");
    intent.attachments = checkFiles(values.files("attachments"));
    intent.abandoned = std::move(abandoned);
    co_return co_await std::move(intent).perform();
}

// The intents that run on the concurrent pool, with their parameters read there as well; the
// others run on the main actor.
bool runsOnPool(const std::string& name) {
    return name == "KivoIntent" || name == "SearchKivoIntent" || name == "RouteKivoIntent" ||
           name == "ChangeKivoTypeIntent" || name == "DeleteKivoIntent";
}

// A change that nobody waits for any more is not queued.
void stopIfAbandoned(const std::stop_token& abandoned) {
    if (abandoned.stop_requested()) throw platform::CancellationError{};
}

Awaitable<pi::IntentResult> perform(const std::string& name, Values values, std::stop_token abandoned) {
    if (name == "KivoIntent") co_return co_await captureIntent(std::move(values), std::move(abandoned));
    if (name == "NewKivoIntent") co_return co_await NewKivoIntent{}.perform();
    if (name == "SearchKivoIntent") co_return SearchKivoIntent{*values.text("query")}.perform();
    if (name == "OpenKivoIntent") co_return OpenKivoIntent{*values.kivo("target")}.perform();
    if (name == "RouteKivoIntent") {
        RouteKivoIntent intent{*values.kivo("target"), *values.destination()};
        stopIfAbandoned(abandoned);
        co_return co_await intent.perform();
    }
    if (name == "SyncAppleQueueIntent") co_return co_await SyncAppleQueueIntent{}.perform();
    if (name == "ChangeKivoTypeIntent") {
        auto raw = *values.text("objectType");
        auto type = objectTypeFromRawValue(raw);
        if (!type)
            throw IntentError(IntentError::Kind::invalidValue,
                              quoteOpen + raw + quoteClose + " is not one of the choices for Type.", "objectType");
        ChangeKivoTypeIntent intent{*values.kivo("target"), *type};
        stopIfAbandoned(abandoned);
        co_return co_await intent.perform();
    }
    if (name == "DeleteKivoIntent") {
        DeleteKivoIntent intent{*values.kivo("target")};
        stopIfAbandoned(abandoned);
        co_return co_await intent.perform();
    }
    unknownIntent(name);
}

const pi::IntentDeclaration& declarationOf(const std::string& intent) {
    auto* declaration = Kivo3IntentsPackage::declaration(intent);
    if (!declaration) unknownIntent(intent);
    return *declaration;
}

}  // namespace

NativeIntents& NativeIntents::shared() {
    static auto* intents = new NativeIntents;
    return *intents;
}

std::vector<pi::IntentDeclaration> NativeIntents::intents() const { return Kivo3IntentsPackage::declarations(); }

std::vector<pi::AppShortcut> NativeIntents::shortcuts() const { return Kivo3AppShortcuts::appShortcuts(); }

Awaitable<std::vector<pi::Option>> NativeIntents::options(std::string intent, std::string parameter,
                                                           boost::json::object given) {
    Values values(declarationOf(intent), given);
    if (intent == "KivoIntent") {
        auto app = values.app();
        if (parameter == "app") co_return entityOptions(KivoAppQuery{}.suggestedEntities());
        if (parameter == "destination")
            co_return entityOptions(
                KivoDestinationEntityQuery{KivoDestinationEntityQuery::CaptureIntent{app}}.suggestedEntities());
        if (parameter == "assignee") co_return entityOptions(KivoAssigneeQuery{app}.suggestedEntities());
        if (parameter == "type") co_return textOptions(KivoTypeOptionsProvider{app}.results());
        auto type = values.text("type");
        if (parameter == "priority") co_return textOptions(KivoPriorityOptionsProvider{app, type}.results());
        if (parameter == "status") co_return textOptions(KivoStatusOptionsProvider{app, type}.results());
    }
    if (parameter == "target" && intent != "SearchKivoIntent")
        co_return entityOptions(KivoEntityQuery{}.suggestedEntities());
    if (intent == "RouteKivoIntent" && parameter == "destination")
        co_return entityOptions(KivoDestinationEntityQuery{}.suggestedEntities());
    if (intent == "ChangeKivoTypeIntent" && parameter == "objectType") {
        std::vector<pi::Option> options;
        for (auto type : allObjectTypes) options.push_back({std::string(rawValue(type)), displayRepresentation(type)});
        co_return options;
    }
    throw IntentError(IntentError::Kind::unknown,
                      "The intent " + intent + " offers no choices for " + quoteOpen + parameter + quoteClose + ".",
                      parameter);
}

Awaitable<pi::IntentResult> NativeIntents::run(std::string intent, boost::json::object values,
                                              std::stop_token abandoned) {
    Values read(declarationOf(intent), values);
    read.requireAll();
    try {
        // A capture copying a large file, or a search over a long mirror, must not hold the
        // bridge's requests.
        if (runsOnPool(intent))
            co_return co_await boost::asio::co_spawn(platform::backgroundSequence(),
                                                     perform(intent, read, std::move(abandoned)),
                                                     boost::asio::use_awaitable);
        co_return co_await perform(intent, read, std::move(abandoned));
    } catch (const NativeFailure& failure) {
        throw IntentError(IntentError::Kind::failed, failure.message);
    }
}

}  // namespace kivo::bridge
