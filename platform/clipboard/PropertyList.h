#pragma once
// Property lists: typed trees of values, read from their binary ("bplist00") or XML form, and
// written in either form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::platform::plist {

struct Null {
    bool operator==(const Null&) const = default;
};
// Bytes, kept apart from text so that a value read back has the type it was written with.
struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};
// Seconds since 2001-01-01 00:00:00 UTC, the epoch of both forms.
struct Date {
    double secondsSince2001 = 0;
    bool operator==(const Date&) const = default;
};
// An object reference of keyed archives (binary form only).
struct Uid {
    std::uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

struct Value;
using Array = std::vector<Value>;

// Keys in document order, each once.
struct Dictionary {
    std::vector<std::pair<std::string, Value>> entries;
    const Value* find(std::string_view key) const;
    bool operator==(const Dictionary&) const;
};

struct Value {
    using Storage = std::variant<Null, bool, std::int64_t, double, std::string, Data, Date, Uid, Array, Dictionary>;
    Storage storage;

    Value() = default;
    Value(Null v) : storage(v) {}
    Value(bool v) : storage(v) {}
    Value(std::int64_t v) : storage(v) {}
    Value(int v) : storage(std::int64_t{v}) {}
    Value(double v) : storage(v) {}
    Value(std::string v) : storage(std::move(v)) {}
    Value(const char* v) : storage(std::string(v)) {}
    Value(Data v) : storage(std::move(v)) {}
    Value(Date v) : storage(v) {}
    Value(Uid v) : storage(v) {}
    Value(Array v) : storage(std::move(v)) {}
    Value(Dictionary v) : storage(std::move(v)) {}

    // The value when it has that type, else none.
    const std::string* string() const { return std::get_if<std::string>(&storage); }
    const Data* data() const { return std::get_if<Data>(&storage); }
    const Array* array() const { return std::get_if<Array>(&storage); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&storage); }

    bool operator==(const Value&) const = default;
};

inline bool Dictionary::operator==(const Dictionary& other) const { return entries == other.entries; }

// Nesting deeper than this is refused by the readers.
inline constexpr int maxDepth = 512;

// Reads a binary or an XML property list. None for anything that is not one, is damaged, nests
// too deeply, refers to itself, expands far beyond its own size, holds an integer outside 64-bit
// signed range, or a dictionary key that is not text (a later duplicate key replaces the earlier
// value). XML is read as UTF-8, without external entities or DTD processing. Never throws.
std::optional<Value> parse(std::string_view bytes);

// The XML form, UTF-8. Throws std::invalid_argument for Null, which the XML form cannot hold; a
// Uid is written the way keyed archives write it, as a dictionary {"CF$UID": integer}.
std::string writeXml(const Value& value);
// The binary form; every value is written where it is used (nothing is shared).
std::string writeBinary(const Value& value);

}  // namespace kivo::platform::plist
