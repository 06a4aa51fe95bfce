// Decoding of the shared store's records under arbitrary bytes. Each input is read as an inbox
// envelope, a recent snapshot list, a destination list, a roster, a token and a catalogue.
//
// Invariants checked for every input (the target aborts when one breaks):
// - the record parser agrees with the library's own parser: it accepts exactly the same texts,
//   except those holding a number beyond a double, and reads the same values, numbers to within
//   the library's rounding;
// - whatever decodes writes again (no non-finite number, no invalid UTF-8, no null member), and
//   the written text decodes to an equal record and writes to the same text again.

#include "Lib/Kivo3CatalogMirror.h"
#include "Lib/Kivo3HostMirrors.h"
#include "Lib/NativeInboxEnvelope.h"
#include "Lib/RecordJson.h"
#include "platform/core/Json.h"
#include "platform/core/PlatformError.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kivo;
using namespace kivo::lib;
namespace rj = kivo::lib::recordjson;

[[noreturn]] void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("record decoding invariant broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// Notes whether the library's parser reads any number, kept or not (a duplicate member is
// dropped), as a non-finite double.
struct NonFiniteScan {
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();
    using ec = boost::json::error_code;
    using sv = boost::json::string_view;

    bool found = false;

    bool on_document_begin(ec&) { return true; }
    bool on_document_end(ec&) { return true; }
    bool on_object_begin(ec&) { return true; }
    bool on_object_end(std::size_t, ec&) { return true; }
    bool on_array_begin(ec&) { return true; }
    bool on_array_end(std::size_t, ec&) { return true; }
    bool on_key_part(sv, std::size_t, ec&) { return true; }
    bool on_key(sv, std::size_t, ec&) { return true; }
    bool on_string_part(sv, std::size_t, ec&) { return true; }
    bool on_string(sv, std::size_t, ec&) { return true; }
    bool on_number_part(sv, ec&) { return true; }
    bool on_int64(std::int64_t, sv, ec&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec&) { return true; }
    bool on_double(double d, sv, ec&) {
        found = found || !std::isfinite(d);
        return true;
    }
    bool on_bool(bool, ec&) { return true; }
    bool on_null(ec&) { return true; }
    bool on_comment_part(sv, ec&) { return true; }
    bool on_comment(sv, ec&) { return true; }
};

bool readsNonFinite(std::string_view text, const boost::json::parse_options& options) {
    boost::json::basic_parser<NonFiniteScan> scan(options);
    boost::json::error_code ec;
    scan.write_some(false, text.data(), text.size(), ec);
    return scan.handler().found;
}

bool hasNull(const boost::json::value& v) {
    if (v.is_null()) return true;
    if (auto* o = v.if_object())
        return std::any_of(o->begin(), o->end(), [](auto& member) { return hasNull(member.value()); });
    if (auto* a = v.if_array()) return std::any_of(a->begin(), a->end(), [](auto& e) { return hasNull(e); });
    return false;
}

// `exact` is the record parser's reading, `reference` the library's. The library may miss the
// nearest double by a unit or two, and reads 0e999 as NaN and 1e400 as infinity.
bool sameReading(const boost::json::value& exact, const boost::json::value& reference) {
    if (reference.is_double()) {
        if (!exact.is_double()) return false;
        double x = exact.get_double(), y = reference.get_double();
        if (!std::isfinite(x)) return false;
        if (std::isnan(y)) return x == 0;
        if (std::isinf(y)) return std::fabs(x) > 1e308 && std::signbit(x) == std::signbit(y);
        double close = std::max(1e-14 * std::max(std::fabs(x), std::fabs(y)),
                                4 * std::numeric_limits<double>::denorm_min());
        return x == y || std::fabs(x - y) <= close;
    }
    if (exact.kind() != reference.kind()) return false;
    if (auto* x = exact.if_object()) {
        auto& y = reference.get_object();
        if (x->size() != y.size()) return false;
        for (auto& member : *x) {
            auto* other = y.if_contains(member.key());
            if (!other || !sameReading(member.value(), *other)) return false;
        }
        return true;
    }
    if (auto* x = exact.if_array()) {
        auto& y = reference.get_array();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!sameReading((*x)[i], y[i])) return false;
        return true;
    }
    return exact == reference;
}

void checkWritten(const std::string& text, const char* what) {
    if (!platform::json::isValidUtf8(text)) fail("%s written as invalid UTF-8", what);
    boost::system::error_code ec;
    auto parsed = boost::json::parse(text, ec);
    if (ec) fail("%s written as text that is not JSON: %.200s", what, text.c_str());
    if (hasNull(parsed)) fail("%s written with a null member: %.200s", what, text.c_str());
}

void checkParser(std::string_view text, const std::optional<boost::json::value>& exact) {
    boost::json::parse_options options;
    options.max_depth = rj::kMaxDepth;
    boost::system::error_code ec;
    auto reference = boost::json::parse(text, ec, {}, options);
    if (ec) {
        if (exact) fail("record parser accepts a text the library refuses");
        return;
    }
    if (!exact) {
        if (!readsNonFinite(text, options)) fail("record parser refuses a text with only finite numbers");
        return;
    }
    if (!sameReading(*exact, reference)) fail("record parser reads another value than the library");
}

void checkEnvelope(std::string_view text) {
    auto first = NativeInboxEnvelope::decode(text);
    if (!first) return;
    std::string written;
    try {
        written = first->encode();
    } catch (const platform::PlatformError& error) {
        fail("decoded envelope does not encode: %s", error.what());
    }
    checkWritten(written, "envelope");
    auto second = NativeInboxEnvelope::decode(written);
    if (!second) fail("written envelope does not decode: %.200s", written.c_str());
    if (!(*second == *first)) fail("envelope changed on a rewrite: %.200s", written.c_str());
    if (second->encode() != written) fail("envelope text changed on a second rewrite");
}

template <class T, class Decode, class Encode>
void checkList(std::string_view text, Decode decode, Encode encode, const char* what) {
    auto first = decode(text);
    if (!first) return;
    auto written = encode(*first);
    if (!written) fail("decoded %s does not encode", what);
    checkWritten(*written, what);
    auto second = decode(*written);
    if (!second) fail("written %s does not decode: %.200s", what, written->c_str());
    if (*second != *first) fail("%s changed on a rewrite", what);
}

// A record read from a parsed value: written, parsed again and read again to an equal one.
template <class T, class Same>
void checkRecord(const boost::json::value& document, const char* what, Same same) {
    auto first = T::fromJSON(document);
    if (!first) return;
    std::optional<boost::json::object> object;
    if constexpr (requires { *first->toJSON(); }) object = first->toJSON();
    else object = first->toJSON();
    if (!object) fail("decoded %s does not encode", what);
    auto written = rj::serialize(*object);
    if (!written) fail("decoded %s encodes to an unwritable value", what);
    checkWritten(*written, what);
    auto reparsed = rj::parse(*written);
    if (!reparsed) fail("written %s does not parse", what);
    auto second = T::fromJSON(*reparsed);
    if (!second) fail("written %s does not decode: %.200s", what, written->c_str());
    if (!same(*first, *second)) fail("%s changed on a rewrite", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto document = rj::parse(text);
    checkParser(text, document);

    checkEnvelope(text);
    checkList<Kivo3RecentSnapshotItem>(text, decodeRecentSnapshot, encodeRecentSnapshot, "recent snapshot");
    checkList<Kivo3DestinationMirror>(text, decodeDestinations, encodeDestinations, "destinations");
    if (document) {
        auto equal = [](const auto& a, const auto& b) { return a == b; };
        checkRecord<Kivo3RosterMirror>(*document, "roster", equal);
        checkRecord<Kivo3SharedToken>(*document, "token", equal);
        checkRecord<Kivo3CatalogMirror>(*document, "catalogue",
                                        [](auto& a, auto& b) { return a.typesByTarget == b.typesByTarget; });
    }
    return 0;
}
