#pragma once
// A queued change to a kivo that already exists, carried to the host in an inbox envelope.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kivo::lib {

struct Kivo3PendingMutation {
    enum class Kind { setStatus, setScheduledDate, updateEntityType, updateTitle, updateDescription, remove, route };
    // The raw texts are the case names ("delete" for `remove`).
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view text);

    std::string kivoId;
    Kind kind = Kind::setStatus;
    std::optional<std::string> value;
    std::optional<std::string> destinationId;
    std::optional<std::string> destinationParentId;
    std::optional<std::string> destinationName;
    double createdAt = 0;

    bool operator==(const Kivo3PendingMutation&) const = default;
    // None when `createdAt` is not a finite number.
    std::optional<boost::json::object> toJSON() const;
    static std::optional<Kivo3PendingMutation> fromJSON(const boost::json::value& v);
};

}  // namespace kivo::lib
