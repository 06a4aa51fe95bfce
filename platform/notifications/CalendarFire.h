#pragma once
// When a calendar trigger next matches the wall clock of ICU's default zone.

#include "platform/notifications/UserNotifications.h"

#include <chrono>
#include <optional>

namespace kivo::platform::notifications {

using WallTime = std::chrono::system_clock::time_point;

// The first instant after `after` (to the minute) whose reading in the default zone matches the
// trigger's components. A reading the zone skips (a daylight-saving gap) or repeats (an overlap)
// gives the one instant ICU makes of it, so it fires once. None when nothing matches within the
// years ahead that can match (a day that does not exist, a year gone by).
std::optional<WallTime> nextCalendarFire(const CalendarTrigger& trigger, WallTime after);

}  // namespace kivo::platform::notifications
