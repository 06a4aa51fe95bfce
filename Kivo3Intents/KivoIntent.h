#pragma once
// The capture intent: one item into the inbox, with its files staged beside it, then handed
// straight to the backend when it is simple enough.

#include "Kivo3Intents/Kivo3Entities.h"
#include "Lib/Kivo3PendingKivo.h"
#include "platform/core/Task.h"
#include "platform/intents/AppIntents.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kivo::intents {

struct KivoIntent {
    using Delivery = std::function<platform::Awaitable<bool>(const lib::Kivo3PendingKivo&)>;

    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<KivoAppEntity> app;
    std::optional<KivoDestinationEntity> destination;
    std::optional<std::string> type;
    std::optional<std::string> priority;
    std::optional<std::string> status;
    std::optional<KivoAssigneeEntity> assignee;
    // Seconds: every date the parameter takes, years 0 to 9999, fits.
    std::optional<std::chrono::sys_seconds> when;
    std::vector<platform::intents::IntentFile> attachments;

    // Hands the appended kivo to the backend: Kivo3Ingest::deliver unless replaced (tests).
    Delivery deliver;

    // Requested once whoever asked for the capture has gone: until the envelope is written, the
    // run then stops, removes what it staged and ends with CancellationError.
    std::stop_token abandoned;

    // Any thread; the attachments are copied where it runs, so the host runs it off the main
    // actor. The run holds its own copy of the parameters (moved from an intent that is itself a
    // temporary). Answers with a dialog only; throws the inbox write's error, leaving the files it
    // staged where they are.
    platform::Awaitable<platform::intents::IntentResult> perform() const&;
    platform::Awaitable<platform::intents::IntentResult> perform() &&;
};

}  // namespace kivo::intents
