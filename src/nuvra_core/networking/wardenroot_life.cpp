// Creating, reusing and stopping resources, the bulk status update and the saved state.
#include "nuvra_core/networking/wardenroot.h"

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/member_text.h"
#include "runtime/walks.h"

using namespace pybind11::literals;

namespace wardenroot {
namespace {

std::string kind(py::handle self) { return nuvra::str_text(self.attr("resource_name")); }

py::object status_value(py::handle target) { return target.attr("get_status")().attr("value"); }

py::dict states_of(py::handle sims) {
  py::dict states;
  for (auto [id, target] : nuvra::dict_entries(sims)) states[id] = status_value(target);
  return states;
}

// A creation that failed after registration must not leave its container or pod running.
void abandon(py::handle self, py::handle id, py::handle target) {
  py::object sims = self.attr("sims");
  if (!sims.contains(id) || !py::object(sims[id]).is(target)) return;  // sim_stop took care of it
  try {
    target.attr("stop")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log_for(kError, id, "Error stopping sim: " + nuvra::str_text(e.value()));
  }
  if (sims.contains(id) && PyObject_DelItem(sims.ptr(), id.ptr()) != 0) throw py::error_already_set();
}

nuvra::Task create_new(py::object self, py::object version) {
  py::object id = self.attr("generate_sim_id")();
  py::object port = co_await self.attr("get_free_port")();
  py::object config = self.attr("config");
  py::object target = self.attr("resource_cls")(id, config, port);
  self.attr("sims")[id] = target;
  try {
    self.attr("sim_set_status")(id, status("SIM_REQUESTED"));
    log_for(kInfo, id, "Starting " + kind(self) + " (strategy: " + nuvra::member_text(config.attr("target").attr("type")) +
                           ")");
    target.attr("start")("version"_a = version);
    self.attr("sim_set_status")(id, status("SIM_INITIALIZING"));
    log_for(kInfo, id, "Awaiting " + kind(self) + " to be ready");
    co_await self.attr("wait_sim_ready")(id, config.attr("target").attr("config").attr("sim_timeout"));
    // The wait also ends when the resource was stopped meanwhile: that one is not handed out.
    py::object sims = self.attr("sims");
    const bool registered = sims.contains(id) && py::object(sims[id]).is(target);
    if (!registered || is_stop_status(target.attr("get_status")()))
      nuvra::plain_error("[" + nuvra::str_text(id) + "] " + kind(self) + " was stopped before it was ready");
  } catch (...) {
    nuvra::park_if_thread_exit();
    abandon(self, id, target);
    throw;
  }
  log_for(kDebug, id, kind(self) + " Ready");
  self.attr("sim_set_status")(id, status("SIM_STARTED"));
  py::dict event;
  event["sim_id"] = id;
  event["port"] = port;
  event["address"] = target.attr("get_address")();
  event["total_sims"] = py::len(self.attr("sims"));
  sink("create-new", event);
  co_return id;
}

nuvra::Task create(py::object self, py::object version) {
  nuvra::require_str(version, "version", "create");
  log().info("Creating " + kind(self));
  py::object sims = self.attr("sims");
  py::dict states = states_of(sims);
  py::dict request;
  request["resource_name"] = self.attr("resource_name");
  request["existing_sims_count"] = py::len(sims);
  request["existing_sims_states"] = states;
  sink("create-request", request);
  py::object disconnected = status("SIM_CLIENT_DISCONNECTED");
  for (auto [id, target] : nuvra::dict_entries(sims)) {
    if (!py::object(target.attr("get_status")()).equal(disconnected)) continue;
    log_for(kDebug, id, "Reusing sim");
    py::dict reuse;
    reuse["sim_id"] = id;
    reuse["reused_from_status"] = status_value(target);
    // Claimed before anything can suspend, so a concurrent create() does not hand it out again.
    self.attr("sim_set_status")(id, status("SIM_STARTED"));
    reuse["sim_address"] = target.attr("get_address")();
    reuse["all_sims_states"] = states;
    sink("create-reuse", reuse);
    co_return py::reinterpret_borrow<py::object>(id);
  }
  py::object id = co_await create_new(self, version);
  co_return id;
}

// The kind of env_init a manager's clients take (its `_env_init_type`), checked before anything is
// created; None is an empty mapping of this call's own, which a text kind reads as "".
py::object checked_env_init(py::handle self, py::object env_init) {
  py::object expected = nuvra::attr_or(self, "_env_init_type", py::none());
  const bool text_kind = expected.is(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  if (env_init.is_none()) return text_kind ? py::object(py::str("")) : py::object(py::dict());
  if (expected.is_none() || !PyType_Check(expected.ptr())) return env_init;
  nuvra::require_type(env_init, reinterpret_cast<PyTypeObject*>(expected.ptr()), "env_init", "create_with_client");
  return env_init;
}

nuvra::Task create_with_client(py::object self, py::object protocol, py::object sim_name, py::object env_init,
                               py::object version) {
  nuvra::require_str(protocol, "protocol", "create_with_client");
  nuvra::require_str_or_none(sim_name, "sim_name", "create_with_client");
  nuvra::require_str(version, "version", "create_with_client");
  py::object init = checked_env_init(self, env_init);
  py::object id = co_await self.attr("create")("version"_a = version);
  py::object client = self.attr("sim_create_client")(protocol, id, sim_name, init, version);
  if (client.is_none())
    nuvra::plain_error("[" + nuvra::str_text(id) + "] No client could be attached to the " + kind(self) + " (see the log)");
  co_await client.attr("init")();
  co_return py::make_tuple(id, client);
}

nuvra::Task sim_stop(py::object self, py::object sim_id) {
  nuvra::require_str(sim_id, "sim_id", "sim_stop");
  log_for(kInfo, sim_id, "Stopping " + kind(self));
  py::dict event;
  event["sim_id"] = sim_id;
  event["resource_name"] = self.attr("resource_name");
  event["remaining_sims"] = py::len(self.attr("sims")) - 1;
  sink("sim-stop", event);
  try {
    self.attr("sim_set_status")(sim_id, status("SIM_STOPPING"));
    py::object target = self.attr("_get_sim")(sim_id);
    if (PyObject_DelItem(py::object(self.attr("sims")).ptr(), sim_id.ptr()) != 0) throw py::error_already_set();
    target.attr("stop")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log_for(kError, sim_id, "Error stopping sim: " + nuvra::str_text(e.value()));
  }
  co_return py::none();
}

nuvra::Task stop_all(py::object self) {
  log().debug("Stopping all " + kind(self));
  log().debug("- Note: do not interrupt this, or you will have to clean the " + kind(self) + " manually");
  py::list ids = self.attr("get_sims_ids")();
  py::object sims = self.attr("sims");
  py::dict states;
  for (auto id : nuvra::items_snapshot(ids))
    if (sims.contains(id)) states[id] = status_value(sims[id]);
  py::dict event;
  event["resource_name"] = self.attr("resource_name");
  event["sim_ids_to_stop"] = ids;
  event["sim_states"] = states;
  sink("stop-all", event);
  py::list stops;
  for (auto id : nuvra::items_snapshot(ids)) stops.append(self.attr("sim_stop")(id));
  co_await nuvra::import("asyncio", "gather")(*stops);
  co_return py::none();
}

nuvra::Task sim_set_status_all(py::object self, py::object value) {
  log().debug("Setting status of all " + kind(self) + " to " + nuvra::member_text(value));
  py::list ids = self.attr("get_sims_ids")();
  for (auto id : nuvra::items_snapshot(ids)) self.attr("sim_set_status")(id, value);
  co_return py::none();
}

// The configuration's state is its model dump; set_state validates it back into a model.
py::dict get_state(py::object self) {
  py::dict state;
  state["sims"] = self.attr("sims");
  state["watchdog"] = self.attr("watchdog_thread").attr("get_state")();
  state["config"] = self.attr("config").attr("model_dump")();
  state["_is_ready"] = self.attr("_is_ready");
  return state;
}

// Everything is read and validated first, so a bad state changes nothing.
void set_state(py::object self, py::object state) {
  py::object sims = state["sims"];
  py::object watchdog = state["watchdog"];
  py::object config = py::type::of(self.attr("config")).attr("model_validate")(state["config"]);
  py::object ready = state["_is_ready"];
  self.attr("watchdog_thread").attr("set_state")(watchdog);
  self.attr("sims") = sims;
  self.attr("config") = config;
  self.attr("_is_ready") = ready;
}

}  // namespace

void add_life(nuvra::Class& c) {
  c.method("create", {"self", "version: str = 'latest'"}, create)
      .method("create_with_client",
              {"self", "protocol: str = 'grpc'", "sim_name: Optional[str] = None",
               "env_init: Union[dict, str, None] = None", "version: str = 'latest'"},
              create_with_client)
      .method("sim_stop", {"self", "sim_id: str"}, sim_stop)
      .method("stop_all", {"self"}, stop_all)
      .method("sim_set_status_all", {"self", "status: SimStatus"}, sim_set_status_all)
      .method("get_state", {"self"}, get_state)
      .method("set_state", {"self", "state: dict"}, set_state);
}

}  // namespace wardenroot
