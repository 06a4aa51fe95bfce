// An item, or one occurrence of it, taken out of a file that another program may have written:
// the components' lines found in the text, and every other byte kept.

#include "platform/calendar/ICalendar.h"

#include "platform/calendar/IcalZones.h"

#include <algorithm>
#include <set>
#include <vector>

namespace kivo::platform::calendar::ical {
using namespace detail;

namespace {

// Every value of the item's EXDATE properties.
std::set<Moment> exclusions(icalcomponent* root, icalcomponent* item) {
    std::set<Moment> out;
    for (auto* p = icalcomponent_get_first_property(item, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(item, ICAL_EXDATE_PROPERTY)) {
        auto value = icalproperty_get_exdate(p);
        if (!icaltime_is_null_time(value)) out.insert(momentOf(value, zoneOf(root, p, value)));
    }
    return out;
}

// The first occurrence (in the form of DTSTART) that no EXDATE excludes. DTSTART is always the
// first occurrence, whether or not the rule would yield it.
std::optional<icaltimetype> firstOpenOccurrence(icalcomponent* root, icalcomponent* item) {
    auto* startProperty = icalcomponent_get_first_property(item, ICAL_DTSTART_PROPERTY);
    auto* ruleProperty = icalcomponent_get_first_property(item, ICAL_RRULE_PROPERTY);
    if (!startProperty) return std::nullopt;
    auto start = icalproperty_get_dtstart(startProperty);
    auto* zone = zoneOf(root, startProperty, start);
    auto excluded = exclusions(root, item);
    auto startMoment = momentOf(start, zone);
    if (!excluded.contains(startMoment)) return start;
    if (!ruleProperty) return std::nullopt;
    // With its zone, so that a UTC end of the rule is compared as an instant.
    auto first = start;
    if (zone) first.zone = zone;
    auto* iterator = icalrecur_iterator_new(icalproperty_get_rrule(ruleProperty), first);
    if (!iterator) return std::nullopt;
    std::optional<icaltimetype> found;
    // Every excluded occurrence is passed at most once; the bound only guards against a rule
    // whose iterator repeats itself.
    for (std::size_t seen = 0; seen <= excluded.size() + 1; ++seen) {
        auto next = icalrecur_iterator_next(iterator);
        if (icaltime_is_null_time(next)) break;
        auto moment = momentOf(next, zone);
        if (moment == startMoment) {
            --seen;
            continue;
        }
        if (!excluded.contains(moment)) {
            found = next;
            break;
        }
    }
    icalrecur_iterator_free(iterator);
    return found;
}

// Where a component inside the VCALENDAR lies in the text, split into content lines as the
// library splits it: from the start of its BEGIN line to the end of its END line, and the end of
// its last line of its own (not of a component inside it), where a property of its own goes.
struct Span {
    std::size_t begin = 0, end = 0, properties = 0;
};

// What a content line is to the components: BEGIN and END in every form the library takes (any
// case, blanks around the name, parameters), or anything else.
enum class Boundary { none, begin, end };

Boundary boundaryOf(std::string_view line) {
    auto separator = line.find_first_of(":;");
    if (separator == std::string_view::npos) return Boundary::none;
    auto name = line.substr(0, separator);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    auto is = [&](std::string_view upper) {
        return name.size() == upper.size() && std::equal(name.begin(), name.end(), upper.begin(), [](char a, char b) {
                   return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
               });
    };
    return is("BEGIN") ? Boundary::begin : is("END") ? Boundary::end : Boundary::none;
}

// Every component inside the VCALENDAR, in the order of the text; none when the text's BEGIN and
// END lines do not pair up.
std::optional<std::vector<Span>> spansOf(std::string_view text) {
    // Lines end at line feeds; once no line feed is left, at carriage returns.
    const auto lastFeed = text.rfind('\n');
    auto lineEnd = [&](std::size_t from) {
        auto at = lastFeed != std::string_view::npos && from <= lastFeed ? text.find('\n', from) : text.find('\r', from);
        return at == std::string_view::npos ? text.size() : at + 1;
    };
    // The first bytes of the unfolded line are enough for its name.
    constexpr std::size_t kHead = 64;
    auto addHead = [&](std::string& head, std::size_t from, std::size_t to) {
        auto physical = text.substr(from, to - from);
        while (!physical.empty() && (physical.back() == '\n' || physical.back() == '\r')) physical.remove_suffix(1);
        head.append(physical.substr(0, kHead - std::min(kHead, head.size())));
    };
    std::vector<Span> spans;
    std::size_t depth = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        std::string head;
        at = lineEnd(start);
        addHead(head, start, at);
        // A line that begins with a blank goes on the one before.
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            auto next = lineEnd(at);
            addHead(head, at + 1, next);
            at = next;
        }
        // A byte order mark is no part of the first line's name.
        if (start == 0 && head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
        switch (boundaryOf(head)) {
        case Boundary::begin:
            if (++depth == 2) spans.push_back({start, 0, at});
            break;
        case Boundary::end:
            if (depth == 0) return std::nullopt;
            if (depth-- == 2) spans.back().end = at;
            break;
        case Boundary::none:
            if (depth == 2) spans.back().properties = at;
        }
    }
    if (depth != 0) return std::nullopt;
    return spans;
}

// The property as a content line that ends as the text's line before `at` ends.
std::string lineOf(icalproperty* property, std::string_view text, std::size_t at) {
    std::string_view ending = "\r\n";
    if (at > 0 && text[at - 1] == '\r') ending = "\r";
    else if (at > 1 && text[at - 1] == '\n' && text[at - 2] != '\r') ending = "\n";
    char* written = icalproperty_as_ical_string_r(property);
    std::string_view line(written ? written : "");
    std::string out;
    for (std::size_t from = 0; from < line.size();) {
        auto crlf = line.find("\r\n", from);
        out.append(line.substr(from, crlf == std::string_view::npos ? std::string_view::npos : crlf - from));
        if (crlf == std::string_view::npos) break;
        out.append(ending);
        from = crlf + 2;
    }
    icalmemory_free_buffer(written);
    return out;
}

// A change of the text: the bytes from `begin` to `end` replaced by `with`.
struct Edit {
    std::size_t begin = 0, end = 0;
    std::string with;
};

std::vector<icalcomponent*> childrenOf(icalcomponent* root) {
    std::vector<icalcomponent*> out;
    for (auto* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT))
        out.push_back(c);
    return out;
}

// The text with the edits that `editsOf` makes from the spans of its components. Empty when the
// text's components are not the library's `children`, one for one: then no text of ours is
// known to keep the rest as the library read it.
template <class EditsOf>
std::string edited(const std::string& text, const std::vector<icalcomponent*>& children, EditsOf&& editsOf) {
    auto spans = spansOf(text);
    if (!spans || spans->size() != children.size()) return {};
    std::vector<Edit> edits = editsOf(*spans);
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    std::string out = text;
    for (const auto& edit : edits) out.replace(edit.begin, edit.end - edit.begin, edit.with);
    return out;
}

}  // namespace

Removal Document::removeItem() {
    auto* root = root_.get();
    const auto kind = icalcomponent_isa(item_);
    item_ = nullptr;
    const auto children = childrenOf(root);
    std::vector<std::size_t> ours;
    bool othersLeft = false;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (icalcomponent_isa(children[i]) == kind && uidOf(children[i]) == uid_) ours.push_back(i);
        else if (icalcomponent_isa(children[i]) != ICAL_VTIMEZONE_COMPONENT) othersLeft = true;
    }
    if (!othersLeft) return {};
    Removal out;
    out.text = edited(source_, children, [&](const std::vector<Span>& spans) {
        std::vector<Edit> edits;
        for (auto i : ours) edits.push_back({spans[i].begin, spans[i].end, {}});
        return edits;
    });
    for (auto i : ours) {
        icalcomponent_remove_component(root, children[i]);
        icalcomponent_free(children[i]);
    }
    out.expected = serialise(root);
    return out;
}

Removal Document::removeFirstOccurrence() {
    auto* root = root_.get();
    if (!repeats()) return removeItem();
    auto occurrence = firstOpenOccurrence(root, item_);
    if (!occurrence) return removeItem();
    auto* startProperty = icalcomponent_get_first_property(item_, ICAL_DTSTART_PROPERTY);
    auto* exclusion = icalproperty_new_exdate(*occurrence);
    // Same form as DTSTART: a day, UTC, floating, or the wall time of DTSTART's zone.
    if (const char* tzid = tzidOf(startProperty); tzid && !icaltime_is_utc(*occurrence))
        icalproperty_set_parameter(exclusion, icalparameter_new_tzid(tzid));
    icalcomponent_add_property(item_, exclusion);
    if (!firstOpenOccurrence(root, item_)) return removeItem();

    // The components that changed this occurrence go with it, or readers show it still.
    const auto moment = momentOf(*occurrence, zoneOf(root, startProperty, icalproperty_get_dtstart(startProperty)));
    const auto kind = icalcomponent_isa(item_);
    auto changes = [&](icalcomponent* c) {
        if (icalcomponent_isa(c) != kind || uidOf(c) != uid_) return false;
        auto* property = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
        if (!property) return false;
        auto value = icalproperty_get_recurrenceid(property);
        return !icaltime_is_null_time(value) && momentOf(value, zoneOf(root, property, value)) == moment;
    };
    const auto children = childrenOf(root);
    Removal out;
    out.text = edited(source_, children, [&](const std::vector<Span>& spans) {
        std::vector<Edit> edits;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const auto& span = spans[i];
            if (children[i] == item_)
                edits.push_back({span.properties, span.properties, lineOf(exclusion, source_, span.properties)});
            else if (changes(children[i]))
                edits.push_back({span.begin, span.end, {}});
        }
        return edits;
    });
    for (auto* c : children) {
        if (!changes(c)) continue;
        icalcomponent_remove_component(root, c);
        icalcomponent_free(c);
    }
    item_ = nullptr;
    out.expected = serialise(root);
    return out;
}

bool readsAs(std::string_view text, const std::string& expected) {
    auto document = Document::parse(text);
    return document && document->text() == expected;
}

}  // namespace kivo::platform::calendar::ical
