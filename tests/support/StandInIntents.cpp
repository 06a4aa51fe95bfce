/*
 * Declares a fixed set of intents and shortcuts, answers option queries for the capture intent's
 * app and destination, and runs each intent by its name. Both options and run clear allOnMain when
 * called off the main actor. A "Slow" run parks a one-shot gate in slowWaiting_ under mutex_ until
 * releaseSlow resumes it; holdSlow makes later runs park again.
 */
#include "tests/support/StandInIntents.h"

#include "platform/core/MainActor.h"

#include <stdexcept>

namespace kivo::test {

using namespace platform::intents;

std::vector<IntentDeclaration> StandInIntents::intents() const {
    const auto none = std::nullopt;
    ParameterDeclaration title{"title", "Title", ParameterKind::text, true, "What do you want to kivo?",
                               none, false, {}};
    ParameterDeclaration app{"app", "App", ParameterKind::entity, false, none, "App", true, {}};
    ParameterDeclaration destination{"destination", "Destination", ParameterKind::entity, false, none,
                                     "Destination", true, {"app"}};
    ParameterDeclaration when{"when", "When", ParameterKind::date, false, none, none, false, {}};
    ParameterDeclaration attachments{"attachments", "Attachments", ParameterKind::files, false, none, none, false, {}};
    return {
        {"KivoIntent", "Kivo", "Capture anything.", false, {title, app, destination, when, attachments}},
        {"NewKivoIntent", "New Kivo", std::nullopt, true, {}},
        {"SyncAppleQueueIntent", "Sync Apple Calendar", std::nullopt, false, {}},
        {"Throw", "Throw", std::nullopt, false, {}},
        {"Slow", "Slow", std::nullopt, false, {}},
    };
}

std::vector<AppShortcut> StandInIntents::shortcuts() const {
    return {{"KivoIntent", {{"Kivo in ", ""}, {"Search ", " for"}}, "Kivo", "square.and.pencil"},
            {"NewKivoIntent", {{"New kivo in ", ""}}, "New Kivo", "plus.circle.fill"}};
}

platform::Awaitable<std::vector<Option>> StandInIntents::options(std::string intent, std::string parameter,
                                                                 boost::json::object given) {
    if (!platform::MainActor::isOnMain()) allOnMain = false;
    // Only the capture intent's app and destination offer choices; any other pair fails as
    // unknown.
    if (intent != "KivoIntent" || (parameter != "app" && parameter != "destination"))
        throw IntentError(IntentError::Kind::unknown, "No parameter “" + parameter + "” in " + intent + ".");
    if (parameter == "app")
        co_return std::vector<Option>{{"kivo3", {"Kivo", std::nullopt, "tray"}},
                                      {"slack", {"Slack", std::nullopt, std::nullopt}}};
    // Destination choices exist only when the given app is "slack"; any other or absent app gets
    // an empty list.
    auto* app = given.if_contains("app");
    if (!app || *app != "slack") co_return std::vector<Option>{};
    co_return std::vector<Option>{{"general", {"#general", "Slack", std::nullopt}},
                                  {"random", {"#random", std::nullopt, "number"}}};
}

platform::Awaitable<IntentResult> StandInIntents::run(std::string intent, boost::json::object values,
                                                      std::stop_token abandoned) {
    if (!platform::MainActor::isOnMain()) allOnMain = false;
    if (intent == "KivoIntent") {
        auto* title = values.if_contains("title");
        if (!title || !title->is_string())
            throw IntentError(IntentError::Kind::missingParameter, "What do you want to kivo?", "title");
        // A given "when" must be a string of at least 20 characters, with no further check of its
        // content; an absent "when" passes.
        if (auto* when = values.if_contains("when"); when && !(when->is_string() && when->get_string().size() >= 20))
            throw IntentError(IntentError::Kind::invalidValue, "That is not a date.");
        std::string dialog = "Caught “" + std::string(title->get_string()) + "”.";
        // The values come back unchanged as the result's value.
        co_return IntentResult{dialog, std::move(values)};
    }
    if (intent == "NewKivoIntent") co_return IntentResult{};
    if (intent == "SyncAppleQueueIntent") throw IntentError(IntentError::Kind::failed, "Sign in to Kivo first.");
    if (intent == "Throw") throw std::runtime_error("The disk is full.");
    if (intent == "Slow") {
        // The callback runs at once if abandonment was already requested, and is unregistered when
        // this run ends, so each run counts at most once.
        std::stop_callback told(abandoned, [this] { ++slowAbandoned; });
        auto gate = platform::OneShot<void>::make();
        {
            std::lock_guard lock(mutex_);
            // Deciding under the lock whether to resume now or park keeps a releaseSlow on another
            // thread from slipping between the check and the push.
            if (slowReleased_) gate->resume();
            else slowWaiting_.push_back(gate);
        }
        // Counted only after the gate is settled, so once a test sees the count, a releaseSlow
        // will reach that run.
        ++slowRuns;
        co_await gate->wait();
        co_return IntentResult{"Slow and done.", 42};
    }
    throw IntentError(IntentError::Kind::unknown, "No intent “" + intent + "”.");
}

void StandInIntents::releaseSlow() {
    std::vector<std::shared_ptr<platform::OneShot<void>>> waiting;
    {
        std::lock_guard lock(mutex_);
        slowReleased_ = true;
        // Gates are taken out under the lock and resumed after it is dropped, so whatever resuming
        // runs does not happen under mutex_.
        waiting.swap(slowWaiting_);
    }
    for (auto& gate : waiting) gate->resume();
}

void StandInIntents::holdSlow() {
    std::lock_guard lock(mutex_);
    // Gates already resumed stay resumed; only runs that start after this park.
    slowReleased_ = false;
}

}  // namespace kivo::test
