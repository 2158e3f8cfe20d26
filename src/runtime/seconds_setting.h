// Settings given in seconds through the environment (NUVRA_SERVER_IDLE_S,
// NUVRA_PENDING_CLAIM_IDLE_S): read when a component starts; a value the kit cannot honour is
// refused naming the setting and its range, never rounded or overflowed into another.
#pragma once

#include <string>

#include "runtime/export.h"

namespace nuvra {

// The setting `name` in seconds: `fallback` when unset or empty. Anything but a number from
// `low` to `high` (blanks around it allowed) is a ValueError
// "<name> must be a number of seconds <range>, got '<value>'", `range` saying the bounds
// ("from 1 to 2147483").
NUVRA_API double seconds_setting(const char* name, double fallback, double low, double high, const std::string& range);

}  // namespace nuvra
