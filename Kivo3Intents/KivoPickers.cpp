/*
 * Builds the capture intent's picker choices from the host's shared mirrors: apps from the
 * destinations cache, assignees from the roster, and types, priorities and statuses from the
 * catalogue. Each query reads its mirror again on every call and keys its choices by the current
 * target, which is the chosen app's id or else the inbox. Lookups by id filter the full list, so
 * they agree with the suggestions.
 */
#include "Kivo3Intents/KivoPickers.h"

#include "Kivo3Intents/Kivo3IntentText.h"
#include "Lib/KivoSharedDefaults.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace kivo::intents {
namespace {

namespace shared = lib::KivoSharedDefaults;

// The entities whose id is among `ids`, in the order of `all`.
template <class Entity>
std::vector<Entity> withIds(std::vector<Entity> all, const std::vector<std::string>& ids) {
    // Keeps the order of `all`, not of `ids`. Ids that match nothing are dropped, a repeated id
    // yields its entity once, and an empty `ids` gives an empty list.
    std::unordered_set<std::string> wanted(ids.begin(), ids.end());
    std::erase_if(all, [&](const Entity& entity) { return !wanted.contains(entity.id); });
    return all;
}

// An unreadable catalogue and a target that the catalogue does not list both give no types.
std::vector<lib::Kivo3CatalogType> catalogTypes(std::string_view target) {
    auto catalog = shared::readCatalog();
    if (!catalog) return {};
    auto types = catalog->typesByTarget.find(std::string(target));
    if (types == catalog->typesByTarget.end()) return {};
    // Moves the vector out of the local catalogue, which is discarded on return.
    return std::move(types->second);
}

}  // namespace

platform::intents::DisplayRepresentation displayRepresentation(const KivoAppEntity& app) {
    return {app.name, std::nullopt, std::nullopt};
}

platform::intents::DisplayRepresentation displayRepresentation(const KivoAssigneeEntity& assignee) {
    return {assignee.name, std::nullopt, std::nullopt};
}

std::string currentTarget(const std::optional<KivoAppEntity>& app) {
    return app ? app->id : std::string(inboxTarget);
}

std::vector<KivoAppEntity> KivoAppQuery::allApps() {
    // The inbox leads even when the destinations cache is empty.
    std::vector<KivoAppEntity> apps{{std::string(inboxTarget), "Inbox"}};
    // std::string orders bytes as unsigned: UTF-8 in code point order.
    std::set<std::string> targets;
    // The set drops repeated targets, so a target named by several destinations appears only once.
    for (auto& destination : shared::readDestinationsCache()) targets.insert(std::move(destination.target));
    for (auto& target : targets) apps.push_back({target, Kivo3IntentText::capitalized(target)});
    return apps;
}

std::vector<KivoAppEntity> KivoAppQuery::entities(const std::vector<std::string>& ids) const {
    return withIds(allApps(), ids);
}

std::vector<KivoAppEntity> KivoAppQuery::suggestedEntities() const { return allApps(); }

std::vector<KivoAssigneeEntity> KivoAssigneeQuery::allMembers() const {
    auto roster = shared::readRoster();
    if (!roster) return {};
    auto target = currentTarget(app);
    auto members = roster->membersByTarget.find(target);
    if (members == roster->membersByTarget.end()) return {};
    std::vector<KivoAssigneeEntity> entities;
    // Ids join the target and the member id, so member "m1" under target "kivo3" becomes
    // "kivo3::m1", and the same member id under two targets stays distinct.
    for (auto& member : members->second)
        entities.push_back({target + "::" + member.id, target, member.id, member.name});
    return entities;
}

std::vector<KivoAssigneeEntity> KivoAssigneeQuery::entities(const std::vector<std::string>& ids) const {
    return withIds(allMembers(), ids);
}

std::vector<KivoAssigneeEntity> KivoAssigneeQuery::suggestedEntities() const { return allMembers(); }

std::vector<std::string> KivoTypeOptionsProvider::results() const {
    std::vector<std::string> keys;
    for (auto& type : catalogTypes(currentTarget(app))) keys.push_back(std::move(type.type));
    return keys;
}

std::vector<std::string> KivoPriorityOptionsProvider::results() const {
    return Kivo3CatalogLookup::optionValues("priority", currentTarget(app), type);
}

std::vector<std::string> KivoStatusOptionsProvider::results() const {
    return Kivo3CatalogLookup::optionValues("status", currentTarget(app), type);
}

std::vector<std::string> Kivo3CatalogLookup::optionValues(std::string_view role, std::string_view target,
                                                          const std::optional<std::string>& typeKey) {
    auto types = catalogTypes(target);
    if (types.empty()) return {};
    // With no key, or with a key such as "bug" that the target's types lack, the first type
    // supplies the options.
    auto chosen = types.begin();
    if (typeKey) {
        auto named = std::ranges::find(types, *typeKey, &lib::Kivo3CatalogType::type);
        if (named != types.end()) chosen = named;
    }
    // Only a field with the requested role and surface "modifier" counts, and the first one in the
    // type's order wins.
    auto field = std::ranges::find_if(chosen->fields, [&](const lib::Kivo3CatalogField& f) {
        return f.role == role && f.surface == "modifier";
    });
    std::vector<std::string> values;
    // No matching field, or a field without static options, yields an empty list.
    if (field == chosen->fields.end() || !field->staticOptions) return values;
    for (auto& option : *field->staticOptions) values.push_back(std::move(option.value));
    return values;
}

}  // namespace kivo::intents
