#pragma once
// The catalogue of object types that each target offers, projected from the object contract.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::lib {

struct Kivo3CatalogOption {
    std::string value;
    std::string label;
    std::optional<std::string> color;

    bool operator==(const Kivo3CatalogOption&) const = default;
    boost::json::object toJSON() const;
    static std::optional<Kivo3CatalogOption> fromJSON(const boost::json::value& v);
};

struct Kivo3CatalogField {
    std::string key;
    std::string label;
    std::string type;
    std::optional<std::string> role;
    std::optional<std::string> modifierRole;
    std::optional<std::string> surface;
    std::optional<std::vector<Kivo3CatalogOption>> staticOptions;
    std::optional<bool> hasDynamicOptions;

    bool operator==(const Kivo3CatalogField&) const = default;
    boost::json::object toJSON() const;
    static std::optional<Kivo3CatalogField> fromJSON(const boost::json::value& v);
};

struct Kivo3CatalogType {
    std::string type;
    std::string label;
    std::vector<Kivo3CatalogField> fields;

    bool operator==(const Kivo3CatalogType&) const = default;
    boost::json::object toJSON() const;
    static std::optional<Kivo3CatalogType> fromJSON(const boost::json::value& v);
};

struct Kivo3CatalogMirror {
    std::map<std::string, std::vector<Kivo3CatalogType>> typesByTarget;

    boost::json::object toJSON() const;
    static std::optional<Kivo3CatalogMirror> fromJSON(const boost::json::value& v);

    // The catalogue of a contract document (an object with a `contract` member); none when the
    // bytes do not read as one.
    static std::optional<Kivo3CatalogMirror> project(std::string_view contractSnapshot);
};

// The object contract compiled into the library (schema 1, contract "1.13.0").
std::string_view compiledObjectContract();

}  // namespace kivo::lib
