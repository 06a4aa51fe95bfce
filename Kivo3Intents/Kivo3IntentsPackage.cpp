/*
 * Builds the declaration of every intent the application offers, with its parameters, prompts and
 * choice dependencies, from small builders that each return a changed copy. declarations() builds
 * a fresh list on every call. declaration() looks a name up in one list that is built on first use
 * and kept for the life of the process.
 */
#include "Kivo3Intents/Kivo3IntentsPackage.h"

#include <algorithm>

namespace kivo::intents::Kivo3IntentsPackage {

using platform::intents::IntentDeclaration;
using platform::intents::ParameterDeclaration;
using platform::intents::ParameterKind;

namespace {

// A plain parameter with only its name and title set; every other field keeps the default of
// ParameterDeclaration, and the other builders start from it.
ParameterDeclaration text(std::string name, std::string title) {
    ParameterDeclaration parameter;
    parameter.name = std::move(name);
    parameter.title = std::move(title);
    return parameter;
}

// Takes the parameter by value and returns it changed, so builders nest, as in required(text(...),
// prompt); without a prompt, any earlier prompt is cleared.
ParameterDeclaration required(ParameterDeclaration parameter, std::optional<std::string> prompt = std::nullopt) {
    parameter.required = true;
    parameter.prompt = std::move(prompt);
    return parameter;
}

// A parameter whose choices come from a query or an options provider.
ParameterDeclaration choice(std::string name, std::string title, ParameterKind kind,
                            std::optional<std::string> typeName, std::vector<std::string> dependsOn = {}) {
    ParameterDeclaration parameter = text(std::move(name), std::move(title));
    parameter.kind = kind;
    parameter.typeName = std::move(typeName);
    parameter.hasOptions = true;
    // dependsOn names sibling parameters whose values shape the choices; for example, the capture
    // intent's priority lists "app" and "type".
    parameter.dependsOn = std::move(dependsOn);
    return parameter;
}

ParameterDeclaration ofKind(std::string name, std::string title, ParameterKind kind) {
    ParameterDeclaration parameter = text(std::move(name), std::move(title));
    parameter.kind = kind;
    return parameter;
}

IntentDeclaration intent(std::string name, std::string title, std::optional<std::string> description,
                         bool openAppWhenRun, std::vector<ParameterDeclaration> parameters) {
    IntentDeclaration declaration;
    declaration.name = std::move(name);
    declaration.title = std::move(title);
    declaration.description = std::move(description);
    declaration.openAppWhenRun = openAppWhenRun;
    declaration.parameters = std::move(parameters);
    return declaration;
}

// The required kivo target shared by the open, route, change-type and delete intents, with no
// prompt.
ParameterDeclaration kivo() {
    return required(choice("target", "Kivo", ParameterKind::entity, "Kivo"));
}

// The push order is the order declarations() returns. The capture intent comes first and is the
// only one with optional parameters and a parameter summary.
std::vector<IntentDeclaration> make() {
    constexpr auto entity = ParameterKind::entity;
    std::vector<IntentDeclaration> all;
    all.push_back(intent(
        "KivoIntent", "Kivo",
        "Capture anything into Kivo or send it to one of your apps \u2014 pick an app and destination, a type, add a "
        "note, attachments, and modifiers. Everything past the title is optional.",
        false,
        {required(text("title", "Title"), "What do you want to kivo?"), text("notes", "Notes"),
         choice("app", "App", entity, "App"), choice("destination", "Destination", entity, "Destination", {"app"}),
         choice("type", "Type", ParameterKind::text, std::nullopt, {"app"}),
         choice("priority", "Priority", ParameterKind::text, std::nullopt, {"app", "type"}),
         choice("status", "Status", ParameterKind::text, std::nullopt, {"app", "type"}),
         choice("assignee", "Assignee", entity, "Assignee", {"app"}), ofKind("when", "When", ParameterKind::date),
         ofKind("attachments", "Attachments", ParameterKind::files)}));
    // Set on the capture declaration just pushed: the title fills the phrase, and the other nine
    // parameters are listed after it.
    all.back().parameterSummary = platform::intents::ParameterSummary{
        "Kivo ${title}", {"app", "destination", "type", "notes", "priority", "status", "assignee", "when", "attachments"}};
    all.push_back(intent("NewKivoIntent", "New Kivo", "Opens Kivo ready to capture a new entry.", true, {}));
    all.push_back(intent("SearchKivoIntent", "Search Kivo", "Search your kivoes by text and get the matches back.",
                         false, {required(text("query", "Search"), "What are you looking for?")}));
    // New Kivo and Open Kivo are the only intents here that open the app when run.
    all.push_back(intent("OpenKivoIntent", "Open Kivo", "Open a specific kivo in Kivo.", true, {kivo()}));
    all.push_back(intent(
        "RouteKivoIntent", "Send a Kivo",
        "Send a kivo from your inbox to one of your destinations. Kivo routes it the next time the app runs.", false,
        {kivo(), required(choice("destination", "Destination", entity, "Destination"))}));
    // The sync intent is the only one without a description.
    all.push_back(intent("SyncAppleQueueIntent", "Sync Apple Calendar", std::nullopt, false, {}));
    all.push_back(intent("ChangeKivoTypeIntent", "Change a Kivo's Type",
                         "Switch a kivo between task, note, event and the other types.", false,
                         {kivo(), required(choice("objectType", "Type", ParameterKind::enumeration, "Type"))}));
    all.push_back(intent("DeleteKivoIntent", "Delete a Kivo", "Permanently delete a kivo.", false, {kivo()}));
    return all;
}

}  // namespace

std::vector<IntentDeclaration> declarations() { return make(); }

const IntentDeclaration* declaration(std::string_view name) {
    // Never destroyed: an intent may still be asked for while the process exits.
    static const auto& all = *new std::vector<IntentDeclaration>(make());
    auto found = std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.name == name; });
    // The pointer stays valid for the rest of the process, since the list is never changed or
    // freed.
    return found == all.end() ? nullptr : &*found;
}

}  // namespace kivo::intents::Kivo3IntentsPackage
