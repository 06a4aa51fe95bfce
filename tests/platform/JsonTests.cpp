/*
 * Checks the platform JSON helpers against tables of parsed inputs. The typed readers,
 * `requiredString`, UTF-8 repair and UTF-8 validation each get a row per case, traced with
 * `SCOPED_TRACE`. The bounded writer is checked against `boost::json::serialize` on a deep chain,
 * a 1 MiB string and a few hundred random values. For each value it must succeed with exactly
 * enough room after the existing "prefix" and fail with one byte less.
 */
#include "Lib/NativeFailure.h"
#include "platform/core/Json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace kivo {
namespace {

using platform::json::object;

// One row of the reader table: each optional is what the reader of that type must return for
// `args`, and an empty one means the key must read as absent.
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
    // Integral doubles read as exact integers ("1.0" gives 1), while 1.5 reads only as a number.
    // -3 has no unsigned reading. 18446744073709551615 is past INT64_MAX, so it has no signed one.
    // 1e300 fits neither integer type.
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
        // Every row holds an object literal, so `as_object` is only reached on an object.
        auto args = boost::json::parse(c.args).as_object();
        EXPECT_EQ(platform::json::optionalBool(args, "k"), c.boolean);
        EXPECT_EQ(platform::json::exactInt64(args, "k"), c.index);
        EXPECT_EQ(platform::json::exactUInt64(args, "k"), c.offset);
        EXPECT_EQ(platform::json::optionalString(args, "k"), c.text);
        EXPECT_EQ(platform::json::optionalNumber(args, "k"), c.number);
    }
}

// Only a JSON string with at least one byte is accepted; whitespace alone still counts as text.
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
            // Reaching ADD_FAILURE means a rejected row was accepted; an exception of any other
            // type escapes the catch and fails the test.
            try {
                bridge::requiredString(args, "k");
                ADD_FAILURE() << "accepted";
            } catch (const bridge::NativeFailure& failure) {
                // The code, the message and `what()` must all agree.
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
        // Ties the two functions together: input is valid exactly when repairing it changes
        // nothing.
        EXPECT_EQ(platform::json::isValidUtf8(input), input == expected);
    }
}

// The bounded writer copies plain texts in one piece; its text must stay the serializer's, byte
// for byte, whatever the texts hold and however deep the value.
TEST(BoundedSerialisation, WritesWhatTheSerializerWrites) {
    // A fixed seed makes the random values, and any failure, the same on every run.
    std::mt19937 random(7);
    auto randomText = [&](std::size_t size) {
        std::string text(size, '\0');
        // Two residues of three give a lowercase letter; the third gives any byte, including
        // quotes, control bytes and bytes that are not UTF-8.
        for (auto& c : text) c = static_cast<char>(random() % 3 ? 'a' + random() % 26 : random() % 256);
        return text;
    };
    // Held in a `std::function` so that the lambda can call itself for nested arrays and objects.
    std::function<boost::json::value(int)> randomValue = [&](int depth) -> boost::json::value {
        // Beyond depth 80 only the scalar and string cases 0 to 5 are drawn, which ends the
        // recursion.
        switch (depth > 80 ? random() % 6 : random() % 8) {
        case 0: return nullptr;
        case 1: return random() % 2 == 0;
        // `random()` yields 0 to 2^32-1, so the result lies in [-2147483647, 2147483648].
        case 2: return static_cast<std::int64_t>(random()) - 0x7FFFFFFF;
        // Scales by 2^-100 up to 2^99, giving both fractions and very large doubles.
        case 3: return std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 200) - 100);
        // Fills all 64 bits, so values above INT64_MAX occur.
        case 4: return static_cast<std::uint64_t>(random()) << 32 | random();
        // One string in four is 70 000 to 70 009 bytes long; the rest are under 40.
        case 5: return boost::json::string(randomText(random() % 4 ? random() % 40 : 70'000 + random() % 10));
        case 6: {
            boost::json::array list;
            for (int i = random() % 4; i > 0; --i) list.push_back(randomValue(depth + 1));
            return list;
        }
        default: {
            object o;
            for (int i = random() % 4; i > 0; --i) o[randomText(random() % 6)] = randomValue(depth + 1);
            return o;
        }
        }
    };
    // A deep chain, beyond the depth the writer walks itself.
    boost::json::value deep = "leaf";
    // 200 levels of arrays; each level also holds an object whose key contains a newline that must
    // be escaped.
    for (int i = 0; i < 200; ++i) deep = boost::json::array{deep, object{{"k\n", i}}};

    std::vector<boost::json::value> values{deep, boost::json::string(std::string(1 << 20, 'Q')),
                                           boost::json::string(std::string("\x7f\xc3\xa9\x01\"\\/", 8))};
    for (int i = 0; i < 300; ++i) values.push_back(randomValue(0));
    for (auto& v : values) {
        auto expected = boost::json::serialize(v);
        std::string out = "prefix";
        // The limit covers the whole of `out`: the six bytes of "prefix" plus the serializer's
        // text. For the string "leaf", serialized as 6 bytes, the limit is 12.
        ASSERT_TRUE(platform::json::serializeBounded(v, out, expected.size() + 6));
        ASSERT_EQ(out, "prefix" + expected);
        std::string tight = "prefix";
        // One byte short (11 in the "leaf" example) must be refused.
        EXPECT_FALSE(platform::json::serializeBounded(v, tight, expected.size() + 5));
    }
}

}  // namespace
}  // namespace kivo
