/*
 * Searches the recent kivoes through KivoEntityQuery and answers with the matches as a JSON array,
 * plus a sentence that counts them.
 */
#include "Kivo3Intents/SearchKivoIntent.h"

#include "Kivo3Intents/KivoEntityQuery.h"

#include <boost/json/array.hpp>

namespace kivo::intents {

platform::intents::IntentResult SearchKivoIntent::perform() const {
    auto matches = KivoEntityQuery{}.entitiesMatching(query);
    boost::json::array value;
    for (auto& kivo : matches) value.push_back(toJSON(kivo));
    return {.dialog = answer(matches.size(), query), .value = std::move(value)};
}

std::string SearchKivoIntent::answer(std::size_t count, std::string_view query) {
    // Count 1 with query "tax" reads "Found 1 kivo for “tax”."; count 0 reads "No kivoes found for
    // “tax”.".
    auto quoted = "\u201C" + std::string(query) + "\u201D.";
    if (count == 0) return "No kivoes found for " + quoted;
    return "Found " + std::to_string(count) + (count == 1 ? " kivo" : " kivoes") + " for " + quoted;
}

}  // namespace kivo::intents
