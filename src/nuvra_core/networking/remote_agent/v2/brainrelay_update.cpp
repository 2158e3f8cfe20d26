// Model updates: raise the barrier, wait for the steps in flight, route the location to every
// lane one at a time, remember it for lanes made later, and lower the barrier however it ends.
#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include "nuvra_core/networking/remote_agent/v2/brainrelay.h"
#include "runtime/blocking.h"
#include "runtime/checks.h"
#include "runtime/text.h"
#include "runtime/walks.h"

using namespace pybind11::literals;

namespace brainrelay {
namespace {

// Ends this update's share of the barrier and releases the condition's lock, held on entry; the
// barrier stays up while another update runs.
void leave_barrier(py::handle self, py::handle cond) {
  const Names& n = names();
  // With two updates active, the first to leave brings the count to 1 and updating stays true; the
  // second brings it to 0 and clears the flag. The clamp keeps the count from going below zero.
  const long active = std::max(count_of(self, n.active_updates) - 1, 0L);
  self.attr(n.active_updates) = active;
  self.attr(n.updating) = py::bool_(active > 0);
  // An asyncio condition can be notified only while its lock is held, so this has to come before
  // the release.
  cond.attr("notify_all")();
  cond.attr(n.release)();
}

// How long an update waits for the steps in flight; a step that hangs fails the update instead of
// holding every later one (tests shorten it through the attribute).
constexpr double kDrainTimeoutS = 30.0;

// On success it returns with the barrier still up and the lock free, and the caller must then call
// lower_barrier once. When the wait fails or times out it gives back its own share first, so the
// caller must not lower it again.
nuvra::Task raise_barrier_and_drain(py::object self) {
  const Names& n = names();
  py::object cond = self.attr(n.cond);
  co_await cond.attr(n.acquire)();
  self.attr(n.active_updates) = count_of(self, n.active_updates) + 1;
  self.attr(n.updating) = true;
  const double limit = nuvra::float_argument(nuvra::attr_or(self, "_update_drain_timeout", py::float_(kDrainTimeoutS)), "_update_drain_timeout");
  // One deadline covers the whole wait, however often the condition wakes: with a limit of 30 s, a
  // wake-up after 12 s with steps still running leaves 18 s for the next wait.
  const double deadline = loop_time() + limit;
  bool timed_out = false;
  try {
    while (!timed_out && count_of(self, n.count) > 0) {
      const double left = deadline - loop_time();
      if (left <= 0) {
        timed_out = true;
      } else {
        // wait() gives up the lock while it sleeps, so steps can finish and change the count, and
        // takes it back before returning, so the loop tests the count under the lock.
        co_await nuvra::import("asyncio", "wait_for")(cond.attr("wait")(), left);
      }
    }
  } catch (py::error_already_set& e) {
    // wait() holds the lock again when it raises, cancelled by the timeout or otherwise.
    if (!e.matches(PyExc_TimeoutError)) {
      leave_barrier(self, cond);
      throw;
    }
    timed_out = true;
  }
  // The count is read once more after a timeout, so an update whose last step ended right at the
  // deadline goes ahead.
  if (timed_out && count_of(self, n.count) > 0) {
    const long in_flight = count_of(self, n.count);
    leave_barrier(self, cond);
    char seconds[32];
    // %g drops trailing zeros, so the message says "30 s" and not "30.000000 s".
    std::snprintf(seconds, sizeof seconds, "%g", limit);
    nuvra::runtime_error("Model update not applied: " + std::to_string(in_flight) + " step(s) still in flight after " +
                         seconds + " s");
  }
  // Only the lock is released; the updating flag stays set while the model is routed.
  cond.attr(n.release)();
  co_return py::none();
}

// Takes the lock again because leave_barrier expects it held and releases it itself.
nuvra::Task lower_barrier(py::object self) {
  py::object cond = self.attr(names().cond);
  co_await cond.attr(names().acquire)();
  leave_barrier(self, cond);
  log(kDebug, "[EventAgentProcessor] Cleared model update in-progress flag");
  co_return py::none();
}

// Several updates can share the barrier at once; this second lock makes them walk the lanes one at
// a time, so two models are not interleaved across lanes.
nuvra::Task route_under_lock(py::object self, py::object uri) {
  const Names& n = names();
  const double start = loop_time();
  log(kDebug, "[EventAgentProcessor] waiting for model_update_lock for update_model request");
  py::object lock = self.attr(n.update_lock);
  co_await lock.attr(n.acquire)();
  py::dict reply;
  std::exception_ptr failure;
  try {
    log(kDebug, "[EventAgentProcessor] model_update_lock acquired for update_model after %.3fs", loop_time() - start);
    co_await self.attr("_update_all_agent_processors_model")(uri);
    log(kInfo, "[EventAgentProcessor] Applied new model weights to %d agent processor(s).",
        py::len(self.attr(n.lanes)));
    // Reached only when update_all has not raised. After a failed update the former location
    // stays, and auto_load gives that one to new lanes.
    self.attr(n.last_uri) = uri;
    self.attr(n.awaiting_first) = true;
    log(kDebug, "%s", "Model update request routed successfully for " + nuvra::echo_text(uri));
  } catch (...) {
    nuvra::park_if_thread_exit();
    failure = std::current_exception();
  }
  // The exception is held back until here so that the lock is released once on both paths before
  // the error travels on.
  lock.attr(n.release)();
  if (failure) std::rethrow_exception(failure);
  co_return py::none();
}

nuvra::Task handle_update_model(py::object self, py::object request_data, py::object message) {
  require_request("_handle_update_model_request", request_data);
  std::string failure_text;
  try {
    py::object uri = py::dict(request_data).attr("get")("model_uri");
    if (uri.is_none()) nuvra::value_error("model_uri is required for update_model request");
    log(kInfo, "%s", "[EventAgentProcessor] Received new model weights update: model_uri=" + nuvra::echo_text(uri));
    log(kDebug, "%s", "Routing model update request with URI: " + nuvra::echo_text(uri));
    // Stands outside the inner try because a failed drain has already given back its share of the
    // barrier; lowering it again would take away the share of another running update.
    co_await raise_barrier_and_drain(self);
    std::exception_ptr failure;
    try {
      co_await route_under_lock(self, uri);
    } catch (...) {
      nuvra::park_if_thread_exit();
      // C++ does not allow co_await inside a catch handler, so the exception is kept, the barrier
      // is lowered after the handler, and the exception is thrown again.
      failure = std::current_exception();
    }
    // However the routing ended, cancellation included, the node takes work again.
    co_await lower_barrier(self);
    if (failure) std::rethrow_exception(failure);
    co_return py::dict("type"_a = "update_model_response", "status"_a = "success", "model_uri"_a = uri,
                       "message_id"_a = message.attr(names().message_id),
                       "correlation_id"_a = message.attr(names().correlation_id));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure_text = error_text(e);
    log_failure("Error in update_model request: " + failure_text, e);
  }
  co_return error_record(failure_text, message.attr(names().message_id));
}

// A lane that fails does not stop the walk: the others still get the model, and the collected
// failures are raised as one error at the end.
nuvra::Task update_all(py::object self, py::object model_uri) {
  nuvra::require_instance(model_uri, &PyUnicode_Type, "model_uri", "_update_all_agent_processors_model");
  const Names& n = names();
  py::dict lanes = self.attr(n.lanes);
  log(kDebug, "%s", "Routing model update to " + std::to_string(py::len(lanes)) + " agent processor(s)");
  std::set<std::string> visited;
  std::string failures;
  long successes = 0, failed = 0;
  // Walk snapshots until no lane is left unvisited: lanes made meanwhile get the model too.
  for (;;) {
    // With lanes a and b at the start and c added while a updates, the first pass covers a and b,
    // the second finds c, and the third finds nothing and ends the loop.
    py::list pending;
    for (auto item : nuvra::dict_entries(self.attr(n.lanes)))
      if (!visited.count(nuvra::str_text(item.first))) pending.append(py::make_tuple(item.first, item.second));
    if (py::len(pending) == 0) break;
    for (py::handle entry : pending) {
      const std::string lane_id = nuvra::str_text(entry[py::int_(0)]);
      py::object component = entry[py::int_(1)];
      // Marked before the update is awaited, so a failing lane is not tried again and the outer
      // loop can end.
      visited.insert(lane_id);
      std::string reason;
      try {
        // A component that cannot take a model counts as failed, since it would otherwise go on
        // with a different model unnoticed.
        if (!nuvra::has_attr(component, n.update_model)) {
          log(kWarning, "%s", "Agent processor " + lane_id + " has no update_model method");
          reason = "No update_model method";
        } else {
          co_await component.attr(n.update_model)(model_uri);
          ++successes;
          log(kDebug, "%s", "\u2713 Model update successful for agent processor " + lane_id);
        }
      } catch (py::error_already_set& e) {
        nuvra::rethrow_unless_ordinary(e);
        reason = error_text(e);
        log(kError, "%s", "\u2717 Failed to update model for agent processor " + lane_id + ": " + reason);
      }
      // An empty reason stands for success. Otherwise the entry joins the list, as in "a: No
      // update_model method; b: out of memory".
      if (reason.empty()) continue;
      ++failed;
      failures += (failures.empty() ? "" : "; ") + lane_id + ": " + reason;
    }
  }
  log(kDebug, "%s", "Model update results: " + std::to_string(successes) + " successful, " + std::to_string(failed) +
                        " failed");
  // Raising here keeps route_under_lock from recording the location, even if some lanes have
  // already taken the new model.
  if (failed > 0)
    nuvra::plain_error("Failed to update " + std::to_string(failed) + " component(s): " + failures);
  log(kDebug, "%s", "\u2713 All " + std::to_string(visited.size()) + " agent processor(s) updated successfully");
  co_return py::none();
}

}  // namespace

void add_update(nuvra::Class& c) {
  // route_under_lock reaches update_all through the Python name registered below, so the two
  // strings must stay the same.
  c.method("_handle_update_model_request", {"self", "request_data", "message"}, handle_update_model);
  c.method("_update_all_agent_processors_model", {"self", "model_uri"}, update_all);
}

}  // namespace brainrelay
