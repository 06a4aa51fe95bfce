/*
 * Turns the host's mirrored destination rows into entities keyed as target "::" id. Object types
 * are mapped between enum, raw key and shown name through one table indexed by the enum's value.
 * The queries filter the mirror by the capture intent's current target or by requested ids.
 */
#include "Kivo3Intents/KivoDestinations.h"

#include "Kivo3Intents/Kivo3IntentText.h"
#include "Kivo3Intents/KivoPickers.h"
#include "Lib/KivoSharedDefaults.h"

#include <unordered_set>

namespace kivo::intents {
namespace {

// The cache is read again on every call; a row with target "mail" and id "7" becomes the entity
// "mail::7".
std::vector<KivoDestinationEntity> allDestinations() {
    std::vector<KivoDestinationEntity> destinations;
    for (auto& row : lib::KivoSharedDefaults::readDestinationsCache())
        destinations.push_back({row.target + "::" + row.id, row.target, row.id, row.parentId, row.name});
    return destinations;
}

struct ObjectTypeName {
    std::string_view raw;
    std::string_view shown;
};

// Rows must follow the enum's declaration order, because names() indexes by the underlying value:
// task is 0 and doc is 5.
constexpr std::array<ObjectTypeName, 6> objectTypeNames{{
    {"task", "Task"},
    {"note", "Note"},
    {"event", "Event"},
    {"issue", "Issue"},
    {"job", "Job"},
    {"doc", "Doc"},
}};

// at() checks the index and throws std::out_of_range for a value outside the six cases.
const ObjectTypeName& names(KivoObjectType type) { return objectTypeNames.at(static_cast<std::size_t>(type)); }

}  // namespace

std::optional<KivoObjectType> objectTypeFromRawValue(std::string_view raw) {
    for (auto type : allObjectTypes)
        if (names(type).raw == raw) return type;
    return std::nullopt;
}

std::string_view rawValue(KivoObjectType type) { return names(type).raw; }

platform::intents::DisplayRepresentation displayRepresentation(KivoObjectType type) {
    return {std::string(names(type).shown), std::nullopt, std::nullopt};
}

platform::intents::DisplayRepresentation displayRepresentation(const KivoDestinationEntity& destination) {
    return {destination.name, Kivo3IntentText::capitalized(destination.target), std::nullopt};
}

std::vector<KivoDestinationEntity> KivoDestinationEntityQuery::suggestedEntities() const {
    auto destinations = allDestinations();
    if (captureIntent) {
        auto target = currentTarget(captureIntent->app);
        // The target comparison is exact text equality.
        std::erase_if(destinations, [&](const KivoDestinationEntity& d) { return d.target != target; });
    }
    return destinations;
}

std::vector<KivoDestinationEntity> KivoDestinationEntityQuery::entities(const std::vector<std::string>& ids) const {
    // Duplicate requested ids collapse in the set and have no effect on the result.
    std::unordered_set<std::string> wanted(ids.begin(), ids.end());
    auto destinations = allDestinations();
    std::erase_if(destinations, [&](const KivoDestinationEntity& d) { return !wanted.contains(d.id); });
    return destinations;
}

}  // namespace kivo::intents
