#pragma once
// What libical's own whole-text parse of a calendar text holds: the UID of every component, and
// how deep it nests components (the container it puts several top-level ones in not counted).

#include <libical/ical.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kivo::test {

struct LibicalReading {
    std::vector<std::string> uids;  // sorted
    std::size_t depth = 0;
};

namespace detail {
inline void collectReading(icalcomponent* component, std::size_t level, LibicalReading& out) {
    out.depth = std::max(out.depth, level);
    for (auto* p = icalcomponent_get_first_property(component, ICAL_UID_PROPERTY); p;
         p = icalcomponent_get_next_property(component, ICAL_UID_PROPERTY))
        out.uids.emplace_back(icalproperty_get_uid(p));
    for (auto* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
        collectReading(c, level + 1, out);
}
}  // namespace detail

inline LibicalReading libicalReading(const std::string& text) {
    LibicalReading out;
    std::unique_ptr<icalcomponent, void (*)(icalcomponent*)> root(icalparser_parse_string(text.c_str()),
                                                                   icalcomponent_free);
    if (!root) return out;
    if (icalcomponent_isa(root.get()) == ICAL_XROOT_COMPONENT) {
        for (auto* c = icalcomponent_get_first_component(root.get(), ICAL_ANY_COMPONENT); c;
             c = icalcomponent_get_next_component(root.get(), ICAL_ANY_COMPONENT))
            detail::collectReading(c, 1, out);
    } else {
        detail::collectReading(root.get(), 1, out);
    }
    std::sort(out.uids.begin(), out.uids.end());
    return out;
}

}  // namespace kivo::test
