// What the parts of nuvra_core.networking.tidecore share.
#pragma once

#include <string>

#include "runtime/module.h"
#include "runtime/stdlog.h"
#include "runtime/stream_recovery.h"

namespace tidecore {

// The module, for the `redis` binding and the record classes, looked up at call time.
py::module_& module();
py::object redis_module();

// The module's standard logger.
const nuvra::StdLogger& logger();
template <class... A>
void log(int level, const char* format, A&&... args) {
  logger().log(level, format, std::forward<A>(args)...);
}
constexpr int kDebug = nuvra::StdLogger::kDebug, kWarning = nuvra::StdLogger::kWarning,
              kError = nuvra::StdLogger::kError;

// The error's text with any password of the processor's URL masked.
std::string error_text(py::handle self, const py::error_already_set& e);
bool is_ordinary(const py::error_already_set& e);
bool is_busygroup(const py::error_already_set& e);

// A str with at least one character.
bool non_empty_text(py::handle value);

// Reads a XREADGROUP/XAUTOCLAIM entry list into records; entries that cannot be parsed are
// logged and their ids appended to `bad_ids`.
void parse_entries(py::handle entries, py::list& records, py::list& bad_ids);

// The processor's main stream and group, read as its consumer (connected: else RuntimeError).
nuvra::StreamGroup group_of(py::handle self);

// Text from an entry as a log argument: itself when short, else its bounded echo.
py::object echoed(py::handle value);

py::object asyncio_sleep(double seconds);

void add_connection(nuvra::Class& c);
void add_entries(nuvra::Class& c);
void add_workers(nuvra::Class& c);
void add_loop(nuvra::Class& c);

}  // namespace tidecore
