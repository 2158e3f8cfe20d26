// nuvra_core.networking.remote_policy.mindwarden: RemotePolicyMgr, one remote-policy client per
// policy id. Registrations change only with no await between their two registries, and a client
// is taken out before it is closed, so racing removals never close one client twice.
#include <exception>
#include <optional>

#include "nuvra_core/networking/remote_policy/mindwarden.h"
#include "runtime/argcheck.h"
#include "runtime/truth.h"
#include "runtime/urls.h"

using namespace pybind11::literals;

namespace mindwarden {
namespace {

// Builds the ValueError without raising it; forward sets it as the pending Python error and
// throws.
py::object not_found(const std::string& policy_id) {
  return nuvra::import("builtins", "ValueError")("Policy " + policy_id + " not found");
}

void init(py::object self, py::object config) {
  // BaseMgr's own state is a trainer's (watchdog, simulators): a policy manager needs none of it.
  self.attr("config") = config;
  // Insertion order matters in this registry: a removal that has to be undone puts its entry back
  // at its old position.
  self.attr("_clients") = py::dict();
  // The configuration each client was made with, under the same policy id as its client.
  self.attr("_callersetups") = py::dict();
  self.attr("_creating") = py::dict();  // policy id -> future of the client being made
}

// Returns the one client of an id, however many calls ask for it at once. The first call makes it
// and leaves a future in _creating; the others wait on that future and then go round the loop
// again to pick the client up from _clients. A callersetup given for an id that already has a
// client has no effect.
nuvra::Task create_body(py::object self, py::object policy_id, py::object callersetup) {
  const std::string id = nuvra::str_text(policy_id);
  py::dict clients = self.attr("_clients"), creating = self.attr("_creating");
  for (;;) {
    if (clients.contains(policy_id)) {
      warning("Policy " + id + " already exists, returning existing client");
      co_return py::object(clients[policy_id]);
    }
    if (!creating.contains(policy_id)) break;
    // Another creation for this id is under way: its client is this call's too.
    py::object future = creating[policy_id];
    bool first_cancelled = false;
    try {
      // Shielded, because cancelling one waiter would otherwise cancel the future that the
      // creating call and the other waiters share.
      co_await nuvra::import("asyncio", "shield")(future);
    } catch (py::error_already_set& e) {
      // Only a cancelled future means that the creating call gave up. A future still pending means
      // this waiter itself was interrupted, and one holding an exception means the creation
      // failed: both are passed on to the caller.
      if (!nuvra::truth(future.attr("done")()) || !nuvra::truth(future.attr("cancelled")())) throw;
      first_cancelled = true;
    }
    // Looks again from the top: the first waiter to get here finds neither a client nor a future
    // and becomes the creator, and later ones wait on its future.
    if (first_cancelled) continue;
  }
  py::object configuration = nuvra::truth(callersetup) ? callersetup : py::object(self.attr("config"));
  py::object future = nuvra::import("asyncio", "get_running_loop")().attr("create_future")();
  // No await lies between the check of _creating and this line, so two calls on the event loop
  // cannot both become creator of one id.
  creating[policy_id] = future;
  py::object client;
  std::exception_ptr failure;
  try {
    // Called through the Python attribute, so a subclass that overrides _create_client is
    // honoured.
    client = co_await self.attr("_create_client")(policy_id, configuration);
    clients[policy_id] = client;
    py::dict(self.attr("_callersetups"))[policy_id] = configuration;
    info("Created remote policy client for " + id);
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) {
      error("Failed to create remote policy client for " + id + ": " + nuvra::redacted_text(nuvra::str_text(e.value())));
      // Waiters get the same exception object that this call raises.
      future.attr("set_exception")(e.value());
      future.attr("exception")();  // retrieved: a failure nobody else awaited is not reported again
    } else {
      // Marks the attempt as abandoned rather than failed, which is the state that sends waiters
      // round their loop again.
      future.attr("cancel")();
    }
    failure = std::current_exception();
  }
  // Runs on success and failure alike, before the call ends: an entry left here would make later
  // calls wait on a finished attempt instead of starting a new one.
  creating.attr("pop")(policy_id, py::none());
  if (failure) std::rethrow_exception(failure);
  // Waiters resume on a later turn of the event loop, when the client is already in _clients and
  // the future is gone from _creating.
  future.attr("set_result")(client);
  co_return client;
}

// Makes a client and connects it; a client whose make raised is closed before the error goes on.
nuvra::Task create_client_body(py::object policy_id, py::object config) {
  py::object cls = nuvra::import("nuvra_core.networking.remote_policy.client", "RemotePolicyClient");
  py::object client = cls("policy_id"_a = policy_id, "config"_a = config);
  std::optional<py::error_already_set> failure;
  try {
    co_await client.attr("make")(config.attr("remote_url"));
  } catch (py::error_already_set& e) {
    // Kept for later because C++ allows no co_await inside a catch handler, and the close below
    // has to be awaited.
    failure = std::move(e);
  }
  if (!failure) co_return client;
  // Nobody holds a client whose make failed: its connection and reply reader end here.
  try {
    co_await client.attr("close")();
  } catch (py::error_already_set& e) {
    // An ordinary error from close is dropped so that the caller sees why make failed; anything
    // outside Exception, such as a cancellation, goes out in its place.
    if (!e.matches(PyExc_Exception)) throw;
  }
  throw *failure;
}

// Puts an entry back where it stood, unless the id was registered again meanwhile.
void put_back(py::dict registry, size_t position, py::handle key, py::handle value) {
  if (registry.contains(key)) return;
  // A Python dict only appends new keys, so the order is restored by rebuilding it: with a and c
  // left, putting b back at position 1 gives a, b, c.
  py::list items(registry.attr("items")());
  // The registry may have shrunk during the await: position 3 with one entry left becomes 1, the
  // end.
  items.insert(static_cast<py::ssize_t>(std::min(position, py::len(items))), py::make_tuple(key, value));
  // Emptied and refilled in place, so that self and every other holder keep the same dict object.
  registry.clear();
  for (py::handle item : items) registry[item[py::int_(0)]] = item[py::int_(1)];
}

nuvra::Task remove_body(py::object self, py::object policy_id) {
  const std::string id = nuvra::str_text(policy_id);
  py::dict clients = self.attr("_clients"), setups = self.attr("_callersetups");
  if (!clients.contains(policy_id)) {
    warning("Policy " + id + " not found");
    co_return false;
  }
  // Position of the id among the clients, taken before the pop: 1 for b in a, b, c.
  size_t index = 0;
  for (auto item : clients) {
    if (item.first.equal(policy_id)) break;
    ++index;
  }
  // Taken out before the first await, so a second removal of this id returns false at the check
  // above.
  py::object client = clients.attr("pop")(policy_id);
  // Noted separately because the pop below gives None both for a missing setup and for a stored
  // None.
  const bool had_setup = setups.contains(policy_id);
  py::object setup = setups.attr("pop")(policy_id, py::none());
  std::string failure;
  std::exception_ptr escaped;
  try {
    co_await client.attr("close")();
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) failure = nuvra::redacted_text(nuvra::str_text(e.value()));
    else escaped = std::current_exception();
  }
  if (!failure.empty() || escaped) {
    // Not closed: the client stays registered, for a later removal to close.
    put_back(clients, index, policy_id, client);
    if (had_setup) put_back(setups, index, policy_id, setup);
    // Thrown only after both registries have been restored.
    if (escaped) std::rethrow_exception(escaped);
    error("Failed to remove remote policy client for " + id + ": " + failure);
    co_return false;
  }
  info("Removed remote policy client for " + id);
  co_return true;
}

// An unknown id gives None, not an error.
nuvra::Task get_body(py::object self, py::object policy_id) {
  co_return py::dict(self.attr("_clients")).attr("get")(policy_id);
}

// A new list of the ids, in registration order; changing it leaves the registry alone.
nuvra::Task list_body(py::object self) { co_return py::list(self.attr("_clients")); }

enum class Call { kCompute, kUpdate, kInfo, kReset };

// Shared path of the four per-policy calls: looks the client up, awaits the matching method and
// returns its answer. The local reference keeps the client object alive during the await even if
// it is removed meanwhile.
nuvra::Task forward(py::object self, py::object policy_id, Call call, py::object argument) {
  py::object client = co_await self.attr("get_policy")(policy_id);
  if (!nuvra::truth(client)) {
    PyErr_SetObject(PyExc_ValueError, not_found(nuvra::str_text(policy_id)).ptr());
    throw py::error_already_set();
  }
  py::object answer;
  switch (call) {
    case Call::kCompute: answer = co_await client.attr("compute_action")(argument); break;
    case Call::kUpdate: answer = co_await client.attr("update_policy")(argument); break;
    case Call::kInfo: answer = co_await client.attr("get_policy_info")(); break;
    case Call::kReset: answer = co_await client.attr("reset")(); break;
  }
  // Answers of compute_action and reset are passed on unchecked.
  if (call == Call::kUpdate || call == Call::kInfo) require_dict_answer(answer);
  co_return answer;
}

// Works without awaiting. A client still being made is not counted, since it enters _clients only
// once its make has succeeded.
py::object get_status(py::object self) {
  py::dict clients = self.attr("_clients");
  py::object config = self.attr("config");
  py::object summary = py::none();
  if (nuvra::truth(config))
    summary = py::dict("remote_url"_a = config.attr("remote_url"), "timeout"_a = config.attr("timeout"),
                       "max_retries"_a = config.attr("max_retries"));
  return py::dict("total_policies"_a = py::len(clients), "policy_ids"_a = py::list(clients), "config"_a = summary);
}

void init_class(py::module_& m) {
  // The base class is imported while this module loads, so a failing import there fails this one
  // too.
  nuvra::Class c(m, "RemotePolicyMgr", {nuvra::import("nuvra_core.networking.wardenroot", "BaseMgr")});
  c.doc("Keeps one remote-policy client per policy id: makes, hands out, forwards to and closes them.");
  c.init({"self", "config: ClientConfig"}, init);
  // Ids and model paths are checked at the call, before a coroutine exists.
  c.method("create_policy", {"self", "policy_id: str", "callersetup: Optional[ClientConfig] = None"},
           [](py::object self, py::object policy_id, py::object callersetup) -> nuvra::Task {
             nuvra::require_str(policy_id, "policy_id");
             nuvra::name_text(policy_id, "policy_id", "create_policy");  // ids name policies
             return create_body(self, policy_id, callersetup);
           });
  c.method("_create_client", {"self", "policy_id: str", "config: ClientConfig"},
           [](py::object, py::object policy_id, py::object config) -> nuvra::Task {
             nuvra::require_str(policy_id, "policy_id");
             return create_client_body(policy_id, config);
           });
  c.method("remove_policy", {"self", "policy_id: str"}, [](py::object self, py::object policy_id) -> nuvra::Task {
    nuvra::require_str(policy_id, "policy_id");
    return remove_body(self, policy_id);
  });
  c.method("get_policy", {"self", "policy_id: str"}, [](py::object self, py::object policy_id) -> nuvra::Task {
    nuvra::require_str(policy_id, "policy_id");
    return get_body(self, policy_id);
  });
  c.method("list_policies", {"self"}, list_body);
  c.method("compute_action", {"self", "policy_id: str", "inputs: Any"},
           [](py::object self, py::object policy_id, py::object inputs) -> nuvra::Task {
             nuvra::require_str(policy_id, "policy_id");
             return forward(self, policy_id, Call::kCompute, inputs);
           });
  c.method("update_policy", {"self", "policy_id: str", "model_path: str"},
           [](py::object self, py::object policy_id, py::object model_path) -> nuvra::Task {
             nuvra::require_str(policy_id, "policy_id");
             nuvra::require_str(model_path, "model_path");
             return forward(self, policy_id, Call::kUpdate, model_path);
           });
  c.method("get_policy_info", {"self", "policy_id: str"}, [](py::object self, py::object policy_id) -> nuvra::Task {
    nuvra::require_str(policy_id, "policy_id");
    return forward(self, policy_id, Call::kInfo, py::none());
  });
  c.method("reset_policy", {"self", "policy_id: str"}, [](py::object self, py::object policy_id) -> nuvra::Task {
    nuvra::require_str(policy_id, "policy_id");
    return forward(self, policy_id, Call::kReset, py::none());
  });
  c.method("get_status", {"self"}, get_status);
  add_bulk(c);
  c.build();
}

}  // namespace

const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l("nuvra_core.networking.remote_policy.mindwarden");
  return l;
}
// The text goes in as an argument of "%s", so a percent sign in it, as in "50% done", is not read
// as a format.
void info(const std::string& text) { logger().log(nuvra::StdLogger::kInfo, "%s", text); }
void warning(const std::string& text) { logger().log(nuvra::StdLogger::kWarning, "%s", text); }
void error(const std::string& text) { logger().log(nuvra::StdLogger::kError, "%s", text); }

// Answers of update_policy and get_policy_info: a dict, or None.
void require_dict_answer(py::handle answer) {
  // The check is exact: a subclass such as OrderedDict is refused with a TypeError.
  if (!answer.is_none() && !PyDict_CheckExact(answer.ptr()))
    nuvra::type_error("Expected a dict or None from the remote policy client, got " + nuvra::type_name(answer));
}

}  // namespace mindwarden

NUVRA_MODULE(mindwarden, m) {
  m.doc() = "The manager of remote-policy clients, one per policy id.";
  // The same logger the functions above write to, so a level or handler set on it from Python
  // applies to them.
  m.attr("logger") = mindwarden::logger().object();
  m.attr("ClientConfig") = nuvra::import("nuvra_core.networking.remote_policy.callersetup", "ClientConfig");
  m.attr("ClientInterface") = nuvra::import("nuvra_core.networking.remote_policy.callerhatch", "ClientInterface");
  mindwarden::init_class(m);
}
