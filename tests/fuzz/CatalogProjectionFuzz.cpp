// Projection of object contracts under arbitrary bytes, as a host may store them.
//
// Invariants checked for every input (the target aborts when one breaks):
// - a catalogue comes back only for a JSON object with a `contract` member;
// - no target key holds an empty list, and every field has `surface` and `hasDynamicOptions`
//   and no option has a colour;
// - the catalogue's JSON reads back to the same catalogue.

#include "Lib/Kivo3CatalogMirror.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "catalog projection: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kivo::lib::Kivo3CatalogMirror;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto catalog = Kivo3CatalogMirror::project(bytes);
    if (!catalog) return 0;

    boost::json::parse_options options;
    options.max_depth = 512;
    boost::json::error_code error;
    auto document = boost::json::parse(bytes, error, {}, options);
    if (error || !document.is_object() || !document.get_object().contains("contract"))
        fail("a catalogue from a text that is no contract document");

    for (const auto& [target, types] : catalog->typesByTarget) {
        if (types.empty()) fail("a target key with no types");
        for (const auto& type : types)
            for (const auto& field : type.fields) {
                if (!field.surface || !field.hasDynamicOptions) fail("a projected field without surface or flag");
                if (field.staticOptions)
                    for (const auto& option : *field.staticOptions)
                        if (option.color) fail("a projected option with a colour");
            }
    }

    auto again = Kivo3CatalogMirror::fromJSON(boost::json::parse(boost::json::serialize(catalog->toJSON())));
    if (!again || again->typesByTarget != catalog->typesByTarget) fail("the catalogue does not read back");
    return 0;
}
