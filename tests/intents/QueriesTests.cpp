/*
 * Tests for the app, assignee, destination, type, priority and status queries, each of which reads
 * a mirror written into the shared defaults suite: the destinations cache, the roster or the
 * catalog. Each test owns a fresh temporary home, so every mirror starts absent and only what the
 * test writes is seen. The helpers build a chosen app entity and catalog select fields. The tests
 * then compare what each query returns with the rows written, including duplicates, empty targets,
 * case differences and mirrors that fail to decode.
 */
#include "Kivo3Intents/KivoDestinations.h"
#include "Kivo3Intents/KivoPickers.h"
#include "Lib/KivoSharedDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::intents {
namespace {

namespace shared = lib::KivoSharedDefaults;
using lib::Kivo3CatalogField;
using lib::Kivo3CatalogOption;
using lib::Kivo3CatalogType;
using lib::Kivo3DestinationMirror;
using Texts = std::vector<std::string>;

// Id and title are both `id`; the queries below use only the id to pick a target.
KivoAppEntity app(std::string id) { return {id, id}; }

// A select field whose key, label and role are all `role`. Given values, each becomes a static
// option with the value as both id and title. Given nullopt, the field is marked as having dynamic
// options, which the option providers below never list.
Kivo3CatalogField modifier(std::string role, std::optional<Texts> values, std::string surface = "modifier") {
    Kivo3CatalogField field;
    field.key = field.label = role;
    field.type = "select";
    field.role = role;
    field.surface = surface;
    if (values) {
        field.staticOptions.emplace();
        for (auto& value : *values) field.staticOptions->push_back({value, value, std::nullopt});
    } else {
        field.hasDynamicOptions = true;
    }
    return field;
}

class QueriesTest : public ::testing::Test {
protected:
    // A mirror that does not decode as a whole.
    void storeUndecodable(std::string_view key) {
        // Valid JSON but not a list of mirror rows, since the target is a number; the whole mirror
        // is then read as empty.
        shared::suite()->set(shared::storageKey(key), platform::Bytes{R"([{"target": 1}])"});
    }

    test::TemporaryHome home;
};

// "beta" and "zeta" each appear once although written twice or differing only in case. Titles
// capitalise the first letter, so "école" is shown as "École".
TEST_F(QueriesTest, AppsAreTheInboxThenEachTargetOnceInCodePointOrder) {
    EXPECT_EQ(KivoAppQuery::allApps(), (std::vector<KivoAppEntity>{{"kivo3", "Inbox"}}));

    std::vector<Kivo3DestinationMirror> rows;
    for (std::string target : {"beta", "alpha", "beta", "Zeta", "école", "zeta", "kivo3"})
        rows.push_back({target, "d-" + target, "Name", std::nullopt});
    shared::writeDestinationsCache(rows);

    // Upper case before lower case, and "é" after every ASCII letter; the mirrored "kivo3" is not
    // merged into the inbox entry.
    const std::vector<KivoAppEntity> expected{{"kivo3", "Inbox"}, {"Zeta", "Zeta"},   {"alpha", "Alpha"},
                                              {"beta", "Beta"},   {"kivo3", "Kivo3"}, {"zeta", "Zeta"},
                                              {"école", "École"}};
    EXPECT_EQ(KivoAppQuery::allApps(), expected);
    EXPECT_EQ(KivoAppQuery{}.suggestedEntities(), expected);

    // Results follow the `allApps` order, not the order asked; unknown ids are dropped. "kivo3"
    // matches both the inbox and the mirrored entry.
    EXPECT_EQ(KivoAppQuery{}.entities({"zeta", "nope", "alpha"}),
              (std::vector<KivoAppEntity>{{"alpha", "Alpha"}, {"zeta", "Zeta"}}));
    EXPECT_EQ(KivoAppQuery{}.entities({"kivo3"}),
              (std::vector<KivoAppEntity>{{"kivo3", "Inbox"}, {"kivo3", "Kivo3"}}));
}

TEST_F(QueriesTest, AssigneesAreTheRosterOfTheCurrentTarget) {
    EXPECT_TRUE(KivoAssigneeQuery{}.allMembers().empty());

    // Member ids are composed as "target::member". With no app chosen, the kivo3 roster is used.
    // Target matching is exact, so "Alpha" finds nothing.
    shared::writeRoster({{{"alpha", {{"m1", "Ana"}, {"m2", "Bo"}}}, {"kivo3", {{"k1", "Kim"}}}}});
    EXPECT_EQ(KivoAssigneeQuery{app("alpha")}.allMembers(),
              (std::vector<KivoAssigneeEntity>{{"alpha::m1", "alpha", "m1", "Ana"},
                                               {"alpha::m2", "alpha", "m2", "Bo"}}));
    EXPECT_EQ(KivoAssigneeQuery{}.suggestedEntities(),
              (std::vector<KivoAssigneeEntity>{{"kivo3::k1", "kivo3", "k1", "Kim"}}));
    EXPECT_TRUE(KivoAssigneeQuery{app("beta")}.allMembers().empty());
    EXPECT_TRUE(KivoAssigneeQuery{app("Alpha")}.allMembers().empty());

    // Only ids in the chosen app's roster match: another target's member and a bare member id are
    // both dropped.
    EXPECT_EQ(KivoAssigneeQuery{app("alpha")}.entities({"alpha::m2", "kivo3::k1", "m1"}),
              (std::vector<KivoAssigneeEntity>{{"alpha::m2", "alpha", "m2", "Bo"}}));
}

// Both mirrors fail to decode; the inbox entry still stands because it never comes from the cache.
TEST_F(QueriesTest, UnreadableMirrorsOfferNothing) {
    storeUndecodable("destinationsCache");
    storeUndecodable("rosterCache");
    EXPECT_EQ(KivoAppQuery::allApps(), (std::vector<KivoAppEntity>{{"kivo3", "Inbox"}}));
    EXPECT_TRUE(KivoAssigneeQuery{}.allMembers().empty());
    EXPECT_TRUE(KivoDestinationEntityQuery{}.suggestedEntities().empty());
    EXPECT_TRUE(KivoDestinationEntityQuery{}.entities({"gcal::c1"}).empty());
}

TEST_F(QueriesTest, OptionsComeFromTheModifierFieldsOfTheChosenType) {
    lib::Kivo3CatalogMirror catalog;
    catalog.typesByTarget["kivo3"] = {
        {"task", "Task", {modifier("status", Texts{"open", "done"}), modifier("priority", Texts{"low", "high"})}},
        {"note", "Note", {modifier("priority", Texts{"p3"})}},
    };
    catalog.typesByTarget["alpha"] = {
        // A form field of the role is passed over for the modifier after it.
        {"issue", "Issue", {modifier("priority", Texts{"x"}, "form"), modifier("priority", Texts{"y"})}},
        {"bug", "Bug", {modifier("priority", Texts{"x"}, "form"), modifier("status", std::nullopt)}},
        {"issue", "Issue again", {}},
    };
    catalog.typesByTarget["empty"] = {};
    shared::writeCatalog(catalog);

    // Type ids come in catalog order with duplicates kept. With no app the kivo3 types are listed,
    // and an unmirrored target gives none.
    EXPECT_EQ(KivoTypeOptionsProvider{}.results(), (Texts{"task", "note"}));
    EXPECT_EQ(KivoTypeOptionsProvider{app("alpha")}.results(), (Texts{"issue", "bug", "issue"}));
    EXPECT_EQ(KivoTypeOptionsProvider{app("beta")}.results(), Texts{});

    struct Case {
        std::optional<std::string> app;
        std::optional<std::string> type;
        Texts priorities;
        Texts statuses;
    };
    // A type that matches no id exactly, such as "Note" or "nope", falls back to the target's
    // first type. For "alpha"/"issue" the first "issue" entry wins, and its form field is skipped
    // for the modifier "y". For "bug", priority has only a form field and status has only dynamic
    // options, so both lists are empty.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, {"low", "high"}, {"open", "done"}},
        {std::nullopt, "note", {"p3"}, {}},
        {std::nullopt, "Note", {"low", "high"}, {"open", "done"}},
        {"kivo3", "nope", {"low", "high"}, {"open", "done"}},
        {"alpha", "issue", {"y"}, {}},
        {"alpha", "bug", {}, {}},
        {"empty", std::nullopt, {}, {}},
        {"beta", "task", {}, {}},
    };
    for (auto& c : cases) {
        auto chosen = c.app ? std::optional(app(*c.app)) : std::nullopt;
        SCOPED_TRACE(c.app.value_or("(no app)") + " / " + c.type.value_or("(no type)"));
        EXPECT_EQ((KivoPriorityOptionsProvider{chosen, c.type}.results()), c.priorities);
        EXPECT_EQ((KivoStatusOptionsProvider{chosen, c.type}.results()), c.statuses);
    }
}

TEST_F(QueriesTest, ObjectTypes) {
    struct Case {
        KivoObjectType type;
        std::string raw;
        std::string shown;
    };
    const std::vector<Case> inOrder{
        {KivoObjectType::task, "task", "Task"},    {KivoObjectType::note, "note", "Note"},
        {KivoObjectType::event, "event", "Event"}, {KivoObjectType::issue, "issue", "Issue"},
        {KivoObjectType::job, "job", "Job"},       {KivoObjectType::doc, "doc", "Doc"},
    };
    // The six types in declaration order; each raw value parses back to its type.
    ASSERT_EQ(allObjectTypes.size(), inOrder.size());
    for (std::size_t i = 0; i < inOrder.size(); ++i) {
        auto& c = inOrder[i];
        EXPECT_EQ(allObjectTypes[i], c.type);
        EXPECT_EQ(rawValue(c.type), c.raw);
        EXPECT_EQ(objectTypeFromRawValue(c.raw), c.type);
        EXPECT_EQ(displayRepresentation(c.type).title, c.shown);
    }
    // Parsing is exact: case, surrounding space, the empty string and plurals are all rejected.
    for (std::string_view other : {"Task", "TASK", " task", "", "tasks"})
        EXPECT_EQ(objectTypeFromRawValue(other), std::nullopt) << other;
    EXPECT_EQ(objectTypeDisplayName, "Type");
}

class DestinationsTest : public QueriesTest {
protected:
    DestinationsTest() {
        // The rows include a repeated "gcal"/"c1", an empty target, and two rows whose composed
        // ids collide.
        shared::writeDestinationsCache({
            {"gcal", "c1", "Work", "p1"},
            {"notion", "n1", "Notes", std::nullopt},
            {"gcal", "c1", "Work (again)", std::nullopt},
            {"kivo3", "f1", "Someday", std::nullopt},
            {"", "e1", "No target", std::nullopt},
            // Both compose "a::b::c".
            {"a::b", "c", "First", std::nullopt},
            {"a", "b::c", "Second", std::nullopt},
        });
    }

    static std::vector<std::string> names(const std::vector<KivoDestinationEntity>& destinations) {
        std::vector<std::string> out;
        for (auto& d : destinations) out.push_back(d.name);
        return out;
    }
};

TEST_F(DestinationsTest, EntitiesCarryTheRowsFields) {
    auto all = KivoDestinationEntityQuery{}.suggestedEntities();
    // All seven rows are kept in written order, none merged. Each id is "target::id", and the
    // row's fourth field moves to the entity's fourth place.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0], (KivoDestinationEntity{"gcal::c1", "gcal", "c1", "p1", "Work"}));
    EXPECT_EQ(all[1], (KivoDestinationEntity{"notion::n1", "notion", "n1", std::nullopt, "Notes"}));

    auto shown = displayRepresentation(all[1]);
    EXPECT_EQ(shown.title, "Notes");
    // The subtitle is the target capitalised, "notion" giving "Notion"; the empty target gives an
    // empty subtitle.
    EXPECT_EQ(shown.subtitle, "Notion");
    EXPECT_EQ(shown.image, std::nullopt);
    EXPECT_EQ(displayRepresentation(all[4]).subtitle, "");
    EXPECT_EQ(destinationEntityTypeDisplayName, "Destination");
}

TEST_F(DestinationsTest, SuggestionsNarrowToTheCaptureIntentsTarget) {
    using Query = KivoDestinationEntityQuery;
    struct Case {
        std::string label;
        Query query;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {"no capture intent", Query{},
         {"Work", "Notes", "Work (again)", "Someday", "No target", "First", "Second"}},
        {"gcal", Query{Query::CaptureIntent{app("gcal")}}, {"Work", "Work (again)"}},
        {"case differs", Query{Query::CaptureIntent{app("Gcal")}}, {}},
        {"unmirrored app", Query{Query::CaptureIntent{app("slack")}}, {}},
        {"inbox", Query{Query::CaptureIntent{app("kivo3")}}, {"Someday"}},
        {"no app: the inbox", Query{Query::CaptureIntent{}}, {"Someday"}},
    };
    // A capture intent narrows suggestions to rows of exactly its target, and with no app to
    // "kivo3". Without a capture intent, all rows are suggested.
    for (auto& c : cases) EXPECT_EQ(names(c.query.suggestedEntities()), c.names) << c.label;
}

TEST_F(DestinationsTest, LookupIgnoresTheAppAndKeepsDuplicates) {
    KivoDestinationEntityQuery query{KivoDestinationEntityQuery::CaptureIntent{app("notion")}};
    // The capture intent's app, "notion", plays no part here. Matches come back in row order, once
    // per row however often asked: "gcal::c1" asked twice still yields its two rows once each.
    // Both colliding rows match "a::b::c", and "GCAL::c1" matches nothing.
    EXPECT_EQ(names(query.entities({"a::b::c", "gcal::c1", "gcal::c1", "GCAL::c1", "nope"})),
              (std::vector<std::string>{"Work", "Work (again)", "First", "Second"}));
    EXPECT_TRUE(query.entities({}).empty());
}

}  // namespace
}  // namespace kivo::intents
