#include "Lib/KivoSharedDefaults.h"

#include "Lib/RecordJson.h"
#include "platform/defaults/UserDefaults.h"

#include <boost/json/monotonic_resource.hpp>

namespace kivo::lib::KivoSharedDefaults {

namespace {

constexpr std::string_view kCatalogCache = "catalogCache";

std::optional<Kivo3CatalogMirror> storedCatalog() {
    auto defaults = suite();
    if (!defaults) return std::nullopt;
    auto stored = defaults->bytes(storageKey(kCatalogCache));
    if (!stored) return std::nullopt;

    boost::json::monotonic_resource arena;
    auto document = recordjson::parse(stored->data, &arena);
    return document ? Kivo3CatalogMirror::fromJSON(*document) : std::nullopt;
}

}  // namespace

void writeCatalog(const Kivo3CatalogMirror& catalog) {
    // Text that would not read back (invalid UTF-8) leaves the stored catalogue as it was.
    auto data = recordjson::serialize(catalog.toJSON());
    if (!data) return;
    if (auto defaults = suite()) defaults->set(storageKey(kCatalogCache), platform::Bytes{std::move(*data)});
}

std::optional<Kivo3CatalogMirror> readCatalog() {
    // The host's own contract first, even when it offers nothing: it is the newest word.
    if (auto contract = readObjectContractSnapshot())
        if (auto catalog = Kivo3CatalogMirror::project(*contract)) return catalog;
    if (auto catalog = storedCatalog()) return catalog;
    return Kivo3CatalogMirror::project(compiledObjectContract());
}

}  // namespace kivo::lib::KivoSharedDefaults
