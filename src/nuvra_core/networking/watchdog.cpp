// The manager watchdog: a daemon thread that warns about resources stuck while starting.
//
// It only reads the registry (which has no lock: it copies the entries under the GIL and
// reads each target's status) and never changes a resource; acting is the caller's business.
#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/member_text.h"
#include "runtime/module.h"

#include <algorithm>
#include <cmath>

using namespace pybind11::literals;

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.watchdog");
  return l;
}

// The states a resource passes through before it answers.
bool is_starting(py::handle status) {
  static const char* const kStarting[] = {"SIM_REQUESTED", "SIM_AWAIT_SCALE_OUT", "SIM_SCHEDULED", "SIM_CREATING",
                                          "SIM_INITIALIZING"};
  py::object states = nuvra::import("nuvra_core.networking.phaselist", "SimStatus");
  return std::any_of(std::begin(kStarting), std::end(kStarting),
                     [&](const char* name) { return status.is(states.attr(name)); });
}

// Polls often enough to warn close to the time-out, and to notice stop() within a second.
double poll_interval(long timeout) { return std::clamp(timeout / 2.0, 0.05, 1.0); }

py::object manager_of(py::handle self) {
  py::object ref = self.attr("_mgr_ref");
  return ref();
}

void init(py::object self, py::object mgr, py::object timeout) {
  const long seconds = nuvra::whole_number(timeout, "timeout");
  nuvra::import("threading", "Thread").attr("__init__")(self, "name"_a = "nuvra-manager-watchdog", "daemon"_a = true);
  // A weak reference: a manager that is dropped ends its watchdog instead of living on in it.
  try {
    self.attr("_mgr_ref") = nuvra::import("weakref", "ref")(mgr);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    // Not weakly referable: hold it, behind the same call.
    self.attr("_mgr_ref") = nuvra::import("functools", "partial")(nuvra::import("operator", "itemgetter")(0),
                                                                  py::make_tuple(mgr));
  }
  self.attr("timeout") = seconds;
  self.attr("_stop_event") = nuvra::import("threading", "Event")();
  self.attr("_warned") = py::dict();  // resource id -> the status time it was warned about
  self.attr("_seen") = py::dict();    // resource id -> (status time, monotonic time first seen)
}

double monotonic() { return nuvra::float_argument(nuvra::import("time", "monotonic")(), "clock"); }

// The status's stamp (what tells a change) and since when it holds on the monotonic clock: the
// target's own reading when it keeps one, else the moment this watchdog first saw the stamp.
std::pair<py::object, double> status_since(py::handle target, py::handle id, py::dict seen, py::dict still_seen) {
  if (nuvra::has_attr(target, "_status_since")) {
    py::object since = target.attr("_status_since")();
    return {since, nuvra::float_argument(since, "_status_since()")};
  }
  py::object stamp = target.attr("get_status_ts")();
  double since = monotonic();
  if (seen.contains(id)) {
    py::tuple pair = seen[id];
    if (py::object(pair[0]).equal(stamp)) since = nuvra::float_argument(pair[1], "first seen");
  }
  still_seen[id] = py::make_tuple(stamp, since);
  return {stamp, since};
}

// One look at the registry: a warning per resource and stuck status, once.
void check(py::handle self, py::handle mgr) {
  py::object sims = nuvra::attr_or(mgr, "sims", py::none());
  if (!PyDict_Check(sims.ptr())) return;
  py::list entries = py::reinterpret_steal<py::list>(PyDict_Items(sims.ptr()));
  if (!entries) throw py::error_already_set();
  const long timeout = nuvra::int_argument<long>(self.attr("timeout"), "timeout");
  const double now = monotonic();
  py::dict warned = self.attr("_warned"), seen = self.attr("_seen");
  py::dict still_warned, still_seen;
  for (auto entry : entries) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
    py::object id = pair[0], target = pair[1];
    try {
      py::object status = target.attr("get_status")();
      if (!is_starting(status)) continue;
      auto [stamp, since] = status_since(target, id, seen, still_seen);
      if (warned.contains(id) && py::object(warned[id]).equal(stamp)) {
        still_warned[id] = stamp;
        continue;
      }
      const double waited = now - since;
      if (waited < static_cast<double>(timeout)) continue;
      std::string kind = nuvra::str_text(nuvra::attr_or(mgr, "resource_name", py::str("resource")));
      log().warning(nuvra::prefixed(nuvra::str_text(id),
                                    kind + " has been in " + nuvra::member_text(status) + " for " +
                                        std::to_string(std::lround(waited)) + " seconds (watchdog timeout: " +
                                        std::to_string(timeout) + ")"));
      still_warned[id] = stamp;
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      log().debug(
          nuvra::prefixed(nuvra::str_text(id), "Watchdog could not read the status: " + nuvra::str_text(e.value())));
    }
  }
  self.attr("_warned") = still_warned;
  self.attr("_seen") = still_seen;
}

void run(py::object self) {
  py::object stop_event = self.attr("_stop_event");
  while (true) {
    const double interval = poll_interval(nuvra::int_argument<long>(self.attr("timeout"), "timeout"));
    if (py::bool_(nuvra::call_blocking(stop_event.attr("wait"), py::make_tuple(interval)))) return;
    py::object mgr = manager_of(self);
    if (mgr.is_none()) return;
    check(self, mgr);
  }
}

void stop(py::object self) {
  self.attr("_stop_event").attr("set")();
  py::object current = nuvra::import("threading", "current_thread")();
  if (py::bool_(self.attr("is_alive")()) && !current.is(self)) self.attr("join")(1.0);
}

py::dict get_state(py::object self) {
  py::dict state;
  state["timeout"] = self.attr("timeout");
  return state;
}

void set_state(py::object self, py::object state) {
  nuvra::require_dict(state, "state");
  py::dict values = state;
  if (!values.contains("timeout")) nuvra::key_error("timeout");
  self.attr("timeout") = nuvra::whole_number(values["timeout"], "timeout");
}

}  // namespace

NUVRA_MODULE(watchdog, m) {
  m.doc() = "Watchdog: the thread each manager runs to warn about resources stuck while starting.";
  nuvra::Class(m, "Watchdog", {nuvra::import("threading", "Thread")})
      .doc("Warns once, at warning level, about each resource of `mgr` whose status has not changed for "
           "`timeout` seconds while it is still starting. It changes nothing. A daemon thread: it never "
           "holds the interpreter open, ends within a second of stop(), and ends by itself once its "
           "manager is gone.")
      .init({"self", "mgr", "timeout=600"}, init)
      .property("mgr", [](py::object self) { return manager_of(self); })
      .method("run", {"self"}, run)
      .method("stop", {"self"}, stop)
      .method("get_state", {"self"}, get_state)
      .method("set_state", {"self", "state"}, set_state)
      .build();
}
