#pragma once
// Searching the recent kivoes by text: the matches as the result's value, with a sentence that
// counts them.

#include "platform/intents/AppIntents.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::intents {

struct SearchKivoIntent {
    std::string query;

    // Any thread. The value is the array of the matching kivoes (empty when none match).
    platform::intents::IntentResult perform() const;

    // The sentence for `count` matches of `query`, quoted as given.
    static std::string answer(std::size_t count, std::string_view query);
};

}  // namespace kivo::intents
