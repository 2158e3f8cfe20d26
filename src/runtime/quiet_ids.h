// Per-id tables of an event processor that end when their id goes quiet. Every request for an id
// holds an IdInUse while it is handled; a sweeper task on the processor's loop releases each id
// with nothing in flight that has been idle longer than `processor_idle_timeout`: the processor's
// rule drops the id's entries, its components are closed (awaited, with a deadline, failures
// logged) and a later request for the id starts afresh.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"
#include "runtime/stdlog.h"

namespace nuvra {
namespace py = pybind11;

struct QuietIdRule {
  const char* who;  // the log lines' bracketed prefix, e.g. "EventAgentProcessor"
  const StdLogger& (*logger)();
  // Drops the id's entries; returns the components to close (a list), or None to keep the id
  // until the next sweep (the processor is busy with all its ids).
  py::object (*release)(py::handle self, py::handle id);
  // The component's closing method ("close"); a component without it has nothing to close.
  const char* close_method;
};

// Marks the id used now (made or looked up outside a request), and starts the sweeper once the
// processor runs.
NUVRA_API void touch_id(py::handle self, py::handle id, const QuietIdRule& rule);

// A request for `id` in flight, for the scope (a coroutine frame included): never released meanwhile.
class NUVRA_API IdInUse {
 public:
  IdInUse(py::handle self, py::handle id, const QuietIdRule& rule);
  ~IdInUse();
  IdInUse(const IdInUse&) = delete;
  IdInUse& operator=(const IdInUse&) = delete;

 private:
  py::object self_, id_;
};

}  // namespace nuvra
