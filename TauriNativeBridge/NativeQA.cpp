/*
 * Serves the QA environment requests of development builds. load reads the configured environment
 * URL and expected source SHA from the defaults, fetches that environment's descriptor, checks it
 * field by field, and returns it with its endpoints rebuilt on the configured base. Once every
 * check passes, load keeps the environment id and lowercased SHA in selected_. A later qa.selected
 * request must repeat that pair exactly before confirm stores it. Each load first removes any
 * stored selection, so a load must come before each confirm.
 */
#include "TauriNativeBridge/NativeQA.h"

#include "platform/core/Ascii.h"
#include "platform/core/Platform.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/network/Http.h"

#include <boost/json/parse.hpp>

#include <algorithm>

namespace kivo::bridge {

namespace {

// Each value is read under its Kivo3QA key first; the other key is used only when that one is
// absent.
constexpr std::string_view kBackendURLKey = "Kivo3QABackendURL";
constexpr std::string_view kEnvironmentURLKey = "TarvexEnvironmentURL";
constexpr std::string_view kSourceSHAKey = "Kivo3QASourceSHA";
constexpr std::string_view kTarvexSourceSHAKey = "TarvexSourceSHA";
// Where confirm stores the accepted selection and where each load removes it again.
constexpr std::string_view kSelectedIDKey = "TarvexSelectedEnvironmentID";
constexpr std::string_view kSelectedSHAKey = "TarvexSelectedSourceSHA";

// Deeper descriptors are refused as unreadable.
constexpr std::size_t kMaxDescriptorDepth = 512;

[[noreturn]] void missingConfiguration() {
    throw NativeFailure("invalid_environment", "A QA environment URL and source SHA are required.");
}
[[noreturn]] void incomplete() {
    throw NativeFailure("invalid_environment",
                        "The QA environment descriptor is incomplete or belongs to another build.");
}

// Where a QA environment may be, and where its descriptor may be fetched from after a redirect.
bool isEnvironmentURL(const platform::Url& url) {
    return url.scheme() == "https" || isLiteralLoopbackHTTP(url);
}

bool isLowerAlphanumeric(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

bool isHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The search resumes after the inserted text, so text the replacement brings in is never replaced
// again.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Reads a fixed number of digits; false when any is missing.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[at + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    at += count;
    return true;
}

// Consumes one expected character; at the end of the text, or on any other character, `at` stays
// where it was.
bool literal(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

json::value parseDescriptor(const std::string& body) {
    boost::system::error_code error;
    boost::json::parse_options options;
    options.max_depth = kMaxDescriptorDepth;
    // Nesting deeper than kMaxDescriptorDepth makes the parse fail with an error.
    auto document = boost::json::parse(body, error, {}, options);
    if (error)
        throw platform::PlatformError("JSON", error.value(),
                                      "The data couldn't be read because it isn't valid JSON (" + error.message() + ").");
    // A document is an object or an array; a bare value is not one.
    if (!document.is_object() && !document.is_array())
        throw platform::PlatformError("JSON", 0, "The data couldn't be read because it isn't in the correct format.");
    return document;
}

}  // namespace

Awaitable<json::value> NativeQA::perform(std::string method, json::object args) {
    // Both methods are refused outside the development channel before any defaults are read or
    // written; every method other than qa.selected loads.
    platform::MainActor::assertOnMain();
    if (!isDevelopmentChannel()) throw NativeFailure("unsupported", "QA overrides are disabled in release channels.");
    if (method == "qa.selected") {
        confirm(args);
        co_return nullptr;
    }
    co_return co_await load();
}

void NativeQA::confirm(const json::object& args) {
    auto environmentId = json::optionalString(args, "environmentId");
    auto sourceSha = json::optionalString(args, "sourceSha");
    // Both values must equal the pair kept by the last successful load. That SHA is lowercased, so
    // an uppercase SHA fails here. An empty args object is refused even when the values would
    // match.
    if (!selected_ || args.empty() || environmentId != selected_->first || sourceSha != selected_->second)
        throw NativeFailure("invalid_environment", "The selected environment did not match the requested build.");
    auto defaults = platform::Platform::current().defaults->standard();
    defaults->set(kSelectedIDKey, selected_->first);
    defaults->set(kSelectedSHAKey, selected_->second);
}

Awaitable<json::value> NativeQA::load() {
    auto defaults = platform::Platform::current().defaults->standard();
    // The host must confirm again whatever this load brings.
    defaults->remove(kSelectedIDKey);
    defaults->remove(kSelectedSHAKey);

    // The backend URL key takes precedence over the environment URL key, as the Kivo3QA SHA key
    // does below.
    auto configured = defaults->string(kBackendURLKey);
    if (!configured) configured = defaults->string(kEnvironmentURLKey);
    if (!configured) missingConfiguration();
    auto environment = platform::Url::parse(*configured);
    if (!environment || !isEnvironmentURL(*environment)) missingConfiguration();
    auto expectedSHA = defaults->string(kSourceSHAKey);
    if (!expectedSHA) expectedSHA = defaults->string(kTarvexSourceSHAKey);
    if (!expectedSHA) missingConfiguration();
    auto descriptorURL = environment->appendingPathComponent("descriptor");
    if (!descriptorURL) missingConfiguration();

    // A descriptor is a few hundred bytes of ids and addresses; a mebibyte leaves room for any
    // extra keys the host may pass through while keeping a misbehaving server from filling memory.
    // Every hop of a redirect must be a place the environment itself could be.
    platform::http::RedirectPolicy follow = isEnvironmentURL;
    auto response = co_await platform::http::fetch(*descriptorURL, kDescriptorLimit, std::move(follow));
    // Any status other than 200 is reported as an incomplete descriptor, not as a network failure.
    if (response.status != 200) incomplete();
    auto document = parseDescriptor(response.body);

    auto* descriptor = document.if_object();
    if (!descriptor || descriptor->empty()) incomplete();
    // A missing schemaVersion, or any value other than exactly 1, is refused.
    if (json::exactInt64(*descriptor, "schemaVersion") != 1) incomplete();
    auto environmentId = json::optionalString(*descriptor, "environmentId");
    // The id must be 12 lowercase letters or digits and equal the configured URL's last path
    // component, so a descriptor naming another environment is refused.
    if (!environmentId || !isLowerAlphanumeric(*environmentId, 12) ||
        *environmentId != environment->lastPathComponent())
        incomplete();
    auto* source = json::optionalObject(*descriptor, "source");
    // Every entry of source must be a string, not only sha.
    if (!source || !std::all_of(source->begin(), source->end(), [](auto& entry) { return entry.value().is_string(); }))
        incomplete();
    auto sha = json::optionalString(*source, "sha");
    // The SHA must be exactly 40 hex digits and match the expected one ignoring case.
    if (!sha || !isHex(*sha, 40) || !platform::ascii::equalsIgnoringCase(*sha, *expectedSHA)) incomplete();
    auto expiresAt = json::optionalString(*descriptor, "expiresAt");
    if (!expiresAt) incomplete();
    auto* endpoints = json::optionalObject(*descriptor, "endpoints");
    if (!endpoints) incomplete();
    // All three names must be present as strings, even though rewriteEndpoints replaces each of
    // them.
    for (auto key : {"sync", "api", "websocket"})
        if (!json::optionalString(*endpoints, key)) incomplete();

    auto expiry = parseInternetDateTime(*expiresAt);
    // Compared at microsecond precision; an expiry equal to now already counts as expired.
    if (!expiry || *expiry <= std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()))
        throw NativeFailure("expired_environment", "The QA environment has expired.");

    // selected_ changes only here, after every check, so a failed load keeps the previous pair
    // while its stored confirmation is already gone.
    auto rewritten = rewriteEndpoints(*configured, *endpoints);
    selected_ = std::pair{*environmentId, platform::ascii::lowercased(*sha)};
    (*descriptor)["endpoints"] = std::move(rewritten);
    co_return std::move(document);
}

json::object NativeQA::rewriteEndpoints(std::string_view configured, const json::object& endpoints) {
    std::string base(configured);
    if (base.ends_with('/')) base.pop_back();
    json::object result;
    // Other string endpoints pass through unchanged; endpoints that are not strings are dropped.
    for (auto& [key, value] : endpoints)
        if (value.is_string()) result[key] = value;
    result["api"] = base;
    result["websocket"] = replacingAll(replacingAll(base, "https://", "wss://"), "http://", "ws://");
    result["sync"] = base + "/sync";
    // storage and callback are rewritten only when the descriptor already had them as strings.
    if (result.contains("storage")) result["storage"] = base + "/storage";
    if (result.contains("callback")) result["callback"] = base + "/callback";
    return result;
}

// Accepts only YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or ±HH:MM. T and Z must be
// uppercase, and nothing may follow.
std::optional<NativeQA::Instant> NativeQA::parseInternetDateTime(std::string_view text) {
    using namespace std::chrono;
    std::size_t at = 0;
    int year, month, day, hour, minute, second;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
        !literal(text, at, '-') || !digits(text, at, 2, day) || !literal(text, at, 'T') ||
        !digits(text, at, 2, hour) || !literal(text, at, ':') || !digits(text, at, 2, minute) ||
        !literal(text, at, ':') || !digits(text, at, 2, second))
        return std::nullopt;
    microseconds fraction{0};
    if (literal(text, at, '.')) {
        std::size_t start = at;
        long long scaled = 0;
        int kept = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Only the first six fraction digits count, and later ones are skipped: .1234567 gives
            // 123456 microseconds.
            if (kept < 6) {
                scaled = scaled * 10 + (text[at] - '0');
                ++kept;
            }
            ++at;
        }
        // A dot without digits after it is refused.
        if (at == start) return std::nullopt;
        // Short fractions are scaled up to microseconds, so .5 becomes 500000.
        for (; kept < 6; ++kept) scaled *= 10;
        fraction = microseconds(scaled);
    }
    int offsetMinutes = 0;
    if (!literal(text, at, 'Z')) {
        if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
        int sign = text[at++] == '-' ? -1 : 1;
        int offsetHour, offsetMinute;
        if (!digits(text, at, 2, offsetHour) || !literal(text, at, ':') || !digits(text, at, 2, offsetMinute))
            return std::nullopt;
        // Offsets are limited to 23 hours and 59 minutes.
        if (offsetHour > 23 || offsetMinute > 59) return std::nullopt;
        offsetMinutes = sign * (offsetHour * 60 + offsetMinute);
    }
    if (at != text.size()) return std::nullopt;

    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // date.ok refuses days past the end of their month, and second 60 is refused, so a leap second
    // does not parse.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    Instant local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
    // Subtracting the offset gives UTC: 10:00:00+02:00 becomes 08:00:00 UTC, and -02:00 would give
    // 12:00:00.
    return local - minutes(offsetMinutes);
}

}  // namespace kivo::bridge
