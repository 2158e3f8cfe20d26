// What the parts of nuvra_core.networking.tidecore share.
#pragma once

#include <string>

#include "runtime/module.h"

namespace tidecore {

// The module, for the `redis` binding and the record classes, looked up at call time.
py::module_& module();
py::object redis_module();

// The module's standard logger; lines with %-arguments are formatted only when enabled.
py::handle logger();
template <class... A>
void log(int level, const char* format, A&&... args) {
  py::handle l = logger();
  if (!l.attr("isEnabledFor")(level).template cast<bool>()) return;
  l.attr("log")(level, format, std::forward<A>(args)...);
}
constexpr int kDebug = 10, kWarning = 30, kError = 40;

// The error's text with any password of the processor's URL masked.
std::string error_text(py::handle self, const py::error_already_set& e);
bool is_ordinary(const py::error_already_set& e);
bool is_busygroup(const py::error_already_set& e);

// Text argument checks: a TypeError naming the argument.
void require_text(py::handle value, const char* name, bool optional = false);
bool non_empty_text(py::handle value);

// Reads a XREADGROUP/XAUTOCLAIM entry list into records; entries that cannot be parsed are
// logged and their ids appended to `bad_ids`.
void parse_entries(py::handle entries, py::list& records, py::list& bad_ids);

py::object asyncio_sleep(double seconds);

void add_connection(nuvra::Class& c);
void add_entries(nuvra::Class& c);
void add_workers(nuvra::Class& c);
void add_loop(nuvra::Class& c);

}  // namespace tidecore
