// Property lists under arbitrary bytes. Invariants checked for every input that parses (the
// target aborts when one breaks):
// - every text, key included, is valid UTF-8;
// - no dictionary holds a key twice;
// - the binary writer's copy reads back as the same value (NaN equal to itself).
// Nothing may crash, hang or take memory out of proportion to the input.

#include "platform/clipboard/PropertyList.h"
#include "platform/core/Json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

namespace plist = kivo::platform::plist;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool same(const plist::Value& a, const plist::Value& b) {
    if (a.storage.index() != b.storage.index()) return false;
    if (auto* x = std::get_if<double>(&a.storage)) {
        double y = std::get<double>(b.storage);
        return (std::isnan(*x) && std::isnan(y)) || std::memcmp(x, &y, sizeof y) == 0;
    }
    if (auto* x = std::get_if<plist::Date>(&a.storage)) {
        double y = std::get<plist::Date>(b.storage).secondsSince2001;
        return (std::isnan(x->secondsSince2001) && std::isnan(y)) || x->secondsSince2001 == y;
    }
    if (auto* x = a.array()) {
        auto* y = b.array();
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!same((*x)[i], (*y)[i])) return false;
        return true;
    }
    if (auto* x = a.dictionary()) {
        auto* y = b.dictionary();
        if (x->entries.size() != y->entries.size()) return false;
        for (std::size_t i = 0; i < x->entries.size(); ++i)
            if (x->entries[i].first != y->entries[i].first || !same(x->entries[i].second, y->entries[i].second))
                return false;
        return true;
    }
    return a == b;
}

void checkTexts(const plist::Value& value) {
    if (auto* text = value.string()) check(kivo::platform::json::isValidUtf8(*text));
    if (auto* array = value.array())
        for (auto& item : *array) checkTexts(item);
    if (auto* dict = value.dictionary()) {
        std::set<std::string> keys;
        for (auto& [key, item] : dict->entries) {
            check(kivo::platform::json::isValidUtf8(key));
            check(keys.insert(key).second);
            checkTexts(item);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    checkTexts(*parsed);
    auto again = plist::parse(plist::writeBinary(*parsed));
    check(again && same(*again, *parsed));
    return 0;
}
