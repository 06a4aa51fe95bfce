#include "TauriNativeBridge/NativeFailure.h"
#include "platform/Json.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace kivo {
namespace {

using platform::json::object;

struct ReaderCase {
    const char* args;  // the args object; the key read is "k"
    std::optional<bool> boolean;
    std::optional<std::int64_t> index;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> text;
    std::optional<double> number;
};

// One table for every typed reader: a value of another type reads as absent.
TEST(TypedArguments, EachReaderTakesOnlyItsOwnJsonType) {
    const ReaderCase cases[] = {
        {R"({"k":true})", true, {}, {}, {}, {}},
        {R"({"k":false})", false, {}, {}, {}, {}},
        {R"({"k":1})", {}, 1, 1u, {}, 1.0},
        {R"({"k":1.0})", {}, 1, 1u, {}, 1.0},
        {R"({"k":1.5})", {}, {}, {}, {}, 1.5},
        {R"({"k":-3})", {}, -3, {}, {}, -3.0},
        {R"({"k":"true"})", {}, {}, {}, "true", {}},
        {R"({"k":null})", {}, {}, {}, {}, {}},
        {R"({"k":[1]})", {}, {}, {}, {}, {}},
        {R"({})", {}, {}, {}, {}, {}},
        {R"({"k":9223372036854775807})", {}, INT64_MAX, 9223372036854775807u, {}, 9223372036854775807.0},
        {R"({"k":18446744073709551615})", {}, {}, UINT64_MAX, {}, 18446744073709551615.0},
        {R"({"k":1e300})", {}, {}, {}, {}, 1e300},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto args = boost::json::parse(c.args).as_object();
        EXPECT_EQ(platform::json::optionalBool(args, "k"), c.boolean);
        EXPECT_EQ(platform::json::exactInt64(args, "k"), c.index);
        EXPECT_EQ(platform::json::exactUInt64(args, "k"), c.offset);
        EXPECT_EQ(platform::json::optionalString(args, "k"), c.text);
        EXPECT_EQ(platform::json::optionalNumber(args, "k"), c.number);
    }
}

TEST(TypedArguments, RequiredStringTakesOnlyNonEmptyText) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", nullptr},        {R"({"k":5})", nullptr},   {R"({"k":null})", nullptr},
        {R"({"k":""})", nullptr},  {R"({"k":true})", nullptr}, {R"({"k":["a"]})", nullptr},
        {R"({"k":" "})", " "},     {R"({"k":"true"})", "true"},
    };
    for (auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto args = boost::json::parse(text).as_object();
        if (expected) {
            EXPECT_EQ(bridge::requiredString(args, "k"), expected);
        } else {
            try {
                bridge::requiredString(args, "k");
                ADD_FAILURE() << "accepted";
            } catch (const bridge::NativeFailure& failure) {
                EXPECT_EQ(failure.code, "invalid_request");
                EXPECT_EQ(failure.message, "Missing k.");
                EXPECT_STREQ(failure.what(), "Missing k.");
            }
        }
    }
}

TEST(Utf8Repair, InvalidSequencesBecomeReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated three-byte sequence is one maximal subpart: one replacement.
        {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
        // Surrogates encoded in UTF-8 are not valid: each byte is replaced.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (auto& [input, expected] : cases) {
        EXPECT_EQ(platform::json::repairUtf8(input), expected);
        EXPECT_EQ(platform::json::isValidUtf8(input), input == expected);
    }
}

}  // namespace
}  // namespace kivo
