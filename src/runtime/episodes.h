// Episode ids that processors make up when a reset names none.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/argcheck.h"
#include "runtime/classes.h"
#include "runtime/text.h"

namespace nuvra {
namespace py = pybind11;

// "episode_" + the running loop's clock in whole seconds + "_" + 8 hex digits of a uuid4: the
// seconds alone repeat within a second, and an episode change would go unnoticed.
inline py::str fallback_episode_id() {
  const long seconds = static_cast<long>(float_argument(import("asyncio", "get_running_loop")().attr("time")(), "loop.time()"));
  const std::string suffix = str_text(import("uuid", "uuid4")().attr("hex")).substr(0, 8);
  return py::str("episode_" + std::to_string(seconds) + "_" + suffix);
}

}  // namespace nuvra
