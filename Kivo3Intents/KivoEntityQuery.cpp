/*
 * Shows recent kivoes and finds them in the host's recent snapshot, which every query method reads
 * anew. Text search lower-cases both sides with the shared Unicode rules and tests for a
 * substring. Id lookup keeps snapshot order and every match.
 */
#include "Kivo3Intents/KivoEntityQuery.h"

#include "Kivo3Intents/Kivo3IntentText.h"
#include "Lib/KivoSharedDefaults.h"
#include "platform/core/Text.h"

#include <array>
#include <unordered_set>
#include <utility>

namespace kivo::intents {
namespace {

namespace shared = lib::KivoSharedDefaults;

// The query must already be lower-cased; only the text is lowered here, so "Buy MILK" matches the
// query "milk".
bool contains(std::string_view text, std::string_view lowercasedQuery) {
    return Kivo3IntentText::lowercased(text).find(lowercasedQuery) != std::string::npos;
}

}  // namespace

platform::intents::DisplayRepresentation displayRepresentation(const KivoEntity& kivo) {
    // Type "event" with a scheduled date gives "Event · " followed by the date; with no type, only
    // the date; with neither, no subtitle.
    auto subtitle = Kivo3IntentText::capitalized(kivo.entityType);
    // An empty part leaves no separator behind.
    if (kivo.scheduledDate && !kivo.scheduledDate->empty()) {
        if (!subtitle.empty()) subtitle += " \u00B7 ";
        subtitle += *kivo.scheduledDate;
    }
    std::optional<std::string> shownSubtitle;
    if (!subtitle.empty()) shownSubtitle = std::move(subtitle);
    // The image is chosen by the raw type, not the capitalised one, because symbol() compares keys
    // exactly.
    return {kivo.title, std::move(shownSubtitle), std::string(symbol(kivo.entityType))};
}

std::string_view symbol(std::string_view entityType) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> symbols{{
        {"task", "checklist"},
        {"note", "note.text"},
        {"event", "calendar"},
        {"issue", "exclamationmark.triangle"},
        {"job", "briefcase"},
        {"doc", "doc.text"},
    }};
    for (auto [type, image] : symbols)
        if (type == entityType) return image;
    // Unknown types, including other capitalisations such as "Task", fall back to this image.
    return "tray";
}

KivoEntity kivoEntity(const lib::Kivo3RecentSnapshotItem& item) {
    return {item.id, item.title, item.entityType, item.bodySnippet, item.status, item.scheduledDate};
}

boost::json::object toJSON(const KivoEntity& kivo) {
    boost::json::object object{{"id", kivo.id}, {"title", kivo.title}, {"entityType", kivo.entityType}};
    // Absent optionals add no key at all rather than a null value.
    if (kivo.bodySnippet) object["bodySnippet"] = *kivo.bodySnippet;
    object["status"] = kivo.status;
    if (kivo.scheduledDate) object["scheduledDate"] = *kivo.scheduledDate;
    return object;
}

std::vector<KivoEntity> KivoEntityQuery::entities(const std::vector<std::string>& ids) const {
    std::unordered_set<std::string> wanted(ids.begin(), ids.end());
    std::vector<KivoEntity> found;
    for (auto& item : shared::readRecentSnapshot())
        if (wanted.contains(item.id)) found.push_back(kivoEntity(item));
    return found;
}

std::vector<KivoEntity> KivoEntityQuery::entitiesMatching(std::string_view text) const {
    // The text is trimmed before the check, so a query of only spaces returns nothing instead of
    // matching every item through the empty substring.
    auto query = Kivo3IntentText::lowercased(platform::text::trimmed(text));
    if (query.empty()) return {};
    std::vector<KivoEntity> found;
    for (auto& item : shared::readRecentSnapshot())
        if (contains(item.title, query) || (item.bodySnippet && contains(*item.bodySnippet, query)))
            found.push_back(kivoEntity(item));
    return found;
}

std::vector<KivoEntity> KivoEntityQuery::suggestedEntities() const {
    std::vector<KivoEntity> all;
    for (auto& item : shared::readRecentSnapshot()) all.push_back(kivoEntity(item));
    return all;
}

}  // namespace kivo::intents
