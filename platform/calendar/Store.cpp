/*
 * Gives the process one calendar store, a vdir store made on first use at the bundle's non-empty
 * KivoCalendarStore string or else under application support, and checks that text is valid UTF-8
 * with no control bytes but tab and line feed.
 */
#include "platform/calendar/Calendar.h"

#include "platform/core/Json.h"
#include "platform/core/Platform.h"
#include "platform/files/Bundle.h"
#include "platform/files/Folders.h"

namespace kivo::platform::calendar {

EventStore& store() {
    auto& slot = Platform::current().calendarStore;
    // Made once and kept on the platform, so later calls share it.
    if (!slot) slot = makeVdirStore(defaultStoreRoot());
    return *slot;
}

bool canHoldText(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
    return json::isValidUtf8(text);
}

std::filesystem::path defaultStoreRoot() {
    auto& bundle = Platform::current().bundle;
    if (bundle) {
        if (auto* value = bundle->value("KivoCalendarStore"); value && value->is_string() && !value->get_string().empty())
            return std::string(value->get_string());
    }
    return folders::applicationSupport() / "calendars";
}

}  // namespace kivo::platform::calendar
