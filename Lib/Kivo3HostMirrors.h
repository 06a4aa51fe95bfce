/*
 * Declares the records the host mirrors into the shared store. Each record has defaulted equality,
 * a toJSON that builds an object, and a static fromJSON that gives none when a value cannot be
 * read as that record. Only the recent item and the token can also fail to produce JSON. Roster
 * members are grouped per target, and lists of recent items and destinations are turned into text
 * and back as a whole.
 */
#pragma once
// What the host mirrors into the shared store for the intents: recent kivos, destinations, people
// by target, and its access token.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::lib {

struct Kivo3RecentSnapshotItem {
    std::string id;
    std::string title;
    std::string entityType;
    std::string status;
    double createdAt = 0;
    std::optional<std::string> bodySnippet;
    std::optional<std::string> scheduledDate;
    std::optional<std::string> remoteProvider;
    std::optional<std::string> remoteUrl;
    std::optional<std::string> pendingTarget;

    // Defaulted equality compares every member in turn, so an absent optional and one holding an
    // empty string make two items unequal.
    bool operator==(const Kivo3RecentSnapshotItem&) const = default;
    std::optional<boost::json::object> toJSON() const;
    static std::optional<Kivo3RecentSnapshotItem> fromJSON(const boost::json::value& v);
};

struct Kivo3DestinationMirror {
    std::string target;
    std::string id;
    std::string name;
    std::optional<std::string> parentId;

    bool operator==(const Kivo3DestinationMirror&) const = default;
    boost::json::object toJSON() const;
    static std::optional<Kivo3DestinationMirror> fromJSON(const boost::json::value& v);
};

struct Kivo3RosterMember {
    std::string id;
    std::string name;

    bool operator==(const Kivo3RosterMember&) const = default;
    boost::json::object toJSON() const;
    static std::optional<Kivo3RosterMember> fromJSON(const boost::json::value& v);
};

struct Kivo3RosterMirror {
    // The ordered map makes equality independent of the order targets were inserted in, but the
    // order of members within each target's vector still counts.
    std::map<std::string, std::vector<Kivo3RosterMember>> membersByTarget;

    bool operator==(const Kivo3RosterMirror&) const = default;
    boost::json::object toJSON() const;
    static std::optional<Kivo3RosterMirror> fromJSON(const boost::json::value& v);
};

struct Kivo3SharedToken {
    std::string accessToken;
    // The ingest path compares this with seconds since the epoch plus its thirty-second margin, so
    // it is read as seconds.
    double expiresAt = 0;

    bool operator==(const Kivo3SharedToken&) const = default;
    std::optional<boost::json::object> toJSON() const;
    static std::optional<Kivo3SharedToken> fromJSON(const boost::json::value& v);
};

// Lists of records as stored: a JSON array, all or nothing.
std::optional<std::string> encodeRecentSnapshot(const std::vector<Kivo3RecentSnapshotItem>& items);
std::optional<std::vector<Kivo3RecentSnapshotItem>> decodeRecentSnapshot(std::string_view text);
std::optional<std::string> encodeDestinations(const std::vector<Kivo3DestinationMirror>& items);
std::optional<std::vector<Kivo3DestinationMirror>> decodeDestinations(std::string_view text);

}  // namespace kivo::lib
