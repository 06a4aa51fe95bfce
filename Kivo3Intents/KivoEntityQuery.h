#pragma once
// Recent kivoes as the system sees them: how one is shown, and finding them by id or by text in
// the host's recent snapshot, read afresh on every call.

#include "Kivo3Intents/Kivo3Entities.h"
#include "platform/intents/AppIntents.h"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kivo::lib {
struct Kivo3RecentSnapshotItem;
}

namespace kivo::intents {

inline constexpr std::string_view kivoEntityTypeDisplayName = "Kivo";

// Title; subtitle the capitalised type and the scheduled date joined by " · ", none when both are
// empty; the image of the raw type.
platform::intents::DisplayRepresentation displayRepresentation(const KivoEntity& kivo);

// The system image of a type key, compared exactly; "tray" for any other key.
std::string_view symbol(std::string_view entityType);

KivoEntity kivoEntity(const lib::Kivo3RecentSnapshotItem& item);
// Its six fields, absent ones left out.
boost::json::object toJSON(const KivoEntity& kivo);

struct KivoEntityQuery {
    // Every snapshot item whose id is among `ids`, in snapshot order (two items of one id both).
    std::vector<KivoEntity> entities(const std::vector<std::string>& ids) const;
    // The snapshot items whose lower-cased title, else body snippet, holds the trimmed, lower-cased
    // text; none for a blank text.
    std::vector<KivoEntity> entitiesMatching(std::string_view text) const;
    std::vector<KivoEntity> suggestedEntities() const;
};

}  // namespace kivo::intents
