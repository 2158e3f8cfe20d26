// What the parts of nuvra_core.networking.remote_historian.v2.ledgerrelay share.
#pragma once

#include <optional>
#include <string>

#include "runtime/module.h"
#include "runtime/stdlog.h"

namespace ledgerrelay {

py::module_& module();

const nuvra::StdLogger& logger();
template <class... A>
void log(int level, const char* format, A&&... args) {
  logger().log(level, format, std::forward<A>(args)...);
}
constexpr int kDebug = nuvra::StdLogger::kDebug, kWarning = nuvra::StdLogger::kWarning,
              kError = nuvra::StdLogger::kError;

// A module-level import, taken from the module's namespace (pa, pq, requests, ...).
py::object bound(const char* name);

// float(value) for a float64 column: one-element lists unwrap; no conversion (wrong type, not a
// number, an integer beyond a double's range) gives nothing.
std::optional<double> coerce_float(py::handle value);
py::object normalize_vector(py::handle value);
py::list evenprobe_names(py::handle names);

// Text argument check with a TypeError naming the argument.
void require_text(py::handle value, const char* name, bool optional = false);
bool truthy(py::handle value);
std::string text_of(py::handle value);  // str(value)
std::string error_text(const py::error_already_set& e);
bool is_ordinary(const py::error_already_set& e);

// Runs fn(args...) on the event loop's default executor; the awaitable of its result.
template <class... A>
py::object in_executor(py::object fn, A&&... args) {
  return nuvra::import("asyncio", "get_running_loop")().attr("run_in_executor")(py::none(), fn,
                                                                                 std::forward<A>(args)...);
}

void add_rows(nuvra::Class& c);
void add_intake(nuvra::Class& c);
void add_cycles(nuvra::Class& c);
void add_loop(nuvra::Class& c);

}  // namespace ledgerrelay
