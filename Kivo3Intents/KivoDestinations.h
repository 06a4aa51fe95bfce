#pragma once
// The fixed object types a kivo can take, and the destinations the host mirrored, offered as
// choices of the capture and change intents.

#include "Kivo3Intents/Kivo3Entities.h"
#include "platform/intents/AppIntents.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::intents {

inline constexpr std::string_view objectTypeDisplayName = "Type";
// In declaration order.
inline constexpr std::array<KivoObjectType, 6> allObjectTypes{KivoObjectType::task, KivoObjectType::note,
                                                               KivoObjectType::event, KivoObjectType::issue,
                                                               KivoObjectType::job, KivoObjectType::doc};

// The case whose raw value is `rawValue` exactly; none for any other text.
std::optional<KivoObjectType> objectTypeFromRawValue(std::string_view rawValue);
std::string_view rawValue(KivoObjectType type);
platform::intents::DisplayRepresentation displayRepresentation(KivoObjectType type);

inline constexpr std::string_view destinationEntityTypeDisplayName = "Destination";

// Title the name, subtitle the capitalised target (present even when empty), no image.
platform::intents::DisplayRepresentation displayRepresentation(const KivoDestinationEntity& destination);

struct KivoDestinationEntityQuery {
    // The values of the capture intent whose choices the query serves.
    struct CaptureIntent {
        std::optional<KivoAppEntity> app;
    };
    // None when the query serves no capture intent (the route intent).
    std::optional<CaptureIntent> captureIntent;

    // Every mirrored destination, in mirror order, duplicates kept. Serving a capture intent,
    // only those of its current target: the chosen app's, the inbox's without an app.
    std::vector<KivoDestinationEntity> suggestedEntities() const;
    // The mirrored destinations whose id is among `ids`, in mirror order, whatever app is chosen.
    std::vector<KivoDestinationEntity> entities(const std::vector<std::string>& ids) const;
};

}  // namespace kivo::intents
