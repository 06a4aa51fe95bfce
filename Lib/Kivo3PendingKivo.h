#pragma once
// A captured item waiting in the inbox, its staged files and its attachments by address. The JSON
// form is a file format shared by every process that reads or writes the inbox.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::lib {

// A file copied, or an image written as PNG, into the shared staging folder.
struct Kivo3StagedFile {
    std::string filename;
    std::string originalName;
    std::string mimeType;

    bool operator==(const Kivo3StagedFile&) const = default;
    boost::json::object toJSON() const;
    static std::optional<Kivo3StagedFile> fromJSON(const boost::json::value& v);
};

struct Kivo3PendingAttachment {
    std::string id;
    std::string name;
    std::string url;
    std::string mimeType;

    bool operator==(const Kivo3PendingAttachment&) const = default;
    boost::json::object toJSON() const;
    static std::optional<Kivo3PendingAttachment> fromJSON(const boost::json::value& v);
};

struct Kivo3PendingKivo {
    std::optional<std::string> id;
    std::string entityType;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::vector<Kivo3StagedFile> files;
    double createdAt = 0;
    std::optional<std::string> destinationTarget;
    std::optional<std::string> destinationName;
    std::optional<std::string> destinationId;
    std::optional<std::string> destinationParentId;
    std::optional<std::string> priority;
    std::optional<std::string> status;
    std::optional<std::string> scheduledDateIso;
    std::optional<std::string> scheduledEndIso;
    std::optional<std::string> recurrenceRule;
    std::optional<std::string> assigneeId;
    std::optional<std::map<std::string, std::string>> formValues;
    std::optional<bool> autoRoute;
    std::optional<std::map<std::string, Kivo3PendingAttachment>> uploadedFiles;
    std::optional<std::map<std::string, double>> uploadedFilesConfirmedAt;
    std::optional<std::vector<Kivo3PendingAttachment>> attachments;
    std::optional<std::string> audioUrl;
    std::optional<std::string> lastError;
    std::optional<bool> persistenceConfirmed;
    std::optional<bool> serverPersistenceConfirmed;
    // Opaque bytes, Base64 in JSON.
    std::optional<std::string> localKivoSnapshot;
    std::optional<std::string> ownerUserId;
    std::optional<std::string> backendUrl;

    bool operator==(const Kivo3PendingKivo&) const = default;
    // None when a time is not a finite number: such a record cannot be written.
    std::optional<boost::json::object> toJSON() const;
    static std::optional<Kivo3PendingKivo> fromJSON(const boost::json::value& v);
};

}  // namespace kivo::lib
