#pragma once
// The values that intents take and give: apps, assignees, destinations, kivoes and object types.

#include <optional>
#include <string>

namespace kivo::intents {

// An app a capture can be sent to; "kivo3" is the inbox.
struct KivoAppEntity {
    std::string id;
    std::string name;
    bool operator==(const KivoAppEntity&) const = default;
};

// A person of the roster under one target; `id` is target + "::" + memberId.
struct KivoAssigneeEntity {
    std::string id;
    std::string target;
    std::string memberId;
    std::string name;
    bool operator==(const KivoAssigneeEntity&) const = default;
};

// A destination the host mirrored; `id` is target + "::" + destinationId.
struct KivoDestinationEntity {
    std::string id;
    std::string target;
    std::string destinationId;
    std::optional<std::string> destinationParentId;
    std::string name;
    bool operator==(const KivoDestinationEntity&) const = default;
};

// A recent kivo the host mirrored.
struct KivoEntity {
    std::string id;
    std::string title;
    std::string entityType;
    std::optional<std::string> bodySnippet;
    std::string status;
    std::optional<std::string> scheduledDate;
    bool operator==(const KivoEntity&) const = default;
};

enum class KivoObjectType { task, note, event, issue, job, doc };

}  // namespace kivo::intents
