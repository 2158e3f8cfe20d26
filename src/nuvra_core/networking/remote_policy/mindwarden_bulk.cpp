// Bulk operations: one worker per registered policy, all in flight together, their outcomes
// folded in registration order; one policy's failure never fails the operation.
#include "nuvra_core/networking/remote_policy/mindwarden.h"
#include "runtime/argcheck.h"
#include "runtime/urls.h"

using namespace pybind11::literals;

namespace mindwarden {
namespace {

// Updates, queries, resets and closes remote policies in bulk for the Python class that add_bulk
// extends. fan_out turns a Kind into calls of that class's single-policy methods, which lead back
// here to single, and gather_all waits for them. The registry is the object's _clients: fan_out
// only reads its ids, while close_all takes entries out of it and out of _callersetups. The order
// of Kind is the index into fan_out's worker names, so the two must change together.
enum class Kind { kUpdate, kInfo, kReset };

// The shape depends on the operation: for text "t" and model_path "m", an update gives {"success":
// False, "message": "t", "model_path": "m"}, while info and reset give {"error": "t"}.
py::dict failure_entry(Kind kind, const std::string& text, py::handle model_path) {
  if (kind == Kind::kUpdate) return py::dict("success"_a = false, "message"_a = text, "model_path"_a = model_path);
  return py::dict("error"_a = text);
}

nuvra::Task single(py::object self, py::object policy_id, Kind kind, py::object model_path) {
  std::string failure;
  try {
    py::object answer;
    if (kind == Kind::kUpdate) {
      answer = co_await self.attr("update_policy")(policy_id, model_path);
    } else if (kind == Kind::kInfo) {
      answer = co_await self.attr("get_policy_info")(policy_id);
    } else {
      answer = co_await self.attr("reset_policy")(policy_id);
    }
    // Inside the try, so that a Python error raised by the check can become this policy's failure
    // entry. A reset's answer is passed on unchecked.
    if (kind != Kind::kReset) require_dict_answer(answer);
    co_return answer;
  } catch (py::error_already_set& e) {
    // What this rethrows leaves the worker as an exception and is judged again in gather_all; the
    // rest is reduced to text for the failure entry.
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::redacted_text(nuvra::str_text(e.value()));
  }
  co_return failure_entry(kind, failure, model_path);
}

// Runs every worker at once and waits for all; a worker's error is collected, not raised.
nuvra::Task gather_all(py::list workers) {
  py::object outcomes = co_await nuvra::import("asyncio", "gather")(*workers, "return_exceptions"_a = true);
  // A worker that ended by cancellation (or an interrupt) ends the operation with it.
  for (py::handle outcome : outcomes) {
    if (!PyExceptionInstance_Check(outcome.ptr())) continue;
    // CancelledError and KeyboardInterrupt derive from BaseException but not from Exception, so
    // they give 0 here. A ValueError gives 1 and stays in the list for the caller. A negative
    // result means the test itself raised.
    const int ordinary = PyObject_IsInstance(outcome.ptr(), PyExc_Exception);
    if (ordinary < 0) throw py::error_already_set();
    if (ordinary == 0) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(outcome.ptr())), outcome.ptr());
      throw py::error_already_set();
    }
  }
  co_return outcomes;
}

nuvra::Task fan_out(py::object self, Kind kind, py::object model_path) {
  static const char* kWorkers[] = {"_update_single_policy", "_get_single_policy_info", "_reset_single_policy"};
  // A copy of the keys: a policy added or removed while the workers are awaited cannot disturb the
  // pairing of ids and outcomes below.
  py::list ids(self.attr("_clients"));
  py::list workers;
  for (py::handle id : ids) {
    // Looked up by name on the object, so an override in a subclass takes part in the bulk
    // operation too.
    py::object worker = self.attr(kWorkers[static_cast<int>(kind)]);
    workers.append(kind == Kind::kUpdate ? worker(id, model_path) : worker(id));
  }
  py::list outcomes = co_await gather_all(workers);
  py::dict result;
  for (size_t i = 0; i < py::len(ids); ++i) {
    py::object outcome = outcomes[i];
    // gather keeps the order of its arguments, so outcome i belongs to id i. With ids a, b and c
    // where only b raised, b gets a failure entry and the other two keep their answers.
    if (PyExceptionInstance_Check(outcome.ptr())) outcome = failure_entry(kind, nuvra::str_text(outcome), model_path);
    result[ids[i]] = outcome;
  }
  co_return result;
}

nuvra::Task close_single(py::object policy_id, py::object client) {
  const std::string id = nuvra::str_text(policy_id);
  std::string failure;
  try {
    co_await client.attr("close")();
    info("Closed remote policy client for " + id);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::redacted_text(nuvra::str_text(e.value()));
  }
  if (!failure.empty()) error("Failed to close remote policy client for " + id + ": " + failure);
  co_return py::none();
}

nuvra::Task close_all(py::object self) {
  py::dict clients = self.attr("_clients"), setups = self.attr("_callersetups");
  // A list copy, because popping from a dict while iterating its live items view raises.
  py::list pairs(clients.attr("items")());
  // Taken out before they are closed: a removal meanwhile cannot close them again, and a policy
  // registered meanwhile stays registered.
  py::list workers;
  for (py::handle pair : pairs) {
    py::object id = pair[py::int_(0)];
    clients.attr("pop")(id);
    // The None default lets a client without a setup entry be closed as well.
    setups.attr("pop")(id, py::none());
    workers.append(self.attr("_close_single_policy")(id, pair[py::int_(1)]));
  }
  co_await gather_all(workers);
  info("Closed all remote policy connections");
  co_return py::none();
}

}  // namespace

void add_bulk(nuvra::Class& c) {
  c.method("update_all_policies", {"self", "model_path: str"}, [](py::object self, py::object model_path) -> nuvra::Task {
    // This lambda is a plain function and not a coroutine, so the check runs before fan_out is
    // even created.
    nuvra::require_str(model_path, "model_path");
    return fan_out(self, Kind::kUpdate, model_path);
  });
  c.method("get_all_policy_info", {"self"}, [](py::object self) { return fan_out(self, Kind::kInfo, py::none()); });
  c.method("reset_all_policies", {"self"}, [](py::object self) { return fan_out(self, Kind::kReset, py::none()); });
  c.method("close_all", {"self"}, close_all);
  // The underscored names registered from here on are looked up as strings by fan_out and
  // close_all; renaming one means changing it there too.
  c.method("_update_single_policy", {"self", "policy_id: str", "model_path: str"},
           [](py::object self, py::object policy_id, py::object model_path) -> nuvra::Task {
             nuvra::require_str(policy_id, "policy_id");
             nuvra::require_str(model_path, "model_path");
             return single(self, policy_id, Kind::kUpdate, model_path);
           });
  c.method("_get_single_policy_info", {"self", "policy_id: str"}, [](py::object self, py::object policy_id) -> nuvra::Task {
    nuvra::require_str(policy_id, "policy_id");
    return single(self, policy_id, Kind::kInfo, py::none());
  });
  c.method("_reset_single_policy", {"self", "policy_id: str"}, [](py::object self, py::object policy_id) -> nuvra::Task {
    nuvra::require_str(policy_id, "policy_id");
    return single(self, policy_id, Kind::kReset, py::none());
  });
  c.method("_close_single_policy", {"self", "policy_id: str", "client: ClientInterface"},
           [](py::object, py::object policy_id, py::object client) -> nuvra::Task {
             nuvra::require_str(policy_id, "policy_id");
             return close_single(policy_id, client);
           });
}

}  // namespace mindwarden
