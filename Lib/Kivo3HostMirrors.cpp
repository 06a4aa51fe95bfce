/*
 * Encodes and decodes the host's mirrors for the intents: recent kivo snapshots, destinations,
 * roster members and the shared access token, each as a JSON object. Snapshot items and tokens
 * refuse to encode a non-finite time, and the list encoder turns any such refusal into a failure
 * of the whole list. Decoding parses into an arena and gives none for text that does not parse or
 * for any element that does not read.
 */
#include "Lib/Kivo3HostMirrors.h"

#include "Lib/RecordJson.h"

#include <boost/json/monotonic_resource.hpp>

#include <cmath>
#include <exception>

namespace kivo::lib {

namespace rj = recordjson;
using boost::json::array;
using boost::json::object;

std::optional<object> Kivo3RecentSnapshotItem::toJSON() const {
    // JSON has no NaN or infinity, so a non-finite createdAt makes the item unencodable.
    if (!std::isfinite(createdAt)) return std::nullopt;
    object o;
    // Ten covers every member: five required and five optional.
    o.reserve(10);
    o.emplace("id", id);
    o.emplace("title", title);
    o.emplace("entityType", entityType);
    o.emplace("status", status);
    o.emplace("createdAt", createdAt);
    rj::put(o, "bodySnippet", bodySnippet);
    rj::put(o, "scheduledDate", scheduledDate);
    rj::put(o, "remoteProvider", remoteProvider);
    rj::put(o, "remoteUrl", remoteUrl);
    rj::put(o, "pendingTarget", pendingTarget);
    return o;
}

std::optional<Kivo3RecentSnapshotItem> Kivo3RecentSnapshotItem::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3RecentSnapshotItem item;
    // A non-object, or any member that fails to read, stops the chain and makes the whole item
    // none.
    if (!o || !rj::readRequired(*o, "id", item.id) || !rj::readRequired(*o, "title", item.title) ||
        !rj::readRequired(*o, "entityType", item.entityType) || !rj::readRequired(*o, "status", item.status) ||
        !rj::readRequired(*o, "createdAt", item.createdAt) || !rj::readOptional(*o, "bodySnippet", item.bodySnippet) ||
        !rj::readOptional(*o, "scheduledDate", item.scheduledDate) ||
        !rj::readOptional(*o, "remoteProvider", item.remoteProvider) ||
        !rj::readOptional(*o, "remoteUrl", item.remoteUrl) || !rj::readOptional(*o, "pendingTarget", item.pendingTarget))
        return std::nullopt;
    return item;
}

object Kivo3DestinationMirror::toJSON() const {
    object o{{"target", target}, {"id", id}, {"name", name}};
    rj::put(o, "parentId", parentId);
    return o;
}

std::optional<Kivo3DestinationMirror> Kivo3DestinationMirror::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3DestinationMirror destination;
    if (!o || !rj::readRequired(*o, "target", destination.target) || !rj::readRequired(*o, "id", destination.id) ||
        !rj::readRequired(*o, "name", destination.name) || !rj::readOptional(*o, "parentId", destination.parentId))
        return std::nullopt;
    return destination;
}

object Kivo3RosterMember::toJSON() const { return {{"id", id}, {"name", name}}; }

std::optional<Kivo3RosterMember> Kivo3RosterMember::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3RosterMember member;
    if (!o || !rj::readRequired(*o, "id", member.id) || !rj::readRequired(*o, "name", member.name))
        return std::nullopt;
    return member;
}

object Kivo3RosterMirror::toJSON() const {
    object byTarget;
    byTarget.reserve(membersByTarget.size());
    for (auto& [target, members] : membersByTarget) {
        array list;
        list.reserve(members.size());
        for (auto& member : members) list.emplace_back(member.toJSON());
        byTarget.emplace(target, std::move(list));
    }
    return {{"membersByTarget", std::move(byTarget)}};
}

std::optional<Kivo3RosterMirror> Kivo3RosterMirror::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3RosterMirror roster;
    if (!o || !rj::readRequired(*o, "membersByTarget", roster.membersByTarget)) return std::nullopt;
    return roster;
}

std::optional<object> Kivo3SharedToken::toJSON() const {
    // As with snapshot items, a non-finite expiry cannot be written.
    if (!std::isfinite(expiresAt)) return std::nullopt;
    return object{{"accessToken", accessToken}, {"expiresAt", expiresAt}};
}

std::optional<Kivo3SharedToken> Kivo3SharedToken::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3SharedToken token;
    if (!o || !rj::readRequired(*o, "accessToken", token.accessToken) ||
        !rj::readRequired(*o, "expiresAt", token.expiresAt))
        return std::nullopt;
    return token;
}

namespace {

template <class T>
std::optional<std::string> encodeList(const std::vector<T>& items) {
    array list;
    list.reserve(items.size());
    for (auto& item : items) {
        // The requires clause holds only for a toJSON result that dereferences, as the optional
        // results of snapshot items and tokens do, and not for a plain object. For those types,
        // one unwritable item fails the whole list.
        if constexpr (requires { *item.toJSON(); }) {
            auto written = item.toJSON();
            if (!written) return std::nullopt;
            list.emplace_back(std::move(*written));
        } else {
            list.emplace_back(item.toJSON());
        }
    }
    return rj::serialize(list);
}

template <class T>
std::optional<std::vector<T>> decodeList(std::string_view text) {
    try {
        // The first 4096 bytes come from this stack buffer; past that the monotonic resource
        // allocates more and frees it all when the call returns.
        unsigned char buffer[4096];
        boost::json::monotonic_resource arena(buffer);
        auto document = rj::parse(text, &arena);
        std::vector<T> items;
        // Text that does not parse, or any element that does not read, gives none rather than a
        // partial list.
        if (!document || !rj::read(*document, items)) return std::nullopt;
        return items;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> encodeRecentSnapshot(const std::vector<Kivo3RecentSnapshotItem>& items) {
    return encodeList(items);
}

std::optional<std::vector<Kivo3RecentSnapshotItem>> decodeRecentSnapshot(std::string_view text) {
    return decodeList<Kivo3RecentSnapshotItem>(text);
}

std::optional<std::string> encodeDestinations(const std::vector<Kivo3DestinationMirror>& items) {
    return encodeList(items);
}

std::optional<std::vector<Kivo3DestinationMirror>> decodeDestinations(std::string_view text) {
    return decodeList<Kivo3DestinationMirror>(text);
}

}  // namespace kivo::lib
