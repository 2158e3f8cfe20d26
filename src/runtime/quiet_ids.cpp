/*
 * Tracks when each id of a processor was last used and lets an asyncio task release the quiet
 * ones. The state lives in two attributes on the processor: the activity table, written by
 * touch_id and IdInUse, and the sweeper task, which both of them start if needed. The task sleeps,
 * sweeps the table and repeats until _is_running turns false. A sweep closes the components of a
 * released id one after another.
 */
#include "runtime/quiet_ids.h"

#include <cxxabi.h>

#include <algorithm>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/checked.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/kept_errors.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"

namespace nuvra {
namespace {

constexpr double kCloseDeadline = 10.0;  // a component that hangs in close is left to the collector
constexpr double kLongestSweepPause = 1.0;
constexpr double kShortestSweepPause = 0.05;

// The activity of each id: a two-item list [requests in flight, monotonic time of last use].
// Names interned once: read on every request.
const Name& activity_name() {
  static const Name* name = new Name("_id_activity");
  return *name;
}
const Name& sweeper_name() {
  static const Name* name = new Name("_quiet_id_sweeper");
  return *name;
}

double now() {
  static const auto& clock = once([] { return import("time", "monotonic"); });
  return float_argument(clock(), "time.monotonic()");
}

py::dict activity_of(py::handle self) {
  py::object table = attr_or(self, activity_name(), py::none());
  if (!PyDict_Check(table.ptr())) {
    table = py::dict();
    self.attr(activity_name()) = table;
  }
  return py::reinterpret_borrow<py::dict>(table);
}

// The list returned is the one stored in the table, so writing to its items updates the table.
py::list entry_of(py::dict& table, py::handle id) {
  PyObject* found = PyDict_GetItemWithError(table.ptr(), id.ptr());
  if (found != nullptr) return py::reinterpret_borrow<py::list>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::list entry;
  entry.append(0);
  entry.append(now());
  table[id] = entry;
  return entry;
}

// An entry's count of requests in flight (an int this table keeps).
long in_flight(py::list& entry) { return int_argument<long>(entry[0], "requests in flight"); }

Task close_component(py::object component, py::object id, const QuietIdRule* rule) {
  if (!has_attr(component, rule->close_method)) co_return py::none();
  std::string failure;
  try {
    py::object result = component.attr(rule->close_method)();
    // The closing method may be plain or async. The deadline covers only an awaitable result; a
    // plain method has already run to its end here.
    if (truth(import("inspect", "isawaitable")(result)))
      co_await import("asyncio", "wait_for")(result, kCloseDeadline);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);  // cancellation ends the sweep
    failure = e.matches(PyExc_TimeoutError) ? "no answer within " + std::to_string(static_cast<int>(kCloseDeadline)) + " s"
                                             : str_text(e.value());
  }
  if (!failure.empty())
    rule->logger().log(StdLogger::kWarning, "[%s] Closing the component of idle id %s failed: %s", rule->who, id,
                       failure);
  co_return py::none();
}

// Releases the ids that are quiet now. Closing awaits, so each id is checked again before its
// release: a request may have come meanwhile.
Task sweep_once(py::object self, const QuietIdRule* rule) {
  py::dict table = activity_of(self);
  const double timeout = float_argument(self.attr("processor_idle_timeout"), "processor_idle_timeout");
  // A copy of the keys, because requests can add ids to the table while a close is awaited.
  py::list candidates(table.attr("keys")());
  for (py::handle id : candidates) {
    PyObject* found = PyDict_GetItemWithError(table.ptr(), id.ptr());
    if (found == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    py::list entry = py::reinterpret_borrow<py::list>(found);
    const double idle = now() - float_argument(entry[1], "last use");
    // No await lies between this check and the deletion below, so no other coroutine on the loop
    // can slip in. With a timeout of 5, an id idle for 5.0 s stays and one idle for 5.1 s may go.
    if (in_flight(entry) > 0 || idle <= timeout) continue;
    py::object components = rule->release(self, id);
    if (components.is_none()) continue;
    py::object key = py::reinterpret_borrow<py::object>(id);
    // Deleted before the closes are awaited, so a request arriving meanwhile gets a fresh entry.
    // The release hook must leave this entry alone, since deleting a missing key raises.
    if (PyDict_DelItem(table.ptr(), key.ptr()) < 0) throw py::error_already_set();
    rule->logger().log(StdLogger::kDebug, "[%s] Released id %s after %.1f s idle", rule->who, key, idle);
    for (py::handle component : components)
      co_await close_component(py::reinterpret_borrow<py::object>(component), key, rule);
  }
  co_return py::none();
}

double sweep_pause(py::handle self) {
  const double timeout = float_argument(self.attr("processor_idle_timeout"), "processor_idle_timeout");
  // A quarter of the timeout, kept within 0.05 to 1 s: 2 gives 0.5, 60 gives 15 cut to 1, and 0.1
  // gives 0.025 raised to 0.05.
  return std::clamp(timeout / 4, kShortestSweepPause, kLongestSweepPause);
}

// Runs while the processor does; ends with it.
Task sweep(py::object self, const QuietIdRule* rule) {
  py::object sleep = import("asyncio", "sleep");
  for (;;) {
    co_await sleep(sweep_pause(self));
    if (!truth(self.attr("_is_running"))) break;
    std::string failure;
    try {
      co_await sweep_once(self, rule);
    } catch (py::error_already_set& e) {
      rethrow_unless_ordinary(e);
      // An ordinary failure ends this sweep only; the loop tries again after the next pause.
      failure = str_text(e.value());
    }
    if (!failure.empty()) rule->logger().log(StdLogger::kError, "[%s] Releasing idle ids failed: %s", rule->who, failure);
  }
  co_return py::none();
}

void ensure_sweeper(py::handle self, const QuietIdRule& rule) {
  static const Name* is_running = new Name("_is_running");
  static const Name* done = new Name("done");
  py::object running = attr_or(self, *is_running, py::bool_(false));
  if (!truth(running)) return;
  py::object current = attr_or(self, sweeper_name(), py::none());
  // A live sweeper is kept and a finished one replaced, which covers a processor that was stopped
  // and started again.
  if (!current.is_none() && !truth(current.attr(*done)())) return;
  static const auto& running_loop = once([] { return import("asyncio", "_get_running_loop"); });
  py::object loop = running_loop();
  if (loop.is_none()) return;  // used from plain code: the next request on the loop starts it
  // The coroutine owns a reference to the processor but only a pointer to the rule, so the rule
  // must outlive the task.
  PyObject* coroutine = wrap_task(sweep(py::reinterpret_borrow<py::object>(self), &rule), nullptr);
  if (coroutine == nullptr) throw py::error_already_set();
  // The event loop keeps only weak references to tasks, so this attribute also keeps the sweeper
  // alive.
  self.attr(sweeper_name()) = loop.attr("create_task")(py::reinterpret_steal<py::object>(coroutine));
}

}  // namespace

void touch_id(py::handle self, py::handle id, const QuietIdRule& rule) {
  py::dict table = activity_of(self);
  entry_of(table, id)[1] = py::float_(now());
  ensure_sweeper(self, rule);
}

// Two overlapping requests take the count from 0 to 2 and back, and the sweeper passes over the id
// until both have ended.
IdInUse::IdInUse(py::handle self, py::handle id, const QuietIdRule& rule)
    : self_(py::reinterpret_borrow<py::object>(self)), id_(py::reinterpret_borrow<py::object>(id)) {
  py::dict table = activity_of(self);
  py::list entry = entry_of(table, id);
  entry[0] = py::int_(in_flight(entry) + 1);
  entry[1] = py::float_(now());
  ensure_sweeper(self, rule);
}

IdInUse::~IdInUse() {
  park_if_detached();
  try {
    py::dict table = activity_of(self_);
    py::list entry = entry_of(table, id_);
    // If entry_of has to make a new entry here, its count is 0 and the clamp stops it from
    // becoming -1.
    entry[0] = py::int_(std::max(in_flight(entry) - 1, 0L));
    // Idle time runs from the end of the request, however long it took.
    entry[1] = py::float_(now());
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();  // a destructor is noexcept: the unwind must not leave it
  } catch (py::error_already_set& e) {
    keep_interrupt_or_report(e, "releasing an id in use");
  }
}

}  // namespace nuvra
