/*
 * Checks how a catalogue of creatable types per target is built and stored.
 * Kivo3CatalogMirror::project turns an object-contract JSON document into a map from each
 * destination id and alias to its offered types and fields, and KivoSharedDefaults::readCatalog
 * takes the first source that reads: a stored host contract, then a stored catalogue, then the
 * compiled-in contract. Small builders write contract documents and expected records, so each
 * table-driven case changes one member of an otherwise good value. Tests that store values run
 * inside a TemporaryHome, and the record tests pin the JSON form: null reads as absent and any
 * mistyped member rejects the whole value.
 */
#include "Lib/Kivo3CatalogMirror.h"
#include "Lib/KivoSharedDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace kivo::lib {

// Failures show records as their JSON.
void PrintTo(const Kivo3CatalogType& type, std::ostream* os) { *os << boost::json::serialize(type.toJSON()); }
// Both overloads sit in the records' own namespace, not the anonymous one below, so gtest finds
// them by argument-dependent lookup when it prints a failing comparison.
void PrintTo(const Kivo3CatalogField& field, std::ostream* os) { *os << boost::json::serialize(field.toJSON()); }

namespace {

namespace json = boost::json;
using kivo::test::TemporaryHome;

// The catalogue the compiled-in contract must yield --------------------------------------------

using Opt = std::optional<std::string>;
using Options = std::vector<std::pair<std::string, std::string>>;

// The aggregate order is key, label, type, role, modifierRole, surface, staticOptions,
// hasDynamicOptions. A content field has no modifier role, no static options and no dynamic
// options.
Kivo3CatalogField content(std::string key, std::string label, std::string type, Opt role = {}) {
    return {std::move(key), std::move(label), std::move(type), std::move(role), {}, "content", {}, false};
}

// A picker is a destination-surface field with no role whose choices always come from dynamic
// options.
Kivo3CatalogField picker(std::string key, std::string label, std::string type = "select") {
    return {std::move(key), std::move(label), std::move(type), {}, {}, "destination", {}, true};
}

// An empty options list becomes absent staticOptions rather than an empty vector, because the
// projection keeps those apart: null options give none, an empty array gives an empty list. Every
// option built here has no colour.
Kivo3CatalogField modifier(std::string key, std::string label, std::string type, Opt role, Opt modifierRole,
                           Options options = {}, bool dynamic = false) {
    std::optional<std::vector<Kivo3CatalogOption>> staticOptions;
    if (!options.empty()) {
        staticOptions.emplace();
        for (auto& [value, text] : options) staticOptions->push_back({value, text, std::nullopt});
    }
    return {std::move(key), std::move(label), std::move(type), std::move(role), std::move(modifierRole),
            "modifier", std::move(staticOptions), dynamic};
}

// With the defaults this is key "title", label "Title", type "string", role "title", which is what
// the default contractField projects to.
Kivo3CatalogField title(std::string key = "title", std::string label = "Title") {
    return content(std::move(key), std::move(label), "string", "title");
}
// The label comes first because most targets change the label while the key stays "body".
Kivo3CatalogField body(std::string label, std::string key = "body") {
    return content(std::move(key), std::move(label), "textarea", "body");
}
// Type, role and modifier role are all "date".
Kivo3CatalogField due(std::string key, std::string label) {
    return modifier(std::move(key), std::move(label), "date", "date", "date");
}
// No role and no static options; only the dynamic-options flag is set.
Kivo3CatalogField dynamicModifier(std::string key, std::string label, std::string type, Opt modifierRole) {
    return modifier(std::move(key), std::move(label), std::move(type), {}, std::move(modifierRole), {}, true);
}
// One static option labelled "Completed" whose submitted value varies by target, such as "true" or
// "completed".
Kivo3CatalogField completed(std::string key, std::string value) {
    return modifier(std::move(key), "Completed", "select", "status", "status", {{std::move(value), "Completed"}});
}

// Keys are target ids and aliases, and several keys share one vector because every alias projects
// to the same types as its destination. Fields are compared by index, so their order here must
// match the contract's order.
std::map<std::string, std::vector<Kivo3CatalogType>> expectedCatalogue() {
    // One date modifier shared by all five types of the first target.
    auto date = due("date", "Date");
    std::vector<Kivo3CatalogType> kivo3{
        {"task", "Task", {title(), body("Notes"), date}},
        {"note", "Note", {title(), body("Body"), date}},
        {"event", "Event", {title(), body("Notes"), date}},
        {"issue", "Issue",
         {title(), body("Description"),
          modifier("status", "Status", "select", "status", "status",
                   {{"backlog", "Backlog"}, {"todo", "To do"}, {"in_progress", "In progress"},
                    {"in_review", "In review"}, {"done", "Done"}, {"cancelled", "Cancelled"}}),
          modifier("priority", "Priority", "priority", "priority", "priority",
                   {{"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"urgent", "Urgent"}}),
          date}},
        {"doc", "Doc", {title(), body("Body"), date}},
    };
    // Shared by three keys. Only startDate carries a role ("temporal"); endDate has neither role
    // nor modifier role.
    std::vector<Kivo3CatalogType> calendar{
        {"event", "Event",
         {title("summary"), body("Description", "description"), picker("calendarId", "Calendar"),
          modifier("startDate", "Start", "date", "temporal", "date"), modifier("endDate", "End", "date", {}, {})}}};
    std::vector<Kivo3CatalogType> dayOne{
        {"entry", "Entry", {title(), body("Entry"), picker("journalEmail", "Journal")}}};
    return {
        {"kivo3", kivo3},
        {"kivo", kivo3},
        {"meridel",
         {{"bug", "Bug", {title(), body("Description", "description"), content("contact", "Contact info", "string")}},
          {"request", "Request", {title(), body("Description", "description")}},
          {"feedback", "Feedback", {title(), body("Description", "description")}}}},
        {"linear",
         {{"issue", "Issue",
           {title(), body("Description", "description"), picker("teamId", "Team"), picker("projectId", "Project"),
            dynamicModifier("assigneeId", "Assignee", "select", "assignee"),
            dynamicModifier("stateId", "Status", "select", "status"),
            modifier("priority", "Priority", "priority", "priority", "priority",
                     {{"1", "Urgent"}, {"2", "High"}, {"3", "Medium"}, {"4", "Low"}}),
            due("dueDate", "Due Date")}}}},
        {"github",
         {{"issue", "Issue",
           {title(), body("Body"), picker("repo", "Repository"),
            dynamicModifier("labels", "Labels", "string-list", "tags"),
            dynamicModifier("assignee", "Assignee", "select", "assignee")}},
          {"comment", "Comment",
           {body("Comment"), picker("repo", "Repository"), picker("issueNumber", "Issue or PR")}}}},
        {"gmail",
         {{"email", "Email",
           {content("to", "To", "string-list"), title("subject", "Subject"), body("Body"),
            content("cc", "CC", "string-list"), content("bcc", "BCC", "string-list")}}}},
        {"google-calendar", calendar},
        {"gcal", calendar},
        {"notion",
         {{"page", "Page", {title(), picker("destinationId", "Add to"), body("Content", "content")}}}},
        {"ticktick",
         {{"task", "Task",
           {title(), body("Description", "content"), picker("projectId", "Project"),
            modifier("priority", "Priority", "priority", "priority", "priority",
                     {{"1", "Low"}, {"3", "Medium"}, {"5", "High"}}),
            due("dueDate", "Due Date"), completed("completed", "true")}}}},
        {"todoist",
         {{"task", "Task",
           {title("content"), body("Description", "description"), picker("projectId", "Project"),
            picker("sectionId", "Section"),
            modifier("priority", "Priority", "priority", "priority", "priority",
                     {{"4", "Priority 1"}, {"3", "Priority 2"}, {"2", "Priority 3"}, {"1", "Priority 4"}}),
            due("dueDate", "Due Date"), completed("completed", "true")}}}},
        {"things", {{"todo", "To-do", {title(), body("Notes", "notes")}}}},
        {"trello",
         {{"card", "Card",
           {title("name"), body("Description", "desc"), picker("boardId", "Board"),
            dynamicModifier("listId", "List", "select", {}), due("due", "Due Date")}}}},
        {"google-tasks",
         {{"task", "Task",
           {title(), body("Notes", "notes"), picker("tasklistId", "List"), due("due", "Due Date"),
            completed("status", "completed")}}}},
        {"apple-calendar", calendar},
        {"day-one", dayOne},
        {"dayone", dayOne},
    };
}

// std::map iterates in sorted key order, so comparing two key lists checks the exact set of
// targets, with nothing extra or missing.
std::vector<std::string> keysOf(const std::map<std::string, std::vector<Kivo3CatalogType>>& map) {
    std::vector<std::string> keys;
    for (const auto& [key, types] : map) keys.push_back(key);
    return keys;
}

TEST(CompiledCatalogue, YieldsTheCatalogueOfEveryTarget) {
    // Relies on an empty store so that readCatalog falls through to the compiled-in contract.
    TemporaryHome home;  // nothing stored: the compiled-in contract answers
    auto catalog = KivoSharedDefaults::readCatalog();
    ASSERT_TRUE(catalog);
    auto expected = expectedCatalogue();
    // Asserting the key set first keeps the .at calls below from throwing on a missing target.
    ASSERT_EQ(keysOf(catalog->typesByTarget), keysOf(expected));
    for (const auto& [target, types] : expected) {
        SCOPED_TRACE(target);
        const auto& actual = catalog->typesByTarget.at(target);
        // Asserting the size keeps the index loop below in range for both vectors.
        ASSERT_EQ(actual.size(), types.size());
        for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(actual[i], types[i]);
    }
}

TEST(CompiledCatalogue, DocumentIsCarriedByteForByteInItsPublishedForm) {
    // The file on disk and compiledObjectContract() must match exactly, so editing one without the
    // other fails here.
    auto source = std::filesystem::path(KIVO_SOURCE_DIR) / "Lib/contract/ObjectContract.json";
    // Binary mode keeps line endings as stored, so the comparison is truly byte for byte.
    std::ifstream file(source, std::ios::binary);
    ASSERT_TRUE(file) << source;
    std::stringstream text;
    text << file.rdbuf();
    // With EXPECT_TRUE on ==, a failure prints only this message rather than both whole documents.
    EXPECT_TRUE(text.str() == compiledObjectContract()) << "embedded bytes differ from " << source;

    auto document = json::parse(compiledObjectContract()).as_object();
    EXPECT_EQ(document.at("schemaVersion"), 1);
    EXPECT_EQ(document.at("contractVersion"), "1.13.0");
    // Only the form is checked: 64 lowercase hexadecimal characters, the length of a SHA-256
    // digest in hex; its value is not recomputed.
    std::string digest(document.at("sha256").as_string());
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto& contract = document.at("contract").as_object();
    for (auto member : {"schemaVersion", "contractVersion", "capabilityModel", "compatibility", "connectors",
                        "destinations", "materials", "typeCardSurface", "typeCardPresentations", "semanticDomains"})
        EXPECT_TRUE(contract.contains(member)) << member;

    std::size_t destinations = 0, types = 0, withForm = 0, offered = 0;
    for (const auto& destination : contract.at("destinations").as_array()) {
        ++destinations;
        for (const auto& type : destination.at("entityTypes").as_array()) {
            ++types;
            const auto& entity = type.as_object();
            auto composer = entity.at("availability").at("composer").as_string();
            EXPECT_TRUE(composer == "enabled" || composer == "stub" || composer == "coming-soon" ||
                        composer == "hidden")
                << composer;
            // A form counts only when the member is present and not null, matching the
            // projection's rule tested below.
            bool hasForm = entity.contains("form") && !entity.at("form").is_null();
            withForm += hasForm;
            // Bool to size_t adds 0 or 1; a type is offered only when it has a form and its
            // composer is exactly "enabled".
            offered += hasForm && composer == "enabled";
        }
    }
    // These counts pin the size of the embedded contract, so adding or removing a destination, a
    // type or a form means updating them.
    EXPECT_EQ(destinations, 32u);
    EXPECT_EQ(types, 49u);
    EXPECT_EQ(withForm, 36u);
    EXPECT_EQ(offered, 21u);
}

// Projection of small documents ---------------------------------------------------------------

json::object contractField(json::object changes = {}, std::initializer_list<std::string_view> drop = {}) {
    // The default field is complete and readable; its content binding with path "title" projects
    // to role "title".
    json::object field{{"id", "f"},
                       {"label", "Title"},
                       {"submitKey", "title"},
                       {"valueType", "string"},
                       {"control", "text"},
                       {"surface", "content"},
                       {"required", true},
                       {"binding", {{"kind", "content"}, {"path", "title"}}}};
    // Keys in drop are erased before changes are set, so a key both dropped and changed ends up
    // with the changed value.
    for (auto key : drop) field.erase(key);
    for (auto& [key, value] : changes) field[key] = value;
    return field;
}

// Composer defaults to "enabled" and the form is present, so a type built here is offered unless a
// case changes one of the two. The label equals the id.
json::object entityType(std::string id, json::array fields, std::string composer = "enabled") {
    return {{"id", id},
            {"label", id},
            {"availability", {{"composer", composer}}},
            {"material", "text"},
            {"form", {{"actionId", id + ".create"}, {"fields", std::move(fields)}}}};
}

// Erases the form member entirely, unlike the "null form" case, which keeps it as null.
json::object withoutForm(json::object type) {
    type.erase("form");
    return type;
}

// Each alias becomes a further key that maps to the same types as the id.
json::object destinationOf(std::string id, json::array types, json::array aliases = {}) {
    return {{"id", id}, {"label", id}, {"aliases", std::move(aliases)}, {"entityTypes", std::move(types)}};
}

// Only destinations and the schema versions are written, so these cases show that projection needs
// nothing else from the contract.
std::string documentOf(json::array destinations) {
    return json::serialize(json::object{
        {"schemaVersion", 1}, {"contract", {{"schemaVersion", 1}, {"destinations", std::move(destinations)}}}});
}

// A destination "d" offering one type "t" with this one field.
std::string documentWithField(json::object field) {
    return documentOf({destinationOf("d", {entityType("t", {std::move(field)})})});
}

// Keys to the ids of their types; none when the document does not read.
using Projected = std::optional<std::map<std::string, std::vector<std::string>>>;

// Keeps nullopt apart from an empty map, so "does not read" and "reads but offers nothing" stay
// distinguishable in comparisons.
Projected typeIds(const std::optional<Kivo3CatalogMirror>& catalog) {
    if (!catalog) return std::nullopt;
    std::map<std::string, std::vector<std::string>> ids;
    for (const auto& [target, types] : catalog->typesByTarget)
        for (auto& list = ids[target]; const auto& type : types) list.push_back(type.type);
    return ids;
}

TEST(CatalogProjection, FieldsFollowControlBindingOptionsAndDynamicOptions) {
    struct Case {
        const char* name;
        json::object field;
        // Only the listed members are checked; any member not listed may hold anything.
        json::object expected;  // members of the projected field; null means absent
    };
    // Every option gets the same id and label, so only submitValue varies between them.
    auto options = [](json::array values) {
        json::array list;
        for (auto& value : values) list.push_back(json::object{{"id", "o"}, {"label", "L"}, {"submitValue", value}});
        return json::object{{"options", std::move(list)}};
    };
    // Builds the expected staticOptions, each given text becoming one option's value.
    auto values = [](std::initializer_list<const char*> texts) {
        json::array list;
        for (auto* text : texts) list.push_back(json::object{{"value", text}, {"label", "L"}});
        return json::object{{"staticOptions", std::move(list)}};
    };
    // Controls map to types: textarea and rich-text give "textarea", date and date-interval give
    // "date", tokens gives "string-list", select and priority are kept. Any other control,
    // compared case-sensitively, falls back to valueType, so "Select" with "choice" gives
    // "choice". Role is the path of a content binding or the facet of a semantic binding; any
    // other kind, a missing facet or a missing or null path gives no role. Dynamic options count
    // as present when the member exists and is not null, even {} or false.
    std::vector<Case> cases{
        {"plain text field",
         contractField(),
         {{"key", "title"}, {"label", "Title"}, {"type", "string"}, {"role", "title"}, {"modifierRole", nullptr},
          {"surface", "content"}, {"staticOptions", nullptr}, {"hasDynamicOptions", false}}},
        {"textarea", contractField({{"control", "textarea"}}), {{"type", "textarea"}}},
        {"rich text", contractField({{"control", "rich-text"}}), {{"type", "textarea"}}},
        {"select", contractField({{"control", "select"}, {"valueType", "boolean"}}), {{"type", "select"}}},
        {"priority", contractField({{"control", "priority"}, {"valueType", "number"}}), {{"type", "priority"}}},
        {"date", contractField({{"control", "date"}, {"valueType", "datetime"}}), {{"type", "date"}}},
        {"date interval", contractField({{"control", "date-interval"}}), {{"type", "date"}}},
        {"tokens", contractField({{"control", "tokens"}, {"valueType", "string-list"}}), {{"type", "string-list"}}},
        {"control compared exactly", contractField({{"control", "Select"}, {"valueType", "choice"}}),
         {{"type", "choice"}}},
        {"semantic role is the facet", contractField({{"binding", {{"kind", "semantic"}, {"path", "p"}, {"facet", "due"}}}}),
         {{"role", "due"}}},
        {"semantic without facet", contractField({{"binding", {{"kind", "semantic"}, {"path", "p"}}}}),
         {{"role", nullptr}}},
        {"content without path", contractField({{"binding", {{"kind", "content"}, {"facet", "f"}}}}),
         {{"role", nullptr}}},
        {"scoped", contractField({{"binding", {{"kind", "scoped"}, {"path", "p"}, {"facet", "f"}}}}),
         {{"role", nullptr}}},
        {"null path", contractField({{"binding", {{"kind", "content"}, {"path", nullptr}}}}), {{"role", nullptr}}},
        {"modifier role and surface copied", contractField({{"modifierRole", "assignee"}, {"surface", "modifier"}}),
         {{"modifierRole", "assignee"}, {"surface", "modifier"}}},
        {"null modifier role", contractField({{"modifierRole", nullptr}}), {{"modifierRole", nullptr}}},
        {"null options", contractField({{"options", nullptr}}), {{"staticOptions", nullptr}}},
        {"empty options", contractField({{"options", json::array{}}}), {{"staticOptions", json::array{}}}},
        {"option texts", contractField(options({4, 4.0, 1.5, true, false, "high", nullptr, -3, 0, -0.0})),
         values({"4", "4", "1.5", "true", "false", "high", "", "-3", "0", "0"})},
        {"unsupported values", contractField(options({json::array{1}, json::object{}})), values({"", ""})},
        {"numbers beyond whole 64-bit values",
         contractField(options({1e300, 18446744073709551615ull, -9223372036854775807ll - 1, 0.1, 1e-7})),
         values({"1e+300", "18446744073709551616", "-9223372036854775808", "0.1", "1e-07"})},
        {"option label and colour", contractField({{"options", {{{"label", "Red"}, {"submitValue", "r"}, {"color", "#f00"}}}}}),
         {{"staticOptions", {{{"value", "r"}, {"label", "Red"}}}}}},
        {"null dynamic options", contractField({{"dynamicOptions", nullptr}}), {{"hasDynamicOptions", false}}},
        {"empty dynamic options", contractField({{"dynamicOptions", json::object{}}}), {{"hasDynamicOptions", true}}},
        {"false dynamic options", contractField({{"dynamicOptions", false}}), {{"hasDynamicOptions", true}}},
    };
    // Option texts follow these cases: whole numbers print without a fraction (4.0 gives "4", -0.0
    // gives "0"), booleans as "true" and "false", null, arrays and objects as "". The largest
    // unsigned 64-bit value is expected as 18446744073709551616, one more, matching its rounding
    // to a double.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto catalog = Kivo3CatalogMirror::project(documentWithField(c.field));
        ASSERT_TRUE(catalog);
        // The field always lands at type 0 of target "d", because the default entity type is
        // enabled and has a form.
        auto projected = catalog->typesByTarget.at("d").at(0).fields.at(0).toJSON();
        // A colour given on a contract option is never carried into the projected field.
        EXPECT_FALSE(projected.contains("color"));
        for (auto& [key, value] : c.expected) {
            // Null in expected means the key must be missing, since toJSON leaves absent optionals
            // out rather than writing null.
            if (value.is_null()) EXPECT_FALSE(projected.contains(key)) << key;
            else EXPECT_EQ(projected[key], value) << key << " in " << json::serialize(projected);
        }
    }
}

TEST(CatalogProjection, TakesEnabledTypesWithAFormUnderIdAndAliases) {
    auto field = contractField();
    struct Case {
        const char* name;
        json::array destinations;
        std::map<std::string, std::vector<std::string>> expected;
    };
    // Only types whose composer is exactly "enabled" and whose form is not null are offered, in
    // document order, and the id and each alias map to the same list. A later destination
    // overwrites keys it shares: "two" offers b under "shared" and alias "one", so all three keys
    // give b. A destination offering nothing writes no keys, not even its own id.
    std::vector<Case> cases{
        {"only enabled types with a form, in order",
         {destinationOf("d",
                        {entityType("a", {field}), entityType("hidden", {field}, "hidden"),
                         withoutForm(entityType("bare", {}, "enabled")), entityType("b", {field}),
                         entityType("soon", {field}, "coming-soon")},
                        {"x", "y"})},
         {{"d", {"a", "b"}}, {"x", {"a", "b"}}, {"y", {"a", "b"}}}},
        {"composer compared exactly", {destinationOf("d", {entityType("a", {field}, "Enabled")}, {"x"})}, {}},
        {"null form", {destinationOf("d", {[&] { auto t = entityType("a", {field}); t["form"] = nullptr; return t; }()})},
         {}},
        {"no entity types", {destinationOf("d", {}, {"x"})}, {}},
        {"a form without fields still offers its type", {destinationOf("d", {entityType("a", {})})}, {{"d", {"a"}}}},
        {"the later destination wins a shared key",
         {destinationOf("one", {entityType("a", {field})}, {"shared"}),
          destinationOf("two", {entityType("b", {field})}, {"shared", "one"})},
         {{"one", {"b"}}, {"two", {"b"}}, {"shared", {"b"}}}},
        {"a destination offering nothing leaves earlier keys",
         {destinationOf("one", {entityType("a", {field})}, {"shared"}),
          destinationOf("two", {entityType("b", {field}, "stub")}, {"shared"})},
         {{"one", {"a"}}, {"shared", {"a"}}}},
        {"unknown and null optional members are ignored",
         {destinationOf("d", {[&] {
                            auto t = entityType("a", {contractField({{"extra", json::array{1}},
                                                                     {"modifierRole", nullptr},
                                                                     {"options", nullptr}})});
                            // An unknown type member, like the unknown "extra" field member above,
                            // is ignored rather than rejected.
                            t["capabilities"] = json::object{{"x", 1}};
                            return t;
                        }()})},
         {{"d", {"a"}}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wrapping expected in Projected means an empty map asserts "read but offered nothing",
        // never nullopt.
        EXPECT_EQ(typeIds(Kivo3CatalogMirror::project(documentOf(c.destinations))), Projected(c.expected));
    }
}

TEST(CatalogProjection, OneUnreadableMemberAnywhereProjectsToNothing) {
    auto good = contractField();
    // Each bad piece sits in a type that would never be offered, beside one that would.
    auto inHiddenType = [&](json::object badField) {
        return documentOf({destinationOf("d", {entityType("a", {good}), entityType("h", {badField}, "hidden")})});
    };
    // The bad type follows a good offered type in the same destination.
    auto withType = [&](json::object type) { return documentOf({destinationOf("d", {entityType("a", {good}), type})}); };
    auto withDestination = [&](json::object destination) {
        // The bad destination follows a good destination.
        return documentOf({destinationOf("d", {entityType("a", {good})}), destination});
    };
    auto badOption = [&](json::object option) { return contractField({{"options", {option}}}); };
    // A hidden type with a good field, the base that the type cases below change one member of.
    auto entity = entityType("h", {good}, "hidden");
    // Both helpers take the object by value and return a changed copy, so entity stays intact for
    // the next case.
    auto without = [](json::object o, std::string_view key) {
        o.erase(key);
        return o;
    };
    auto with = [](json::object o, std::string_view key, json::value value) {
        o[key] = std::move(value);
        return o;
    };
    struct Case {
        const char* name;
        std::string document;
    };
    // Beyond field, type and destination members, the whole text must be one JSON object with an
    // object contract holding destinations; empty text, trailing characters and a number too large
    // for a double also reject it, even outside the contract.
    std::vector<Case> cases{
        {"field without submitKey", inHiddenType(contractField({}, {"submitKey"}))},
        {"field without label", inHiddenType(contractField({}, {"label"}))},
        {"null valueType", inHiddenType(contractField({{"valueType", nullptr}}))},
        {"null control", inHiddenType(contractField({{"control", nullptr}}))},
        {"numeric surface", inHiddenType(contractField({{"surface", 1}}))},
        {"numeric modifierRole", inHiddenType(contractField({{"modifierRole", 5}}))},
        {"field without binding", inHiddenType(contractField({}, {"binding"}))},
        {"binding without kind", inHiddenType(contractField({{"binding", {{"path", "title"}}}}))},
        {"numeric binding path", inHiddenType(contractField({{"binding", {{"kind", "scoped"}, {"path", 1}}}}))},
        {"binding facet a list", inHiddenType(contractField({{"binding", {{"kind", "x"}, {"facet", json::array{}}}}}))},
        {"options an object", inHiddenType(contractField({{"options", json::object{}}}))},
        {"option without submitValue", inHiddenType(badOption({{"label", "L"}}))},
        {"option with null label", inHiddenType(badOption({{"label", nullptr}, {"submitValue", 1}}))},
        {"option not an object", inHiddenType(contractField({{"options", {1}}}))},
        {"number beyond a double", R"({"contract":{"destinations":[]},"size":1e400})"},
        {"field not an object", documentOf({destinationOf("d", {entityType("a", {good, "field"})})})},
        {"type without availability", withType(without(entity, "availability"))},
        {"null composer", withType(with(entity, "availability", {{"composer", nullptr}}))},
        {"numeric type label", withType(with(entity, "label", 7))},
        {"type without id", withType(without(entity, "id"))},
        {"form a text", withType(with(entity, "form", "none"))},
        {"form without fields", withType(with(entity, "form", {{"actionId", "x"}}))},
        {"destination without aliases", withDestination(without(destinationOf("e", {}), "aliases"))},
        {"null alias", withDestination(destinationOf("e", {}, {nullptr}))},
        {"destination without entity types", withDestination(without(destinationOf("e", {}), "entityTypes"))},
        {"numeric destination id", withDestination(with(destinationOf("e", {}), "id", 3))},
        {"destination not an object", documentOf({destinationOf("d", {entityType("a", {good})}), "e"})},
        {"no destinations", json::serialize(json::object{{"contract", json::object{}}})},
        {"null contract", R"({"contract":null})"},
        {"no contract", R"({"destinations":[]})"},
        {"an array", "[]"},
        {"not JSON", "contract"},
        {"empty", ""},
        {"trailing text", documentOf({}) + "x"},
        {"invalid UTF-8", R"({"contract":{"destinations":[]},"x":")" + std::string("\xC3\x28") + "\"}"},
    };
    // Control case: the same document with a good field projects, so each failure below comes from
    // its one bad piece.
    ASSERT_TRUE(Kivo3CatalogMirror::project(inHiddenType(good)));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Kivo3CatalogMirror::project(c.document).has_value()) << c.document;
    }
}

// Catalogue sources ---------------------------------------------------------------------------

// A host contract offering one type under "host".
std::string hostContract() { return documentOf({destinationOf("host", {entityType("t", {contractField()})})}); }
// A stored catalogue with one target "cached".
std::string cachedCatalogue() { return R"({"typesByTarget":{"cached":[{"type":"t","label":"T","fields":[]}]}})"; }

void store(std::string_view key, platform::DefaultsValue value) {
    // Dereferences suite() without a check, so callers need a home whose bundle yields a suite.
    KivoSharedDefaults::suite()->set(key, std::move(value));
}

std::vector<std::string> readTargets() {
    auto catalog = KivoSharedDefaults::readCatalog();
    // "<nothing>" marks a missing catalogue, distinct from an empty key list for a catalogue that
    // reads with no targets.
    if (!catalog) return {"<nothing>"};
    return keysOf(catalog->typesByTarget);
}

// Listed in sorted order because keysOf returns std::map order.
const std::vector<std::string> compiledTargets{"apple-calendar", "day-one", "dayone",        "gcal",   "github",
                                               "gmail",          "google-calendar", "google-tasks", "kivo",
                                               "kivo3",          "linear",  "meridel",        "notion", "things",
                                               "ticktick",       "todoist", "trello"};

TEST(ReadCatalog, TakesTheFirstSourceThatReads) {
    using platform::Bytes;
    struct Case {
        const char* name;
        std::optional<platform::DefaultsValue> contract;
        std::optional<platform::DefaultsValue> catalogue;
        std::vector<std::string> expected;
    };
    // A stored host contract wins as long as it reads, even offering nothing; stored as text
    // rather than bytes, or unreadable, it is skipped. A stored catalogue comes next under the
    // same rules, even when empty. Anything unreadable or of the wrong shape falls through to the
    // compiled-in targets.
    std::vector<Case> cases{
        {"nothing stored", {}, {}, compiledTargets},
        {"host contract first", Bytes{hostContract()}, Bytes{cachedCatalogue()}, {"host"}},
        {"a host contract offering nothing still wins", Bytes{documentOf({destinationOf("d", {})})},
         Bytes{cachedCatalogue()}, {}},
        {"unreadable host contract", Bytes{"{}"}, Bytes{cachedCatalogue()}, {"cached"}},
        {"host contract stored as text", hostContract(), Bytes{cachedCatalogue()}, {"cached"}},
        {"empty stored catalogue", {}, Bytes{R"({"typesByTarget":{}})"}, {}},
        {"unreadable stored catalogue", {}, Bytes{"not json"}, compiledTargets},
        {"stored catalogue of the wrong shape", {}, Bytes{R"({"typesByTarget":[]})"}, compiledTargets},
        {"stored catalogue as text", Bytes{"x"}, cachedCatalogue(), compiledTargets},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case keeps stored values from carrying into the next.
        TemporaryHome home;
        if (c.contract) store("objectContractCache", *c.contract);
        if (c.catalogue) store("catalogCache", *c.catalogue);
        EXPECT_EQ(readTargets(), c.expected);
    }
}

TEST(ReadCatalog, ProductionUsesItsOwnKeys) {
    TemporaryHome home;
    // With a production environment, only keys prefixed "production." are read, so the unprefixed
    // values stored next are ignored.
    home.setBundle({{"KivoAppGroupIdentifier", "group.app.kivo.test"}, {"KivoBackendEnvironment", "production"}});
    store("objectContractCache", platform::Bytes{hostContract()});
    store("catalogCache", platform::Bytes{cachedCatalogue()});
    EXPECT_EQ(readTargets(), compiledTargets);

    // A prefixed catalogue is used once present.
    store("production.catalogCache", platform::Bytes{cachedCatalogue()});
    EXPECT_EQ(readTargets(), std::vector<std::string>{"cached"});
    // A prefixed contract then takes priority over the prefixed catalogue.
    store("production.objectContractCache", platform::Bytes{hostContract()});
    EXPECT_EQ(readTargets(), std::vector<std::string>{"host"});

    KivoSharedDefaults::writeCatalog({});
    auto defaults = KivoSharedDefaults::suite();
    // The write goes to the prefixed key only, while the unprefixed catalogue keeps its earlier
    // bytes.
    EXPECT_EQ(defaults->bytes("production.catalogCache"), platform::Bytes{R"({"typesByTarget":{}})"});
    EXPECT_EQ(defaults->bytes("catalogCache"), platform::Bytes{cachedCatalogue()});
}

TEST(ReadCatalog, WithoutASuiteTheCompiledContractAnswersAndWritesAreSkipped) {
    TemporaryHome home;
    // An empty group identifier gives no suite at all.
    home.setBundle({{"KivoAppGroupIdentifier", ""}});
    ASSERT_EQ(KivoSharedDefaults::suite(), nullptr);
    // Writing must return without effect, and reading still answers from the compiled-in contract.
    KivoSharedDefaults::writeCatalog({});
    EXPECT_EQ(readTargets(), compiledTargets);
}

// Catalogue records ---------------------------------------------------------------------------

Kivo3CatalogMirror fullMirror() {
    // Sets every optional member, with one option carrying a colour and one without.
    Kivo3CatalogField everything{"priority", "Priority", "priority", "priority", "priority", "modifier",
                                 std::vector<Kivo3CatalogOption>{{"1", "Low", "#00ff00"}, {"2", "High", std::nullopt}},
                                 false};
    // Every optional member absent.
    Kivo3CatalogField bare{"title", "Title", "string", {}, {}, {}, {}, {}};
    // An empty options vector, kept distinct from absent options.
    Kivo3CatalogField emptyOptions{"s", "S", "select", {}, {}, "destination", std::vector<Kivo3CatalogOption>{}, true};
    // Target "a" has two types, one of them without fields, and target "b" has an empty type list.
    return {{{"a", {{"task", "Task", {everything, bare, emptyOptions}}, {"note", "Note", {}}}}, {"b", {}}}};
}

TEST(CatalogRecords, WrittenAndReadBackUnchanged) {
    TemporaryHome home;
    auto mirror = fullMirror();
    KivoSharedDefaults::writeCatalog(mirror);
    auto stored = KivoSharedDefaults::suite()->bytes("catalogCache");
    ASSERT_TRUE(stored);
    // The stored bytes are exactly the serialised toJSON of the mirror.
    EXPECT_EQ(stored->data, json::serialize(mirror.toJSON()));

    auto read = KivoSharedDefaults::readCatalog();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->typesByTarget, mirror.typesByTarget);

    // A text that could not be read back is not written over a good catalogue.
    KivoSharedDefaults::writeCatalog({{{"a", {{"t", "\xC3\x28", {}}}}}});
    // Comparing the whole optional checks the bytes stayed as before, not merely that something is
    // stored.
    EXPECT_EQ(KivoSharedDefaults::suite()->bytes("catalogCache"), stored);

    // Absent optional fields are left out, not written as null.
    auto bare = mirror.toJSON().at("typesByTarget").at("a").at(0).at("fields").at(1);
    // Only the three required members remain in the output.
    EXPECT_EQ(bare, (json::value{{"key", "title"}, {"label", "Title"}, {"type", "string"}}));
    auto option = mirror.toJSON().at("typesByTarget").at("a").at(0).at("fields").at(0).at("staticOptions").at(1);
    // The option without a colour has no colour member.
    EXPECT_EQ(option, (json::value{{"value", "2"}, {"label", "High"}}));
}

TEST(CatalogRecords, NullReadsAsAbsentAndUnknownKeysAreIgnored) {
    // Null on every optional member, including hasDynamicOptions, reads as absent; the unknown
    // member "later" is skipped.
    auto field = Kivo3CatalogField::fromJSON(json::parse(
        R"({"key":"k","label":"L","type":"t","role":null,"modifierRole":null,"surface":null,
            "staticOptions":null,"hasDynamicOptions":null,"later":{"x":1}})"));
    ASSERT_TRUE(field);
    EXPECT_EQ(*field, (Kivo3CatalogField{"k", "L", "t", {}, {}, {}, {}, {}}));
    // A null colour reads as no colour.
    EXPECT_EQ(Kivo3CatalogOption::fromJSON(json::parse(R"({"value":"v","label":"L","color":null})")),
              (Kivo3CatalogOption{"v", "L", std::nullopt}));
}

TEST(CatalogRecords, MissingOrMistypedMembersRejectTheWholeValue) {
    // Wraps one field in target "a", type "t", so each case below changes only the field.
    auto typeWith = [](std::string field) {
        return R"({"typesByTarget":{"a":[{"type":"t","label":"T","fields":[)" + field + "]}]}}";
    };
    const std::string good = R"({"key":"k","label":"L","type":"t","staticOptions":[{"value":"v","label":"V"}]})";
    // Control case: the wrapper with a good field reads, so each rejection below comes from its
    // one change.
    ASSERT_TRUE(Kivo3CatalogMirror::fromJSON(json::parse(typeWith(good))));
    // typesByTarget must be an object of arrays of type objects, a type needs a string type, a
    // label and a fields array, a field needs key, label and a string type, optional strings must
    // be strings, hasDynamicOptions a real boolean, not "true" or 1, and each option a string
    // value, a label and, if present, a string colour.
    for (const std::string& bad : {
             std::string(R"({})"),
             std::string(R"({"typesByTarget":null})"),
             std::string(R"({"typesByTarget":[]})"),
             std::string(R"({"typesByTarget":{"a":{}}})"),
             std::string(R"({"typesByTarget":{"a":null}})"),
             std::string(R"({"typesByTarget":{"a":[{"type":"t","fields":[]}]}})"),
             std::string(R"({"typesByTarget":{"a":[{"type":"t","label":"T","fields":null}]}})"),
             std::string(R"({"typesByTarget":{"a":[{"type":1,"label":"T","fields":[]}]}})"),
             std::string(R"({"typesByTarget":{"a":[null]}})"),
             typeWith(R"({"label":"L","type":"t"})"),
             typeWith(R"({"key":"k","label":"L","type":null})"),
             typeWith(R"({"key":"k","label":"L","type":"t","role":5})"),
             typeWith(R"({"key":"k","label":"L","type":"t","modifierRole":[]})"),
             typeWith(R"({"key":"k","label":"L","type":"t","surface":true})"),
             typeWith(R"({"key":"k","label":"L","type":"t","hasDynamicOptions":"true"})"),
             typeWith(R"({"key":"k","label":"L","type":"t","hasDynamicOptions":1})"),
             typeWith(R"({"key":"k","label":"L","type":"t","staticOptions":{}})"),
             typeWith(R"({"key":"k","label":"L","type":"t","staticOptions":[{"value":null,"label":"V"}]})"),
             typeWith(R"({"key":"k","label":"L","type":"t","staticOptions":[{"value":"v"}]})"),
             typeWith(R"({"key":"k","label":"L","type":"t","staticOptions":[{"value":"v","label":"V","color":3}]})"),
         }) {
        // One bad member anywhere rejects the whole mirror, not just the field or type holding it.
        EXPECT_FALSE(Kivo3CatalogMirror::fromJSON(json::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace kivo::lib
