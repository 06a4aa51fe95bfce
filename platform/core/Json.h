#pragma once
// JSON helpers: typed readers ("a value of another type counts as absent"), UTF-8 repair of
// outside text, and bounded serialisation.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The value under `key`, or null when absent.
const value* find(const object& o, std::string_view key);

std::optional<std::string> optionalString(const object& o, std::string_view key);
// Only the JSON booleans; numbers and texts are absent.
std::optional<bool> optionalBool(const object& o, std::string_view key);
// Any JSON number as a double; booleans are absent.
std::optional<double> optionalNumber(const object& o, std::string_view key);
// A JSON number with an exact signed 64-bit integer value (1.0 counts, 1.5 does not).
std::optional<std::int64_t> exactInt64(const object& o, std::string_view key);
// A JSON number with an exact unsigned 64-bit integer value.
std::optional<std::uint64_t> exactUInt64(const object& o, std::string_view key);
const object* optionalObject(const object& o, std::string_view key);

// Text with every invalid UTF-8 sequence replaced by U+FFFD, maximal subparts as one.
// Valid text (the common case) is returned unchanged without a second copy.
std::string repairUtf8(std::string text);
bool isValidUtf8(std::string_view text);
// Appends the UTF-8 form of a code point (at most U+10FFFF; surrogates are the caller's concern).
void appendUtf8(std::string& out, char32_t c);

// Whether every number in the value is finite (the only thing a JSON writer can refuse).
bool isSerializable(const value& v);

// Appends the compact JSON text of `v` to `out`; false, with `out` in an unspecified state,
// when the text would pass `limit` bytes in all.
bool serializeBounded(const value& v, std::string& out, std::size_t limit);

}  // namespace kivo::platform::json
