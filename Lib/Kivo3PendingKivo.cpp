/*
 * Converts a captured item, its staged files and its attachments between the structs and the JSON
 * objects stored in inbox envelopes. Each fromJSON reads its fields through the recordjson helpers
 * and gives back none as soon as any read fails, so a record is taken whole or not at all.
 * Kivo3PendingKivo::toJSON builds its nested arrays and keyed objects from the smaller types' own
 * toJSON, and fromJSON reads the same keys back. The snapshot bytes travel as Base64 text and must
 * decode on the way in.
 */
#include "Lib/Kivo3PendingKivo.h"

#include "Lib/RecordJson.h"
#include "platform/core/Base64.h"

#include <cmath>

namespace kivo::lib {

namespace rj = recordjson;
using boost::json::array;
using boost::json::object;

// All three keys are always written, and fromJSON below requires all three, so the two stay in
// step.
object Kivo3StagedFile::toJSON() const {
    return {{"filename", filename}, {"originalName", originalName}, {"mimeType", mimeType}};
}

// An input that is not an object, or any field whose read fails, gives none; the check on o comes
// first, so *o is never read through a null pointer.
std::optional<Kivo3StagedFile> Kivo3StagedFile::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3StagedFile file;
    if (!o || !rj::readRequired(*o, "filename", file.filename) ||
        !rj::readRequired(*o, "originalName", file.originalName) || !rj::readRequired(*o, "mimeType", file.mimeType))
        return std::nullopt;
    return file;
}

// All four keys are always written, matching the four that fromJSON requires.
object Kivo3PendingAttachment::toJSON() const {
    return {{"id", id}, {"name", name}, {"url", url}, {"mimeType", mimeType}};
}

std::optional<Kivo3PendingAttachment> Kivo3PendingAttachment::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3PendingAttachment attachment;
    if (!o || !rj::readRequired(*o, "id", attachment.id) || !rj::readRequired(*o, "name", attachment.name) ||
        !rj::readRequired(*o, "url", attachment.url) || !rj::readRequired(*o, "mimeType", attachment.mimeType))
        return std::nullopt;
    return attachment;
}

// Checked before anything is built: a createdAt or confirmation time that is infinite or NaN has
// no JSON number form, so the whole record is refused rather than written with a time it cannot
// hold.
std::optional<object> Kivo3PendingKivo::toJSON() const {
    if (!std::isfinite(createdAt)) return std::nullopt;
    if (uploadedFilesConfirmedAt)
        for (auto& [key, time] : *uploadedFilesConfirmedAt)
            if (!std::isfinite(time)) return std::nullopt;

    object o;
    // 29 is every key this method can emit, so the object does not grow while it is filled.
    o.reserve(29);
    rj::put(o, "id", id);
    o.emplace("entityType", entityType);
    o.emplace("title", title);
    rj::put(o, "description", description);
    rj::put(o, "url", url);
    array staged;
    staged.reserve(files.size());
    for (auto& file : files) staged.emplace_back(file.toJSON());
    o.emplace("files", std::move(staged));
    o.emplace("createdAt", createdAt);
    rj::put(o, "destinationTarget", destinationTarget);
    rj::put(o, "destinationName", destinationName);
    rj::put(o, "destinationId", destinationId);
    rj::put(o, "destinationParentId", destinationParentId);
    rj::put(o, "priority", priority);
    rj::put(o, "status", status);
    rj::put(o, "scheduledDateIso", scheduledDateIso);
    rj::put(o, "scheduledEndIso", scheduledEndIso);
    rj::put(o, "recurrenceRule", recurrenceRule);
    rj::put(o, "assigneeId", assigneeId);
    // Optional collections are emitted only when present; each map becomes a JSON object under the
    // same keys, and each attachment goes through its own toJSON.
    if (formValues) o.emplace("formValues", rj::stringMap(*formValues));
    rj::put(o, "autoRoute", autoRoute);
    if (uploadedFiles) {
        object byKey;
        for (auto& [key, attachment] : *uploadedFiles) byKey.emplace(key, attachment.toJSON());
        o.emplace("uploadedFiles", std::move(byKey));
    }
    if (uploadedFilesConfirmedAt) {
        object byKey;
        for (auto& [key, time] : *uploadedFilesConfirmedAt) byKey.emplace(key, time);
        o.emplace("uploadedFilesConfirmedAt", std::move(byKey));
    }
    if (attachments) {
        array list;
        for (auto& attachment : *attachments) list.emplace_back(attachment.toJSON());
        o.emplace("attachments", std::move(list));
    }
    rj::put(o, "audioUrl", audioUrl);
    rj::put(o, "lastError", lastError);
    rj::put(o, "persistenceConfirmed", persistenceConfirmed);
    rj::put(o, "serverPersistenceConfirmed", serverPersistenceConfirmed);
    // Raw bytes are stored as Base64 text, which fromJSON decodes again.
    if (localKivoSnapshot) o.emplace("localKivoSnapshot", platform::base64Encode(*localKivoSnapshot));
    rj::put(o, "ownerUserId", ownerUserId);
    rj::put(o, "backendUrl", backendUrl);
    return o;
}

std::optional<Kivo3PendingKivo> Kivo3PendingKivo::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    if (!o) return std::nullopt;
    Kivo3PendingKivo k;
    // The snapshot is read as text first and decoded only after every other field has been read.
    std::optional<std::string> snapshotText;
    // The chain stops at the first read that fails; id is optional, while entityType, title, files
    // and createdAt are required.
    bool ok = rj::readOptional(*o, "id", k.id) && rj::readRequired(*o, "entityType", k.entityType) &&
              rj::readRequired(*o, "title", k.title) && rj::readOptional(*o, "description", k.description) &&
              rj::readOptional(*o, "url", k.url) && rj::readRequired(*o, "files", k.files) &&
              rj::readRequired(*o, "createdAt", k.createdAt) &&
              rj::readOptional(*o, "destinationTarget", k.destinationTarget) &&
              rj::readOptional(*o, "destinationName", k.destinationName) &&
              rj::readOptional(*o, "destinationId", k.destinationId) &&
              rj::readOptional(*o, "destinationParentId", k.destinationParentId) &&
              rj::readOptional(*o, "priority", k.priority) && rj::readOptional(*o, "status", k.status) &&
              rj::readOptional(*o, "scheduledDateIso", k.scheduledDateIso) &&
              rj::readOptional(*o, "scheduledEndIso", k.scheduledEndIso) &&
              rj::readOptional(*o, "recurrenceRule", k.recurrenceRule) &&
              rj::readOptional(*o, "assigneeId", k.assigneeId) &&
              rj::readOptional(*o, "formValues", k.formValues) && rj::readOptional(*o, "autoRoute", k.autoRoute) &&
              rj::readOptional(*o, "uploadedFiles", k.uploadedFiles) &&
              rj::readOptional(*o, "uploadedFilesConfirmedAt", k.uploadedFilesConfirmedAt) &&
              rj::readOptional(*o, "attachments", k.attachments) && rj::readOptional(*o, "audioUrl", k.audioUrl) &&
              rj::readOptional(*o, "lastError", k.lastError) &&
              rj::readOptional(*o, "persistenceConfirmed", k.persistenceConfirmed) &&
              rj::readOptional(*o, "serverPersistenceConfirmed", k.serverPersistenceConfirmed) &&
              rj::readOptional(*o, "localKivoSnapshot", snapshotText) &&
              rj::readOptional(*o, "ownerUserId", k.ownerUserId) && rj::readOptional(*o, "backendUrl", k.backendUrl);
    if (!ok) return std::nullopt;
    // A snapshot whose Base64 does not decode rejects the whole record, not just that field.
    if (snapshotText) {
        k.localKivoSnapshot = platform::base64Decode(*snapshotText);
        if (!k.localKivoSnapshot) return std::nullopt;
    }
    return k;
}

}  // namespace kivo::lib
