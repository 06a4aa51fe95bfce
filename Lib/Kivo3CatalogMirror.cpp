/*
 * Projects the object contract, a JSON document of destinations and their entity types, into a map
 * from each destination id and alias to its composer-enabled types. Projection checks the whole
 * document and throws Unreadable at the first missing or mistyped member, which becomes an absent
 * result, so one bad member anywhere voids the catalogue. The option, field, type and mirror
 * structs then round-trip through toJSON and fromJSON.
 */
#include "Lib/Kivo3CatalogMirror.h"

#include "Lib/RecordJson.h"

#include <boost/json/monotonic_resource.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kivo::lib {

namespace detail {
extern const unsigned char objectContractBytes[];
extern const std::size_t objectContractSize;
}  // namespace detail

// The view spans exactly objectContractSize bytes, so it needs no terminator.
std::string_view compiledObjectContract() {
    return {reinterpret_cast<const char*>(detail::objectContractBytes), detail::objectContractSize};
}

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using recordjson::put;
using recordjson::readOptional;
using recordjson::readRequired;

// Thrown on the first member that is missing or of the wrong type: one such member anywhere
// makes the whole document unreadable.
struct Unreadable {};

// Null reads as absent throughout.
const value* present(const object& o, std::string_view key) {
    // A member set to null counts as missing, so required() rejects it and optionalString() gives
    // none.
    auto* v = o.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
}

const object& asObject(const value& v) {
    if (!v.is_object()) throw Unreadable{};
    return v.get_object();
}

const array& asArray(const value& v) {
    if (!v.is_array()) throw Unreadable{};
    return v.get_array();
}

std::string_view asString(const value& v) {
    if (!v.is_string()) throw Unreadable{};
    return v.get_string();
}

const value& required(const object& o, std::string_view key) {
    auto* v = present(o, key);
    if (!v) throw Unreadable{};
    return *v;
}

std::string_view requiredString(const object& o, std::string_view key) { return asString(required(o, key)); }
const object& requiredObject(const object& o, std::string_view key) { return asObject(required(o, key)); }
const array& requiredArray(const object& o, std::string_view key) { return asArray(required(o, key)); }

std::optional<std::string_view> optionalString(const object& o, std::string_view key) {
    if (auto* v = present(o, key)) return asString(*v);
    return std::nullopt;
}

// 2^63: the first double beyond the signed 64-bit range.
constexpr double kTwoPow63 = 9223372036854775808.0;

// The parser refuses numbers beyond a double, so `number` is finite.
std::string numberText(double number) {
    // Whole numbers within the int64 range print without a fraction, so 3.0 prints as "3". The
    // bounds keep the cast defined: -2^63 is included and 2^63 is not.
    if (std::trunc(number) == number && number >= -kTwoPow63 && number < kTwoPow63)
        return std::to_string(static_cast<std::int64_t>(number));
    char buffer[32];
    // Other values print in their shortest round-trip form, so 2.5 prints as "2.5" and 1e20 as
    // "1e+20".
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    return std::string(buffer, end);
}

// A submitted value as option text: texts as they are, truth values and numbers as their
// literal, anything else empty.
std::string optionText(const value& v) {
    switch (v.kind()) {
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    // Integers go through double, so 7 prints as "7", the same as a double 7.0.
    case boost::json::kind::int64: return numberText(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return numberText(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return numberText(v.get_double());
    // Null, arrays and objects give empty text.
    default: return {};
    }
}

// For example, "rich-text" becomes "textarea", "date-interval" becomes "date", and any unlisted
// control falls back to its valueType.
std::string fieldType(std::string_view control, std::string_view valueType) {
    if (control == "textarea" || control == "rich-text") return "textarea";
    if (control == "select" || control == "priority" || control == "date") return std::string(control);
    if (control == "date-interval") return "date";
    return std::string(valueType);
}

// Reads one contract field, whether or not its type is projected; fills `out` when given.
void readContractField(const object& f, Kivo3CatalogField* out) {
    // Every member is read before anything is written, so a field that throws leaves `out`
    // untouched.
    auto label = requiredString(f, "label");
    auto submitKey = requiredString(f, "submitKey");
    auto valueType = requiredString(f, "valueType");
    auto control = requiredString(f, "control");
    auto surface = requiredString(f, "surface");
    auto modifierRole = optionalString(f, "modifierRole");
    const object& binding = requiredObject(f, "binding");
    auto kind = requiredString(binding, "kind");
    auto path = optionalString(binding, "path");
    auto facet = optionalString(binding, "facet");
    // An options member that is present must be an array; a null one counts as absent.
    const array* options = present(f, "options") ? &requiredArray(f, "options") : nullptr;
    bool dynamic = present(f, "dynamicOptions") != nullptr;

    std::optional<std::vector<Kivo3CatalogOption>> staticOptions;
    if (options) {
        // Without `out` the options are only checked, never built.
        if (out) staticOptions.emplace().reserve(options->size());
        for (const auto& element : *options) {
            const object& option = asObject(element);
            auto optionLabel = requiredString(option, "label");
            // A null value is a value of its own (empty text); only a missing one is an error.
            auto* submitValue = option.if_contains("submitValue");
            if (!submitValue) throw Unreadable{};
            if (out) staticOptions->push_back({optionText(*submitValue), std::string(optionLabel), std::nullopt});
        }
    }
    // With no target, the call was validation only and ends here.
    if (!out) return;

    std::optional<std::string_view> role;
    // A content binding supplies its path as the role and a semantic one its facet; any other kind
    // leaves role unset.
    if (kind == "content") role = path;
    else if (kind == "semantic") role = facet;

    out->key = submitKey;
    out->label = label;
    out->type = fieldType(control, valueType);
    if (role) out->role = std::string(*role);
    if (modifierRole) out->modifierRole = std::string(*modifierRole);
    out->surface = std::string(surface);
    // staticOptions stays none when the contract had no options, which differs from an empty list.
    out->staticOptions = std::move(staticOptions);
    out->hasDynamicOptions = dynamic;
}

// One destination's composer types, every member of every type read even when not selected.
std::vector<Kivo3CatalogType> readDestinationTypes(const array& entityTypes) {
    std::vector<Kivo3CatalogType> selected;
    for (const auto& element : entityTypes) {
        const object& entity = asObject(element);
        auto id = requiredString(entity, "id");
        auto label = requiredString(entity, "label");
        auto composer = requiredString(requiredObject(entity, "availability"), "composer");
        const object* form = present(entity, "form") ? &requiredObject(entity, "form") : nullptr;
        const array* fields = form ? &requiredArray(*form, "fields") : nullptr;
        // A type is selected only when its form has fields and its composer is exactly "enabled".
        // A type without a form reads no fields.
        bool take = fields && composer == "enabled";

        Kivo3CatalogType type;
        if (take) {
            type.type = id;
            type.label = label;
            // Sized up front, so each field is filled in place by index, in contract order.
            type.fields.resize(fields->size());
        }
        for (std::size_t i = 0; fields && i < fields->size(); ++i)
            readContractField(asObject((*fields)[i]), take ? &type.fields[i] : nullptr);
        if (take) selected.push_back(std::move(type));
    }
    return selected;
}

Kivo3CatalogMirror projectDocument(const value& document) {
    // The root must be an object whose contract member is an object.
    const object& contract = requiredObject(asObject(document), "contract");
    Kivo3CatalogMirror mirror;
    for (const auto& element : requiredArray(contract, "destinations")) {
        const object& destination = asObject(element);
        auto id = requiredString(destination, "id");
        const array& aliases = requiredArray(destination, "aliases");
        // Every alias is checked as a string before any is used, so get_string below always meets
        // a string.
        for (const auto& alias : aliases) asString(alias);
        auto selected = readDestinationTypes(requiredArray(destination, "entityTypes"));
        // A destination with no selected types stores nothing under its id or aliases, even though
        // it was fully validated.
        if (selected.empty()) continue;
        // Later destinations (and later keys of this one) replace what an earlier one stored.
        mirror.typesByTarget[std::string(id)] = selected;
        // Each alias gets the same types as the id.
        for (const auto& alias : aliases) mirror.typesByTarget[std::string(alias.get_string())] = selected;
    }
    return mirror;
}

}  // namespace

boost::json::object Kivo3CatalogOption::toJSON() const {
    object o;
    o.emplace("value", value);
    o.emplace("label", label);
    put(o, "color", color);
    return o;
}

std::optional<Kivo3CatalogOption> Kivo3CatalogOption::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3CatalogOption option;
    // The chain stops at the first member that fails to read and gives none; a non-object value
    // gives none too.
    if (!o || !readRequired(*o, "value", option.value) || !readRequired(*o, "label", option.label) ||
        !readOptional(*o, "color", option.color))
        return std::nullopt;
    return option;
}

boost::json::object Kivo3CatalogField::toJSON() const {
    object o;
    o.emplace("key", key);
    o.emplace("label", label);
    o.emplace("type", type);
    put(o, "role", role);
    put(o, "modifierRole", modifierRole);
    put(o, "surface", surface);
    // The list is written only when present, so an absent list and an empty one stay apart.
    if (staticOptions) {
        array list;
        list.reserve(staticOptions->size());
        for (const auto& option : *staticOptions) list.emplace_back(option.toJSON());
        o.emplace("staticOptions", std::move(list));
    }
    put(o, "hasDynamicOptions", hasDynamicOptions);
    return o;
}

std::optional<Kivo3CatalogField> Kivo3CatalogField::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3CatalogField field;
    // As with the option, a non-object or any member that fails to read makes the whole field
    // none.
    if (!o || !readRequired(*o, "key", field.key) || !readRequired(*o, "label", field.label) ||
        !readRequired(*o, "type", field.type) || !readOptional(*o, "role", field.role) ||
        !readOptional(*o, "modifierRole", field.modifierRole) || !readOptional(*o, "surface", field.surface) ||
        !readOptional(*o, "staticOptions", field.staticOptions) ||
        !readOptional(*o, "hasDynamicOptions", field.hasDynamicOptions))
        return std::nullopt;
    return field;
}

boost::json::object Kivo3CatalogType::toJSON() const {
    object o;
    o.emplace("type", type);
    o.emplace("label", label);
    array list;
    list.reserve(fields.size());
    for (const auto& field : fields) list.emplace_back(field.toJSON());
    o.emplace("fields", std::move(list));
    return o;
}

std::optional<Kivo3CatalogType> Kivo3CatalogType::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3CatalogType type;
    // A non-object, or a type, label or fields member that fails to read, gives none.
    if (!o || !readRequired(*o, "type", type.type) || !readRequired(*o, "label", type.label) ||
        !readRequired(*o, "fields", type.fields))
        return std::nullopt;
    return type;
}

boost::json::object Kivo3CatalogMirror::toJSON() const {
    object targets;
    // Targets are written in the map's key order.
    targets.reserve(typesByTarget.size());
    for (const auto& [target, types] : typesByTarget) {
        array list;
        list.reserve(types.size());
        for (const auto& type : types) list.emplace_back(type.toJSON());
        targets.emplace(target, std::move(list));
    }
    object o;
    o.emplace("typesByTarget", std::move(targets));
    return o;
}

std::optional<Kivo3CatalogMirror> Kivo3CatalogMirror::fromJSON(const boost::json::value& v) {
    auto* o = v.if_object();
    Kivo3CatalogMirror mirror;
    if (!o || !readRequired(*o, "typesByTarget", mirror.typesByTarget)) return std::nullopt;
    return mirror;
}

std::optional<Kivo3CatalogMirror> Kivo3CatalogMirror::project(std::string_view contractSnapshot) {
    // Everything parsed dies with this call: one arena, freed at once.
    boost::json::monotonic_resource arena;
    // Text that does not parse gives none before projection starts.
    auto document = recordjson::parse(contractSnapshot, &arena);
    if (!document) return std::nullopt;
    try {
        // Unreadable is caught here, so every validation failure in the helpers becomes none;
        // other exceptions pass through.
        return projectDocument(*document);
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

}  // namespace kivo::lib
