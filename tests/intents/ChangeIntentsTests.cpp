// The route, retype and delete intents: one queued change per run, and their answers.

#include "Kivo3Intents/Kivo3ChangeIntents.h"
#include "platform/core/PlatformError.h"
#include "tests/intents/IntentFixture.h"

#include <chrono>
#include <functional>

namespace kivo::test {
namespace {

using intents::ChangeKivoTypeIntent;
using intents::DeleteKivoIntent;
using intents::KivoDestinationEntity;
using intents::KivoEntity;
using intents::KivoObjectType;
using intents::RouteKivoIntent;
using lib::Kivo3PendingMutation;
using Kind = Kivo3PendingMutation::Kind;

// The shared target: its id "kivo-42" is the one `change()` expects, and its title already holds
// curly quotes, which the dialogs wrap in a second pair.
const KivoEntity milk{"kivo-42", "Buy \u201Coat\u201D milk", "task", std::nullopt, "new", std::nullopt};

// Builds the expected change on "kivo-42" with createdAt 0, the value `queued()` leaves after
// checking the real time; each optional left out means that part is absent.
Kivo3PendingMutation change(Kind kind, std::optional<std::string> value = {}, std::optional<std::string> id = {},
                            std::optional<std::string> parent = {}, std::optional<std::string> name = {}) {
    return {"kivo-42", kind, std::move(value), std::move(id), std::move(parent), std::move(name), 0};
}

class ChangeIntents : public IntentTest {
protected:
    // Runs `perform`; expects one envelope of no user holding only the change, and returns the
    // change with its time checked and cleared.
    Kivo3PendingMutation queued(platform::Awaitable<platform::intents::IntentResult> perform, std::string dialog) {
        // Seconds since the epoch as a double, the unit createdAt is compared in below.
        auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_EQ(run(std::move(perform)).dialog, dialog);
        auto written = envelopes();
        EXPECT_EQ(written.size(), 1u);
        // Without exactly one envelope holding a change there is nothing to dereference; the empty
        // mutation returned then fails the caller's comparison.
        if (written.size() != 1 || !written[0].mutation) return {};
        // Each case in a loop expects exactly one envelope, so this one is acknowledged before the
        // next run.
        lib::Kivo3NativeInbox::acknowledge(written[0].id);
        EXPECT_FALSE(written[0].userId);
        EXPECT_FALSE(written[0].capture);
        auto mutation = *written[0].mutation;
        // The window runs from a second before the run to a minute after it, which absorbs a clock
        // reading rounded down or a slow run.
        EXPECT_GE(mutation.createdAt, before - 1);
        EXPECT_LE(mutation.createdAt, before + 60);
        // Cleared so that comparing with a `change()` value ignores the time.
        mutation.createdAt = 0;
        return mutation;
    }
};

TEST_F(ChangeIntents, EachQueuesItsChangeAndSaysSo) {
    const KivoDestinationEntity work{"gcal::cal-1", "gcal", "cal-1", "acct-1", "Work"};
    // A destination with an empty calendar and name and no account, which checks that empty texts
    // still travel while the missing parent stays absent.
    const KivoDestinationEntity bare{"gcal::", "gcal", "", std::nullopt, ""};
    const std::string title = "\u201C" + milk.title + "\u201D";
    struct Case {
        const char* name;
        std::function<platform::Awaitable<platform::intents::IntentResult>()> perform;
        Kivo3PendingMutation mutation;
        std::string dialog;
    };
    const Case cases[] = {
        {"route", [&] { return RouteKivoIntent{milk, work}.perform(); },
         change(Kind::route, "gcal", "cal-1", "acct-1", "Work"), "Queued " + title + " for Work."},
        // Empty texts are still sent; only a missing parent is left out.
        {"route without parent", [&] { return RouteKivoIntent{milk, bare}.perform(); },
         change(Kind::route, "gcal", "", std::nullopt, ""), "Queued " + title + " for ."},
        {"retype", [&] { return ChangeKivoTypeIntent{milk, KivoObjectType::event}.perform(); },
         change(Kind::updateEntityType, "event"), "Changed " + title + " to a event."},
        {"delete", [&] { return DeleteKivoIntent{milk}.perform(); }, change(Kind::remove), "Deleted " + title + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(queued(c.perform(), c.dialog), c.mutation);
    }
}

TEST_F(ChangeIntents, AFailedInboxWriteFailsTheRun) {
    // With inbox writes blocked, every intent must throw rather than answer as if its change had
    // been queued.
    blockInbox();
    const KivoDestinationEntity work{"gcal::cal-1", "gcal", "cal-1", std::nullopt, "Work"};
    EXPECT_THROW(run(RouteKivoIntent{milk, work}.perform()), platform::PlatformError);
    EXPECT_THROW(run(ChangeKivoTypeIntent{milk, KivoObjectType::doc}.perform()), platform::PlatformError);
    EXPECT_THROW(run(DeleteKivoIntent{milk}.perform()), platform::PlatformError);
}

}  // namespace
}  // namespace kivo::test
