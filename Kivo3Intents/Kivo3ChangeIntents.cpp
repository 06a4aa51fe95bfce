/*
 * Each change intent builds one pending mutation from the target kivo's id and a kind, fills in
 * its own fields, stamps the time and appends the mutation to the native inbox. The reply is a
 * confirmation dialog. The three intents differ only in the kind, the extra fields and the
 * wording.
 */
#include "Kivo3Intents/Kivo3ChangeIntents.h"

#include "Kivo3Intents/KivoDestinations.h"
#include "Lib/Kivo3NativeInbox.h"
#include "Lib/Kivo3PendingMutation.h"

#include <chrono>

namespace kivo::intents {

namespace {

using platform::intents::IntentResult;
using Kind = lib::Kivo3PendingMutation::Kind;

// Only the id and kind are set here; every other field keeps its default until the caller fills
// it.
lib::Kivo3PendingMutation mutation(const KivoEntity& target, Kind kind) {
    lib::Kivo3PendingMutation change;
    change.kivoId = target.id;
    change.kind = kind;
    return change;
}

std::string quoted(const std::string& title) { return "\u201C" + title + "\u201D"; }

// Owns what it needs: the run may begin after the intent is gone.
platform::Awaitable<IntentResult> queue(lib::Kivo3PendingMutation change, std::string dialog) {
    // Seconds since the system clock's epoch as a double with a fraction, stamped inside the run.
    change.createdAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // If the append throws, the error leaves the run and no dialog is given.
    lib::Kivo3NativeInbox::append(change);
    co_return IntentResult{std::move(dialog), nullptr};
}

}  // namespace

platform::Awaitable<IntentResult> RouteKivoIntent::perform() const {
    auto change = mutation(target, Kind::route);
    change.value = destination.target;
    // For a destination with id "mail::7", value holds "mail" and destinationId holds "7",
    // together with the optional parent and the name.
    change.destinationId = destination.destinationId;
    change.destinationParentId = destination.destinationParentId;
    change.destinationName = destination.name;
    return queue(std::move(change), "Queued " + quoted(target.title) + " for " + destination.name + ".");
}

platform::Awaitable<IntentResult> ChangeKivoTypeIntent::perform() const {
    auto change = mutation(target, Kind::updateEntityType);
    auto raw = std::string(rawValue(objectType));
    change.value = raw;
    // The raw value, not its display name, after a fixed article: "to a event" stays.
    return queue(std::move(change), "Changed " + quoted(target.title) + " to a " + raw + ".");
}

platform::Awaitable<IntentResult> DeleteKivoIntent::perform() const {
    return queue(mutation(target, Kind::remove), "Deleted " + quoted(target.title) + ".");
}

}  // namespace kivo::intents
