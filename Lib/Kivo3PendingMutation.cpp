/*
 * Maps each mutation kind to its JSON text through one seven-entry table, and converts queued
 * mutations to and from the JSON objects carried in inbox envelopes. A non-finite createdAt on the
 * way out, or an unknown kind text on the way in, makes the conversion give none.
 */
#include "Lib/Kivo3PendingMutation.h"

#include "Lib/RecordJson.h"

#include <array>
#include <cmath>
#include <utility>

namespace kivo::lib {

namespace rj = recordjson;
using Kind = Kivo3PendingMutation::Kind;

namespace {

// Both lookups scan this one table, so a new Kind needs an entry here; remove is spelt "delete" in
// JSON.
constexpr std::array<std::pair<Kind, std::string_view>, 7> kKinds{{
    {Kind::setStatus, "setStatus"},
    {Kind::setScheduledDate, "setScheduledDate"},
    {Kind::updateEntityType, "updateEntityType"},
    {Kind::updateTitle, "updateTitle"},
    {Kind::updateDescription, "updateDescription"},
    {Kind::remove, "delete"},
    {Kind::route, "route"},
}};

}  // namespace

std::string_view Kivo3PendingMutation::rawValue(Kind kind) {
    for (auto& [k, text] : kKinds)
        if (k == kind) return text;
    // Reached only for a value outside the seven enumerators.
    return {};
}

std::optional<Kind> Kivo3PendingMutation::kindFromRawValue(std::string_view text) {
    for (auto& [kind, raw] : kKinds)
        if (raw == text) return kind;
    return std::nullopt;
}

std::optional<boost::json::object> Kivo3PendingMutation::toJSON() const {
    if (!std::isfinite(createdAt)) return std::nullopt;
    boost::json::object o;
    // 7 is every key this method can emit.
    o.reserve(7);
    o.emplace("kivoId", kivoId);
    o.emplace("kind", rawValue(kind));
    rj::put(o, "value", value);
    rj::put(o, "destinationId", destinationId);
    rj::put(o, "destinationParentId", destinationParentId);
    rj::put(o, "destinationName", destinationName);
    o.emplace("createdAt", createdAt);
    return o;
}

std::optional<Kivo3PendingMutation> Kivo3PendingMutation::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    if (!o) return std::nullopt;
    Kivo3PendingMutation m;
    std::string kindText;
    if (!rj::readRequired(*o, "kivoId", m.kivoId) || !rj::readRequired(*o, "kind", kindText) ||
        !rj::readOptional(*o, "value", m.value) || !rj::readOptional(*o, "destinationId", m.destinationId) ||
        !rj::readOptional(*o, "destinationParentId", m.destinationParentId) ||
        !rj::readOptional(*o, "destinationName", m.destinationName) || !rj::readRequired(*o, "createdAt", m.createdAt))
        return std::nullopt;
    // An unrecognised kind text, such as "remove" instead of "delete", rejects the record instead
    // of falling back to the default setStatus.
    auto kind = kindFromRawValue(kindText);
    if (!kind) return std::nullopt;
    m.kind = *kind;
    return m;
}

}  // namespace kivo::lib
