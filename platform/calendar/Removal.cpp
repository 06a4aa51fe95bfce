// An item, or one occurrence of it, taken out of a file that another program may have written:
// the components' lines found in the text, and every other byte kept.

#include "platform/calendar/ICalendar.h"

#include "platform/calendar/IcalZones.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace kivo::platform::calendar::ical {
using namespace detail;

namespace {

// Every value of the item's EXDATE properties.
std::set<Moment> exclusions(icalcomponent* item) {
    std::set<Moment> out;
    for (auto* p = icalcomponent_get_first_property(item, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(item, ICAL_EXDATE_PROPERTY)) {
        auto value = icalproperty_get_exdate(p);
        if (!icaltime_is_null_time(value)) out.insert(momentOf(value, zoneOf(scopeOf(item), p, value)));
    }
    return out;
}

// An occurrence as the file writes it: the value and the TZID that go into its EXDATE (those of
// DTSTART for DTSTART and the rule's, the RDATE's own for an RDATE date), and what it stands for.
struct Occurrence {
    icaltimetype value;
    std::optional<std::string> tzid;
    Moment moment;
};

Occurrence occurrenceOf(const icaltimetype& value, icalproperty* property, icaltimezone* zone) {
    const char* tzid = tzidOf(property);
    return {value, tzid && !icaltime_is_utc(value) ? std::optional<std::string>(tzid) : std::nullopt,
            momentOf(value, zone)};
}

// The first occurrence that no EXDATE excludes. DTSTART is always the first occurrence, whether
// or not the rule would yield it; after it the earliest that the rule or an RDATE gives.
std::optional<Occurrence> firstOpenOccurrence(icalcomponent* item) {
    auto* scope = scopeOf(item);
    auto* startProperty = icalcomponent_get_first_property(item, ICAL_DTSTART_PROPERTY);
    auto* ruleProperty = icalcomponent_get_first_property(item, ICAL_RRULE_PROPERTY);
    if (!startProperty) return std::nullopt;
    auto start = icalproperty_get_dtstart(startProperty);
    auto* zone = zoneOf(scope, startProperty, start);
    auto excluded = exclusions(item);
    auto startMoment = momentOf(start, zone);
    if (!excluded.contains(startMoment)) return occurrenceOf(start, startProperty, zone);

    std::optional<Occurrence> found;
    auto when = [](const icaltimetype& value, icaltimezone* in) {
        auto instant = instantOf(value, in);
        return instant ? toSeconds(*instant) : std::numeric_limits<std::time_t>::max();
    };
    std::time_t foundWhen = 0;
    auto consider = [&](const icaltimetype& value, icalproperty* property, icaltimezone* in) {
        auto moment = momentOf(value, in);
        if (moment == startMoment || excluded.contains(moment)) return;
        if (found && when(value, in) >= foundWhen) return;
        found = occurrenceOf(value, property, in);
        foundWhen = when(value, in);
    };
    if (ruleProperty) {
        // With its zone, so that a UTC end of the rule is compared as an instant.
        auto first = start;
        if (zone) first.zone = zone;
        if (auto* iterator = icalrecur_iterator_new(icalproperty_get_rrule(ruleProperty), first)) {
            // Every excluded occurrence is passed at most once; the bound only guards against a
            // rule whose iterator repeats itself.
            for (std::size_t seen = 0; seen <= excluded.size() + 1; ++seen) {
                auto next = icalrecur_iterator_next(iterator);
                if (icaltime_is_null_time(next)) break;
                auto moment = momentOf(next, zone);
                if (moment == startMoment) {
                    --seen;
                    continue;
                }
                if (!excluded.contains(moment)) {
                    consider(next, startProperty, zone);
                    break;
                }
            }
            icalrecur_iterator_free(iterator);
        }
    }
    // The library reads each date of an RDATE line as a property of its own; a period counts by
    // its start.
    for (auto* p = icalcomponent_get_first_property(item, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(item, ICAL_RDATE_PROPERTY)) {
        auto date = icalproperty_get_rdate(p);
        auto value = icaltime_is_null_time(date.time) ? date.period.start : date.time;
        if (!icaltime_is_null_time(value)) consider(value, p, zoneOf(scope, p, value));
    }
    return found;
}

// Where a component lies in the text, split into content lines as the library splits it: from
// the start of its BEGIN line to the end of its END line, and the end of its last line of its own
// (not of a component inside it), where a property of its own goes.
struct Span {
    std::size_t begin = 0, end = 0, properties = 0;
    bool zone = false;        // a VTIMEZONE
    std::vector<Span> inner;  // of a component at the text's top: those inside it
};

// What a content line is to the components: BEGIN and END in every form the library takes (any
// case, blanks around the name, parameters), or anything else.
enum class Boundary { none, begin, end };

std::string_view blanksTrimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

Boundary boundaryOf(std::string_view line) {
    auto separator = line.find_first_of(":;");
    if (separator == std::string_view::npos) return Boundary::none;
    auto name = blanksTrimmed(line.substr(0, separator));
    return equalsIgnoringCase(name, "BEGIN") ? Boundary::begin
           : equalsIgnoringCase(name, "END") ? Boundary::end
                                             : Boundary::none;
}

// Whether a BEGIN line begins a VTIMEZONE, in the form programs write.
bool beginsZone(std::string_view line) {
    auto colon = line.find(':');
    return colon != std::string_view::npos && equalsIgnoringCase(blanksTrimmed(line.substr(colon + 1)), "VTIMEZONE");
}

// The components at the text's top and those inside each, in the order of the text; none when
// the text's BEGIN and END lines do not pair up.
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
        std::size_t start = at;
        std::string head;
        at = lineEnd(start);
        addHead(head, start, at);
        // A line that begins with a blank goes on the one before.
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            auto next = lineEnd(at);
            addHead(head, at + 1, next);
            at = next;
        }
        // A byte order mark is no part of the first line, and stays when its component goes.
        if (start == 0 && head.starts_with("\xEF\xBB\xBF")) {
            head.erase(0, 3);
            start = 3;
        }
        switch (boundaryOf(head)) {
        case Boundary::begin:
            if (++depth == 1) spans.push_back({start, 0, at, beginsZone(head), {}});
            else if (depth == 2) spans.back().inner.push_back({start, 0, at, beginsZone(head), {}});
            break;
        case Boundary::end:
            if (depth == 0) return std::nullopt;
            if (depth == 1) spans.back().end = at;
            else if (depth == 2) spans.back().inner.back().end = at;
            --depth;
            break;
        case Boundary::none:
            if (depth == 1) spans.back().properties = at;
            else if (depth == 2) spans.back().inner.back().properties = at;
        }
    }
    if (depth != 0) return std::nullopt;
    return spans;
}

// Each component of the library's tree that may be an item or beside one, with where it lies.
using Spans = std::map<icalcomponent*, Span>;

// Pairs the library's components with the text's spans of them. The library puts each VTIMEZONE
// first as it reads it (the last read first) and keeps the others in the text's order. False
// when they do not pair up.
bool pairUp(const std::vector<icalcomponent*>& components, const std::vector<Span>& spans, Spans& out) {
    std::vector<icalcomponent*> zones, others;
    for (auto* c : components) (icalcomponent_isa(c) == ICAL_VTIMEZONE_COMPONENT ? zones : others).push_back(c);
    std::vector<const Span*> zoneSpans, otherSpans;
    for (const auto& span : spans) (span.zone ? zoneSpans : otherSpans).push_back(&span);
    if (zones.size() != zoneSpans.size() || others.size() != otherSpans.size()) return false;
    for (std::size_t i = 0; i < others.size(); ++i) out.emplace(others[i], *otherSpans[i]);
    for (std::size_t i = 0; i < zones.size(); ++i) out.emplace(zones[i], *zoneSpans[zones.size() - 1 - i]);
    return true;
}

// Where the library's components at the top of the text and inside each VCALENDAR there lie;
// none when the text's components are not the library's, one for one.
std::optional<Spans> spansIn(std::string_view text, icalcomponent* root) {
    auto spans = spansOf(text);
    Spans out;
    if (!spans || !pairUp(topsOf(root), *spans, out)) return std::nullopt;
    for (auto* top : topsOf(root))
        if (icalcomponent_isa(top) == ICAL_VCALENDAR_COMPONENT && !pairUp(childrenOf(top), out.at(top).inner, out))
            return std::nullopt;
    return out;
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

// The text with the edits that `editsOf` makes from the spans of the library's components. Empty
// when the text's components are not the library's, one for one: then no text of ours is known
// to keep the rest as the library read it.
template <class EditsOf>
std::string edited(const std::string& text, icalcomponent* root, EditsOf&& editsOf) {
    auto spans = spansIn(text, root);
    if (!spans) return {};
    std::vector<Edit> edits = editsOf(*spans);
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    std::string out = text;
    for (const auto& edit : edits) out.replace(edit.begin, edit.end - edit.begin, edit.with);
    return out;
}

// What goes from the text and the tree when the components go: each, or in a file of several
// calendars, the VCALENDAR that they leave with nothing but time zones.
std::vector<icalcomponent*> cutFor(icalcomponent* root, const std::vector<icalcomponent*>& going) {
    std::vector<icalcomponent*> out;
    for (auto* c : going) {
        auto* parent = icalcomponent_get_parent(c);
        const bool emptied = parent && parent != root && icalcomponent_isa(parent) == ICAL_VCALENDAR_COMPONENT &&
                             std::ranges::all_of(childrenOf(parent), [&](icalcomponent* child) {
                                 return icalcomponent_isa(child) == ICAL_VTIMEZONE_COMPONENT ||
                                        std::ranges::find(going, child) != going.end();
                             });
        auto* cut = emptied ? parent : c;
        if (std::ranges::find(out, cut) == out.end()) out.push_back(cut);
    }
    return out;
}

void freeAll(const std::vector<icalcomponent*>& cut) {
    for (auto* c : cut) {
        icalcomponent_remove_component(icalcomponent_get_parent(c), c);
        icalcomponent_free(c);
    }
}

}  // namespace

Removal Document::removeItem() {
    auto* root = root_.get();
    const auto kind = icalcomponent_isa(item_);
    item_ = nullptr;
    std::vector<icalcomponent*> ours;
    bool othersLeft = false;
    for (auto* c : placedIn(root)) {
        if (icalcomponent_isa(c) == kind && uidOf(c) == uid_) ours.push_back(c);
        else if (icalcomponent_isa(c) != ICAL_VTIMEZONE_COMPONENT) othersLeft = true;
    }
    if (!othersLeft) return {};
    const auto cut = cutFor(root, ours);
    Removal out;
    out.text = edited(source_, root, [&](const Spans& spans) {
        std::vector<Edit> edits;
        for (auto* c : cut) edits.push_back({spans.at(c).begin, spans.at(c).end, {}});
        return edits;
    });
    freeAll(cut);
    out.expected = serialiseAll(root);
    return out;
}

Removal Document::removeFirstOccurrence() {
    auto* root = root_.get();
    if (!repeats()) return removeItem();
    auto occurrence = firstOpenOccurrence(item_);
    if (!occurrence) return removeItem();
    auto* exclusion = icalproperty_new_exdate(occurrence->value);
    if (occurrence->tzid) icalproperty_set_parameter(exclusion, icalparameter_new_tzid(occurrence->tzid->c_str()));
    icalcomponent_add_property(item_, exclusion);
    if (!firstOpenOccurrence(item_)) return removeItem();

    // The components that changed this occurrence go with it, or readers show it still.
    const auto kind = icalcomponent_isa(item_);
    std::vector<icalcomponent*> changes;
    for (auto* c : placedIn(root)) {
        if (icalcomponent_isa(c) != kind || uidOf(c) != uid_) continue;
        auto* property = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
        if (!property) continue;
        auto value = icalproperty_get_recurrenceid(property);
        if (!icaltime_is_null_time(value) && momentOf(value, zoneOf(scopeOf(c), property, value)) == occurrence->moment)
            changes.push_back(c);
    }
    const auto cut = cutFor(root, changes);
    Removal out;
    out.text = edited(source_, root, [&](const Spans& spans) {
        const auto at = spans.at(item_).properties;
        std::vector<Edit> edits{{at, at, lineOf(exclusion, source_, at)}};
        for (auto* c : cut) edits.push_back({spans.at(c).begin, spans.at(c).end, {}});
        return edits;
    });
    freeAll(cut);
    item_ = nullptr;
    out.expected = serialiseAll(root);
    return out;
}

bool readsAs(std::string_view text, const std::string& expected) {
    auto document = Document::parse(text);
    return document && document->text() == expected;
}

}  // namespace kivo::platform::calendar::ical
