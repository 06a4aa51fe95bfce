#pragma once
// Strict JSON coding shared by the records of the shared store: a missing or null optional is
// absent, a required field must be there and not null, and a value of any other JSON type fails
// the whole record. Writers leave absent optionals out.

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::lib::recordjson {

using boost::json::object;
using boost::json::value;

// Deep enough for any record with room for unknown members, shallow enough for the stack.
inline constexpr std::size_t kMaxDepth = 512;

// The JSON value of `text`, allocated from `storage`. None for text that is not one JSON
// document (invalid UTF-8 included), that nests deeper than kMaxDepth, or that holds a number
// beyond the range of a double. Numbers read to the nearest double, so a written time reads back
// unchanged.
std::optional<value> parse(std::string_view text, boost::json::storage_ptr storage = {});

// Whether the text of `v` reads back as the same value: every number finite and every text,
// member names included, valid UTF-8.
bool isWritable(const value& v);
bool isWritable(const object& o);
bool isWritable(const boost::json::array& a);

// The compact text, or none when it is not writable.
std::optional<std::string> serialize(const object& o);
std::optional<std::string> serialize(const boost::json::array& a);

template <class T>
concept Record = requires(const value& v) {
    { T::fromJSON(v) } -> std::same_as<std::optional<T>>;
};

// One value into `out`; false when it has the wrong JSON type.
bool read(const value& v, std::string& out);
bool read(const value& v, double& out);
bool read(const value& v, bool& out);
template <Record T>
bool read(const value& v, T& out);
template <class T>
bool read(const value& v, std::vector<T>& out);
template <class T>
bool read(const value& v, std::map<std::string, T>& out);

template <Record T>
bool read(const value& v, T& out) {
    auto record = T::fromJSON(v);
    if (!record) return false;
    out = std::move(*record);
    return true;
}

template <class T>
bool read(const value& v, std::vector<T>& out) {
    auto* array = v.if_array();
    if (!array) return false;
    out.clear();
    out.reserve(array->size());
    for (auto& element : *array)
        if (!read(element, out.emplace_back())) return false;
    return true;
}

template <class T>
bool read(const value& v, std::map<std::string, T>& out) {
    auto* members = v.if_object();
    if (!members) return false;
    out.clear();
    for (auto& member : *members)
        if (!read(member.value(), out[std::string(member.key())])) return false;
    return true;
}

// A required member: present, not null and of its type.
template <class T>
bool readRequired(const object& o, std::string_view key, T& out) {
    auto* v = o.if_contains(key);
    return v && !v->is_null() && read(*v, out);
}

// An optional member: missing or null reads as absent; otherwise it must be of its type.
template <class T>
bool readOptional(const object& o, std::string_view key, std::optional<T>& out) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) {
        out.reset();
        return true;
    }
    return read(*v, out.emplace());
}

// Writers of present values; an absent optional writes nothing.
inline void put(object& o, std::string_view key, const std::optional<std::string>& text) {
    if (text) o.emplace(key, *text);
}
inline void put(object& o, std::string_view key, const std::optional<bool>& flag) {
    if (flag) o.emplace(key, *flag);
}
boost::json::object stringMap(const std::map<std::string, std::string>& map);

}  // namespace kivo::lib::recordjson
