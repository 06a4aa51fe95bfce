/*
 * Exercises the entity query, its display form and the search and open intents over a recent
 * snapshot written to shared defaults under a temporary home. The fixture writes six items, two of
 * them with id k2, and the expected lists show results in snapshot order with duplicates kept.
 * Search is traced through case, Unicode whitespace and which fields are searched; lookup through
 * order, repeats and unknown ids. The open intent is checked to store the pending id before it
 * posts its notification, with the last request winning.
 */
#include "Kivo3Intents/KivoEntityQuery.h"
#include "Kivo3Intents/OpenKivoIntent.h"
#include "Kivo3Intents/SearchKivoIntent.h"
#include "Lib/KivoSharedDefaults.h"
#include "platform/dbus/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::intents {
namespace {

namespace shared = lib::KivoSharedDefaults;
namespace json = boost::json;
using lib::Kivo3RecentSnapshotItem;
using Ids = std::vector<std::string>;

// Every item gets type "note", status "open" and a fixed createdAt; the body stays absent unless
// one is given.
Kivo3RecentSnapshotItem item(std::string id, std::string title, std::optional<std::string> body = std::nullopt) {
    Kivo3RecentSnapshotItem made;
    made.id = std::move(id);
    made.title = std::move(title);
    made.entityType = "note";
    made.status = "open";
    made.createdAt = 1'700'000'000;
    made.bodySnippet = std::move(body);
    return made;
}

Ids ids(const std::vector<KivoEntity>& kivoes) {
    Ids out;
    for (auto& kivo : kivoes) out.push_back(kivo.id);
    return out;
}

class EntityQueryTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so the temporary home already exists when the
    // snapshot is written.
    EntityQueryTest() {
        auto milk = item("k2", "Buy milk", "from the shop");
        milk.scheduledDate = "2026-12-10";
        milk.remoteUrl = "https://example.invalid/k2";
        auto typed = item("k5", "Lunch");
        // Neither the type, the status nor the id is searched.
        typed.entityType = "milk";
        typed.status = "milk";
        // A second item reuses id k2 with another title, so queries can be shown to keep both
        // rather than merge them by id.
        shared::writeRecentSnapshot({
            item("k1", "ÉCOLE trip"),
            milk,
            item("k3", "Straße fegen"),
            item("k4", "Plan", "call about MILK prices"),
            typed,
            item("k2", "Second k2"),
        });
    }

    test::TemporaryHome home;
    KivoEntityQuery query;
};

TEST_F(EntityQueryTest, TextSearchMatchesTitlesThenBodiesIgnoringCase) {
    struct Case {
        std::string text;
        Ids found;
    };
    // "milk" finds k2 by its title and k4 by its body "MILK", in snapshot order; surrounding
    // spaces, tabs, no-break, line and ideographic spaces are trimmed; "STRASSE" finds nothing
    // because ß is not expanded to "ss"; "second k2" finds the duplicate's title; blank text finds
    // nothing.
    const std::vector<Case> cases{
        {"école", {"k1"}},
        {"ÉCOLE", {"k1"}},
        {"milk", {"k2", "k4"}},
        {" \u00A0Milk\u2028\u3000\t", {"k2", "k4"}},
        {"shop", {"k2"}},
        {"straße", {"k3"}},
        {"STRASSE", {}},
        {"strasse", {}},
        {"k5", {}},
        {"open", {}},
        {"second k2", {"k2"}},
        {" \n\u3000", {}},
        {"", {}},
    };
    for (auto& c : cases) EXPECT_EQ(ids(query.entitiesMatching(c.text)), c.found) << c.text;

    auto found = query.entitiesMatching("buy");
    ASSERT_EQ(found.size(), 1u);
    // The entity carries the body snippet and scheduled date, but not the snapshot's remoteUrl.
    EXPECT_EQ(found[0], (KivoEntity{"k2", "Buy milk", "note", "from the shop", "open", "2026-12-10"}));
}

TEST_F(EntityQueryTest, LookupBySuggestionAndIdentifier) {
    // Suggestions are every item in snapshot order, including both k2 items.
    EXPECT_EQ(ids(query.suggestedEntities()), (Ids{"k1", "k2", "k3", "k4", "k5", "k2"}));
    // Results follow snapshot order, not request order: k4, asked for twice, appears once, while
    // k2 appears twice because two items share it; "K1" finds nothing, so ids are compared
    // case-sensitively, and unknown ids are skipped.
    EXPECT_EQ(ids(query.entities({"k4", "k2", "k4", "K1", "gone"})), (Ids{"k2", "k4", "k2"}));
    EXPECT_TRUE(query.entities({"gone"}).empty());
}

TEST_F(EntityQueryTest, AnUnreadableSnapshotGivesNothing) {
    // An item with only an id cannot be read, and one such item leaves the whole snapshot
    // unusable: all three queries below come back empty instead of partial.
    shared::suite()->set(shared::storageKey("recentKivoesSnapshot"), platform::Bytes{R"([{"id": "k1"}])"});
    EXPECT_TRUE(query.suggestedEntities().empty());
    EXPECT_TRUE(query.entitiesMatching("milk").empty());
    EXPECT_TRUE(query.entities({"k1"}).empty());
}

TEST(KivoEntityDisplay, SubtitleJoinsTypeAndDateAndTheImageFollowsTheRawType) {
    struct Case {
        std::string type;
        std::optional<std::string> date;
        std::optional<std::string> subtitle;
        std::string image;
    };
    // The subtitle capitalises each word of the type and joins a non-empty date with a middle dot;
    // an empty type with no date gives no subtitle, and an empty date is dropped. The image
    // follows the raw type, so "Task" falls back to "tray".
    const std::vector<Case> cases{
        {"task", "2026-12-10", "Task \u00B7 2026-12-10", "checklist"},
        {"Task", std::nullopt, "Task", "tray"},
        {"note", std::nullopt, "Note", "note.text"},
        {"event", std::nullopt, "Event", "calendar"},
        {"issue", std::nullopt, "Issue", "exclamationmark.triangle"},
        {"job", std::nullopt, "Job", "briefcase"},
        {"doc", std::nullopt, "Doc", "doc.text"},
        {"reading list", std::nullopt, "Reading List", "tray"},
        {"", std::nullopt, std::nullopt, "tray"},
        {"", "tomorrow", "tomorrow", "tray"},
        {"task", "", "Task", "checklist"},
    };
    for (auto& c : cases) {
        auto shown = displayRepresentation(KivoEntity{"k", "Title", c.type, std::nullopt, "open", c.date});
        EXPECT_EQ(shown.title, "Title");
        EXPECT_EQ(shown.subtitle, c.subtitle) << c.type;
        EXPECT_EQ(shown.image, c.image) << c.type;
    }
    EXPECT_EQ(kivoEntityTypeDisplayName, "Kivo");
}

TEST_F(EntityQueryTest, SearchAnswersWithTheMatchesAndTheirCount) {
    // The search trims " milk " to match, yet the dialog quotes the text as given; in the JSON
    // value, k4 has no scheduledDate key, because an absent field is left out rather than written
    // as null.
    auto two = SearchKivoIntent{" milk "}.perform();
    EXPECT_EQ(two.dialog, "Found 2 kivoes for \u201C milk \u201D.");
    EXPECT_EQ(two.value, json::parse(R"([
        {"id": "k2", "title": "Buy milk", "entityType": "note", "bodySnippet": "from the shop",
         "status": "open", "scheduledDate": "2026-12-10"},
        {"id": "k4", "title": "Plan", "entityType": "note", "bodySnippet": "call about MILK prices",
         "status": "open"}])"));

    auto one = SearchKivoIntent{"ÉCOLE"}.perform();
    // One match takes the singular "kivo".
    EXPECT_EQ(one.dialog, "Found 1 kivo for \u201C\u00C9COLE\u201D.");
    EXPECT_EQ(one.value, json::parse(R"([{"id": "k1", "title": "ÉCOLE trip", "entityType": "note",
                                          "status": "open"}])"));

    // Blank text and text with no match give the same "No kivoes found" answer and an empty array.
    for (std::string blank : {"   ", "cheese"}) {
        auto none = SearchKivoIntent{blank}.perform();
        EXPECT_EQ(none.dialog, "No kivoes found for \u201C" + blank + "\u201D.");
        EXPECT_EQ(none.value, json::array());
    }
    // The answer's wording depends only on the count and text passed in, here 3 with no search
    // run.
    EXPECT_EQ(SearchKivoIntent::answer(3, "milk"), "Found 3 kivoes for \u201Cmilk\u201D.");
}

TEST(OpenKivoIntentTest, StoresTheRequestBeforeItPostsAndTheLastOneStays) {
    test::TemporaryHome home;
    struct Seen {
        json::object userInfo;
        std::optional<std::string> object;
        std::optional<std::string> stored;
    };
    std::vector<Seen> seen;
    auto pendingKey = shared::storageKey("pendingOpenKivoId");
    // The observer records what is stored under the pending key at the moment each notification
    // arrives, which shows the id was written before the post.
    test::onMain([&] {
        auto& centre = platform::NotificationCenter::defaultCenter();
        auto token = centre.addObserver(std::string(shared::openSpecificKivo), [&](const platform::Notification& n) {
            seen.push_back({n.userInfo, n.object, shared::suite()->string(pendingKey)});
        });
        for (std::string id : {"kivo-a", "kivo-b"}) {
            auto result = OpenKivoIntent{KivoEntity{id, "Title", "task", std::nullopt, "open", std::nullopt}}.perform();
            EXPECT_EQ(result.dialog, std::nullopt);
            EXPECT_TRUE(result.value.is_null());
        }
        centre.removeObserver(token);
    });

    ASSERT_EQ(seen.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        std::string id = i == 0 ? "kivo-a" : "kivo-b";
        EXPECT_EQ(seen[i].userInfo, (json::object{{"kivoId", id}}));
        EXPECT_EQ(seen[i].object, std::nullopt);
        EXPECT_EQ(seen[i].stored, id);
    }
    // Both ids were stored in turn, and the second request replaced the first.
    EXPECT_EQ(shared::consumePendingOpenKivo(), "kivo-b");
}

}  // namespace
}  // namespace kivo::intents
