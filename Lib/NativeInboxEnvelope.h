#pragma once
// One inbox file: a pending kivo with its staged files, or a queued change.

#include "Lib/Kivo3PendingKivo.h"
#include "Lib/Kivo3PendingMutation.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::lib {

struct NativeInboxEnvelope {
    std::string id;
    std::optional<std::string> userId;
    bool review = false;
    std::optional<Kivo3PendingKivo> capture;
    std::optional<Kivo3PendingMutation> mutation;
    // Per staged-file position ("0", "1", ...), the asset the host reported after uploading it.
    std::optional<std::map<std::string, std::map<std::string, std::string>>> uploadedAssets;

    bool operator==(const NativeInboxEnvelope&) const = default;
    std::optional<boost::json::object> toJSON() const;
    static std::optional<NativeInboxEnvelope> fromJSON(const boost::json::value& v);

    // The compact JSON text; throws PlatformError (coderInvalidValue) for a non-finite time.
    std::string encode() const;
    // None for text that is not JSON or not an envelope.
    static std::optional<NativeInboxEnvelope> decode(std::string_view text);
};

}  // namespace kivo::lib
