#pragma once
// The choices the capture intent offers for its app, assignee, type, priority and status, read
// afresh from the host's mirrors on every call. Nothing here fails: a mirror that is missing or
// does not decode offers nothing.

#include "Kivo3Intents/Kivo3Entities.h"
#include "platform/intents/AppIntents.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::intents {

// The target key of the inbox, also the target of a capture without an app.
inline constexpr std::string_view inboxTarget = "kivo3";

inline constexpr std::string_view appEntityTypeDisplayName = "App";
inline constexpr std::string_view assigneeEntityTypeDisplayName = "Assignee";

platform::intents::DisplayRepresentation displayRepresentation(const KivoAppEntity& app);
platform::intents::DisplayRepresentation displayRepresentation(const KivoAssigneeEntity& assignee);

// The target the capture goes to: the chosen app's id, else the inbox.
std::string currentTarget(const std::optional<KivoAppEntity>& app);

struct KivoAppQuery {
    // The inbox first, then each mirrored target once, in code point order, named capitalised.
    static std::vector<KivoAppEntity> allApps();
    // The apps among `ids`, in the order of allApps().
    std::vector<KivoAppEntity> entities(const std::vector<std::string>& ids) const;
    std::vector<KivoAppEntity> suggestedEntities() const;
};

struct KivoAssigneeQuery {
    // The capture intent's app.
    std::optional<KivoAppEntity> app;

    // The roster's members of the current target, in roster order.
    std::vector<KivoAssigneeEntity> allMembers() const;
    std::vector<KivoAssigneeEntity> entities(const std::vector<std::string>& ids) const;
    std::vector<KivoAssigneeEntity> suggestedEntities() const;
};

// The type keys the current target's catalogue offers, in catalogue order.
struct KivoTypeOptionsProvider {
    std::optional<KivoAppEntity> app;
    std::vector<std::string> results() const;
};

struct KivoPriorityOptionsProvider {
    std::optional<KivoAppEntity> app;
    std::optional<std::string> type;
    std::vector<std::string> results() const;
};

struct KivoStatusOptionsProvider {
    std::optional<KivoAppEntity> app;
    std::optional<std::string> type;
    std::vector<std::string> results() const;
};

namespace Kivo3CatalogLookup {

// The static option values of the modifier field with `role` in the type `typeKey` of `target`
// (the target's first type when the key is missing or matches none).
std::vector<std::string> optionValues(std::string_view role, std::string_view target,
                                      const std::optional<std::string>& typeKey);

}  // namespace Kivo3CatalogLookup

}  // namespace kivo::intents
