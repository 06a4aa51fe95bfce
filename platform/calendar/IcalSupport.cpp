#include "platform/calendar/IcalSupport.h"

#include "platform/calendar/StoreErrors.h"
#include "platform/core/PlatformError.h"

#include <algorithm>
#include <cstring>

namespace kivo::platform::calendar::ical::detail {

[[noreturn]] void unwritable(const std::string& what) {
    throw PlatformError(kErrorDomain, errors::unwritableItem, "The " + what + " cannot be saved in a calendar file.");
}

std::time_t toSeconds(Instant instant) {
    return static_cast<std::time_t>(std::chrono::floor<seconds>(instant).time_since_epoch().count());
}

Instant fromSeconds(std::time_t value) { return Instant{seconds(value)}; }

icaltimezone* utc() { return icaltimezone_get_utc_timezone(); }

// The text as libical's own string reader parses it, up to its first NUL, piece for piece. That
// reader finds each line's end with strchr over the whole rest of the text, once per buffer's
// worth of a long line: quadratic in a file of long lines. Here each end is looked for within the
// piece it may end, knowing where the text's last line feed and carriage return lie.
Owned parseText(std::string_view text) {
    struct Source {
        std::string_view text;
        std::size_t at = 0;
        std::size_t lastFeed = std::string_view::npos, lastReturn = std::string_view::npos;
    } source{text.substr(0, text.find('\0'))};
    // As that reader, past a byte order mark.
    if (source.text.starts_with("\xEF\xBB\xBF")) source.at = 3;
    source.lastFeed = source.text.rfind('\n');
    source.lastReturn = source.text.rfind('\r');
    auto next = [](char* out, std::size_t size, void* data) -> char* {
        auto& from = *static_cast<Source*>(data);
        if (from.at >= from.text.size() || size < 2) return nullptr;
        const char* piece = from.text.data() + from.at;
        std::size_t length = std::min(size - 1, from.text.size() - from.at);
        auto ahead = [&](std::size_t last) { return last != std::string_view::npos && last >= from.at; };
        bool returnEnds = false;
        if (ahead(from.lastFeed)) {
            if (const void* end = std::memchr(piece, '\n', length))
                length = static_cast<std::size_t>(static_cast<const char*>(end) - piece) + 1;
        } else if (ahead(from.lastReturn)) {
            // With no line feed left, carriage returns end the lines, as libical reads them: the
            // piece's last byte becomes the line feed even where the line goes on past the piece.
            if (const void* end = std::memchr(piece, '\r', length))
                length = static_cast<std::size_t>(static_cast<const char*>(end) - piece) + 1;
            returnEnds = true;
        }
        std::memcpy(out, piece, length);
        if (returnEnds) out[length - 1] = '\n';
        out[length] = '\0';
        from.at += length;
        return out;
    };
    icalparser* parser = icalparser_new();
    if (!parser) return nullptr;
    icalparser_set_gen_data(parser, &source);
    // As libical's string reader: malformed data is marked in the components, not an error.
    icalerrorstate state = icalerror_get_error_state(ICAL_MALFORMEDDATA_ERROR);
    icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, ICAL_ERROR_NONFATAL);
    Owned root(icalparser_parse(parser, next));
    icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, state);
    icalparser_free(parser);
    return root;
}

std::string serialise(icalcomponent* root) {
    char* text = icalcomponent_as_ical_string_r(root);
    std::string out(text ? text : "");
    icalmemory_free_buffer(text);
    return out;
}

std::string_view uidOf(icalcomponent* component) {
    const char* uid = icalcomponent_get_uid(component);
    return uid ? std::string_view(uid) : std::string_view();
}

std::vector<icalcomponent*> childrenOf(icalcomponent* component) {
    std::vector<icalcomponent*> out;
    for (auto* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
        out.push_back(c);
    return out;
}

std::vector<icalcomponent*> topsOf(icalcomponent* root) {
    return icalcomponent_isa(root) == ICAL_XROOT_COMPONENT ? childrenOf(root) : std::vector<icalcomponent*>{root};
}

std::vector<icalcomponent*> placedIn(icalcomponent* root) {
    std::vector<icalcomponent*> out;
    for (auto* top : topsOf(root)) {
        if (icalcomponent_isa(top) != ICAL_VCALENDAR_COMPONENT) {
            out.push_back(top);
            continue;
        }
        auto inside = childrenOf(top);
        out.insert(out.end(), inside.begin(), inside.end());
    }
    return out;
}

icalcomponent* scopeOf(icalcomponent* component) {
    auto* parent = icalcomponent_get_parent(component);
    return parent ? parent : component;
}

std::string serialiseAll(icalcomponent* root) {
    if (icalcomponent_isa(root) != ICAL_XROOT_COMPONENT) return serialise(root);
    std::string out;
    for (auto* top : topsOf(root)) out += serialise(top);
    return out;
}

icaltimetype dateValue(int year, int month, int day) {
    icaltimetype value = icaltime_null_date();
    value.year = year;
    value.month = month;
    value.day = day;
    value.is_date = 1;
    return value;
}

icaltimetype floatingValue(const zones::LocalTime& local) {
    icaltimetype value = icaltime_null_time();
    value.year = local.year;
    value.month = local.month;
    value.day = local.day;
    value.hour = local.hour;
    value.minute = local.minute;
    value.second = local.second;
    return value;
}

zones::LocalTime localOf(const icaltimetype& value) {
    return {value.year, value.month, value.day, value.hour, value.minute, value.second};
}

icaltimetype dayAfter(const icaltimetype& value) {
    auto next = zones::nextDay(localOf(value));
    return dateValue(next.year, next.month, next.day);
}

bool equalsIgnoringCase(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

}  // namespace kivo::platform::calendar::ical::detail
