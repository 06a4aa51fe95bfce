/*
 * Parses JSON text into Boost.JSON values, checks values before they are written back as text, and
 * reads typed values out of them. parse drives a basic_parser over the whole text, and a Builder
 * handler assembles the result on its value_stack. serialize refuses any value that isWritable
 * rejects. The three isWritable overloads call each other to reach every nested array and object.
 */
#include "Lib/RecordJson.h"

#include "platform/core/Json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kivo::lib::recordjson {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the value as the library's own parser does, except for fractional numbers: the
// library's conversion can miss the nearest double by a unit, which would change a stored time
// a little on every rewrite, so they are converted again from their text.
class Builder {
public:
    // basic_parser requires its handler to declare these limits; the library's own container
    // maximums are used.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    // The stack must be reset onto the storage before the first push; the released value is
    // allocated from it.
    explicit Builder(boost::json::storage_ptr storage) { stack.reset(std::move(storage)); }

    boost::json::value_stack stack;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    // n counts key/value pairs; the keys and values pushed since the matching begin are gathered
    // into one object.
    bool on_object_end(std::size_t n, error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    // n counts elements; that many values pushed since the matching begin become one array.
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }
    // Number text that arrives in pieces is kept so that on_double can convert the whole literal.
    bool on_number_part(string_view s, error_code&) {
        numberText_.append(s.data(), s.size());
        return true;
    }
    // Integers are taken as the library converted them; the saved text is cleared so it cannot
    // prefix the next number.
    bool on_int64(std::int64_t i, string_view, error_code&) {
        numberText_.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        numberText_.clear();
        stack.push_uint64(u);
        return true;
    }
    // text is the whole literal: s alone, or the saved pieces followed by s. For example, "1e-400"
    // is out of range for from_chars while its approximation is finite and below 1, so it becomes
    // 0.0 ("-1e-400" becomes -0.0). An out-of-range literal whose approximation is not a finite
    // value below 1 fails instead.
    bool on_double(double approximate, string_view s, error_code& ec) {
        std::string_view text(s.data(), s.size());
        if (!numberText_.empty()) {
            numberText_.append(s.data(), s.size());
            text = numberText_;
        }
        double exact = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exact);
        if (error == std::errc::result_out_of_range && std::isfinite(approximate) && std::fabs(approximate) < 1) {
            // Too small for a double: it reads as zero.
            exact = text.front() == '-' ? -0.0 : 0.0;
        } else if (error != std::errc{} || end != text.data() + text.size()) {
            // Beyond the largest double: no record can hold it, and it could not be written again.
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        numberText_.clear();
        stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    // Pieces of a number still being read; empty between numbers.
    std::string numberText_;
};

}  // namespace

// All of the text goes into one write_some with more set to false, so the document must end within
// it. Text after a complete value leaves used short of text.size(), and done() confirms that a
// whole value was read.
std::optional<value> parse(std::string_view text, boost::json::storage_ptr storage) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::json::basic_parser<Builder> parser(options, std::move(storage));
    error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) return std::nullopt;
    // Hands over the single top-level value the stack built.
    return parser.handler().stack.release();
}

// Integers, bools and null always read back as written; only doubles, strings and containers need
// checking.
bool isWritable(const value& v) {
    switch (v.kind()) {
    // NaN and infinities have no JSON text.
    case boost::json::kind::double_: return std::isfinite(v.get_double());
    case boost::json::kind::string: return platform::json::isValidUtf8(v.get_string());
    case boost::json::kind::array: return isWritable(v.get_array());
    case boost::json::kind::object: return isWritable(v.get_object());
    default: return true;
    }
}

bool isWritable(const object& o) {
    for (auto& member : o)
        if (!platform::json::isValidUtf8(member.key()) || !isWritable(member.value())) return false;
    return true;
}

bool isWritable(const boost::json::array& a) {
    for (auto& element : a)
        if (!isWritable(element)) return false;
    return true;
}

// Produces compact text with no added whitespace.
std::optional<std::string> serialize(const object& o) {
    if (!isWritable(o)) return std::nullopt;
    return boost::json::serialize(o);
}

std::optional<std::string> serialize(const boost::json::array& a) {
    if (!isWritable(a)) return std::nullopt;
    return boost::json::serialize(a);
}

bool read(const value& v, std::string& out) {
    auto* text = v.if_string();
    if (!text) return false;
    out.assign(text->data(), text->size());
    return true;
}

bool read(const value& v, double& out) {
    switch (v.kind()) {
    // Large integers may round. For example, 9007199254740993 reads as 9007199254740992.
    case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); return true;
    case boost::json::kind::uint64: out = static_cast<double>(v.get_uint64()); return true;
    case boost::json::kind::double_: out = v.get_double(); return true;
    default: return false;
    }
}

bool read(const value& v, bool& out) {
    auto* flag = v.if_bool();
    if (!flag) return false;
    out = *flag;
    return true;
}

// Map keys are unique and sorted, so each emplace adds a new member and the members appear in key
// order.
boost::json::object stringMap(const std::map<std::string, std::string>& map) {
    boost::json::object o;
    o.reserve(map.size());
    for (auto& [key, text] : map) o.emplace(key, text);
    return o;
}

}  // namespace kivo::lib::recordjson
