#include "Lib/KivoSharedDefaults.h"

#include "platform/UserDefaults.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kivo::lib::KivoSharedDefaults {

namespace {

constexpr std::string_view kCatalogCache = "catalogCache";

std::optional<Kivo3CatalogMirror> storedCatalog() {
    auto defaults = suite();
    if (!defaults) return std::nullopt;
    auto stored = defaults->bytes(storageKey(kCatalogCache));
    if (!stored) return std::nullopt;

    boost::json::monotonic_resource arena;
    boost::json::parse_options options;
    options.max_depth = 512;
    boost::json::error_code error;
    auto document = boost::json::parse(stored->data, error, &arena, options);
    if (error) return std::nullopt;
    return Kivo3CatalogMirror::fromJSON(document);
}

}  // namespace

void writeCatalog(const Kivo3CatalogMirror& catalog) {
    auto defaults = suite();
    if (!defaults) return;
    defaults->set(storageKey(kCatalogCache), platform::Bytes{boost::json::serialize(catalog.toJSON())});
}

std::optional<Kivo3CatalogMirror> readCatalog() {
    // The host's own contract first, even when it offers nothing: it is the newest word.
    if (auto contract = readObjectContractSnapshot())
        if (auto catalog = Kivo3CatalogMirror::project(*contract)) return catalog;
    if (auto catalog = storedCatalog()) return catalog;
    return Kivo3CatalogMirror::project(compiledObjectContract());
}

}  // namespace kivo::lib::KivoSharedDefaults
