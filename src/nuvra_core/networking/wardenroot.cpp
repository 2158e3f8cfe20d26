// BaseMgr: the base of every resource manager. Construction, the registry and its queries, the
// per-resource accessors, ids and ports. Every internal call goes through the object, so a
// subclass's replacement is used.
#include "nuvra_core/networking/wardenroot.h"

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/member_text.h"
#include "runtime/walks.h"

using namespace pybind11::literals;

namespace wardenroot {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.wardenroot");
  return l;
}

py::object status(const char* name) {
  return nuvra::import("nuvra_core.networking.phaselist", "SimStatus").attr(name);
}

bool is_stop_status(py::handle value) {
  return value.equal(status("SIM_STOPPING")) || value.equal(status("SIM_STOPPED"));
}

void log_for(int level, py::handle id, const std::string& line) {
  log().log(level, nuvra::prefixed(nuvra::str_text(id), line));
}

void sink(const char* category_sub, py::dict data) {
  nuvra::import("nuvra_core.singletons.pulseledger", "pulseledger")
      .attr("sink")("category"_a = "resource-mgr", "category_sub"_a = category_sub, "data"_a = data);
}

namespace {

void init(py::object self, py::object config) {
  self.attr("_is_ready") = false;
  self.attr("config") = config;
  self.attr("sims") = py::dict();
  py::object timeout = config.attr("target").attr("config").attr("watchdog_timeout");
  py::object watchdog = nuvra::import("nuvra_core.networking.watchdog", "Watchdog")("mgr"_a = self, "timeout"_a = timeout);
  self.attr("watchdog_thread") = watchdog;
  watchdog.attr("start")();
  try {
    self.attr("resource_name") = "sim";
    log().debug("SimMgr is ready");
    self.attr("_is_ready") = true;
    self.attr("event_loop") = nuvra::import("nuvra_core.utils.loopkit", "get_or_create_event_loop")();
    self.attr("resource_cls") = py::none();
  } catch (...) {
    nuvra::park_if_thread_exit();
    // A manager that never came to be leaves no thread behind.
    watchdog.attr("stop")();
    throw;
  }
}

py::object generate_sim_id(py::object self) {
  std::string digits = nuvra::str_text(nuvra::import("uuid", "uuid4")().attr("hex"));
  std::string digest = nuvra::str_text(nuvra::import("hashlib", "md5")(py::bytes(digits)).attr("hexdigest")());
  return py::str(nuvra::str_text(self.attr("resource_name")) + "-" + digest.substr(0, 10));
}

py::object get_sim(py::object self, py::object sim_id) { return self.attr("sims")[sim_id]; }

py::object lookup(py::object self, py::object sim_id) {
  py::object sims = self.attr("sims");
  if (!sims.contains(sim_id)) nuvra::plain_error("Sim '" + nuvra::str_text(sim_id) + "' not found");
  return sims[sim_id];
}

// The shape of the four accessors: the target's answer, or None after an error line.
template <class F>
py::object guarded(py::handle sim_id, const std::string& what, F body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log_for(kError, sim_id, what + nuvra::str_text(e.value()));
    return py::none();
  }
}

std::string resource_kind(py::handle self) { return nuvra::str_text(self.attr("resource_name")); }

py::object sim_get_address(py::object self, py::object sim_id) {
  nuvra::require_str(sim_id, "sim_id", "sim_get_address");
  return guarded(sim_id, "Error getting sim address: ",
                 [&] { return py::object(self.attr("_get_sim")(sim_id).attr("get_address")()); });
}

py::object sim_get_status(py::object self, py::object sim_id) {
  return guarded(sim_id, "Error getting " + resource_kind(self) + " status: ",
                 [&] { return py::object(self.attr("_get_sim")(sim_id).attr("get_status")()); });
}

py::object sim_get_status_ts(py::object self, py::object sim_id) {
  return guarded(sim_id, "Error getting " + resource_kind(self) + " status ts: ",
                 [&] { return py::object(self.attr("_get_sim")(sim_id).attr("get_status_ts")()); });
}

void sim_set_status(py::object self, py::object sim_id, py::object value) {
  nuvra::require_str(sim_id, "sim_id", "sim_set_status");
  guarded(sim_id, "Error setting " + resource_kind(self) + " status: ", [&] {
    self.attr("_get_sim")(sim_id).attr("set_status")(value);
    return py::none();
  });
}

py::list get_sims_ids(py::object self, py::object wanted, py::object status_exclude) {
  if (wanted.is_none())
    return self.attr("get_sims_ids")("status"_a = status("SIM_STOPPING"), "status_exclude"_a = true);
  const bool exclude = py::bool_(status_exclude);
  py::list ids;
  for (auto [id, target] : nuvra::dict_entries(self.attr("sims"))) {
    const bool equal = py::object(target.attr("get_status")()).equal(wanted);
    if (equal != exclude) ids.append(id);
  }
  return ids;
}

py::object get_sims(py::object self, py::object wanted) {
  py::object sims = self.attr("sims");
  if (wanted.is_none()) return sims;
  py::dict found;
  for (auto [id, target] : nuvra::dict_entries(sims))
    if (py::object(target.attr("get_status")()).equal(wanted)) found[id] = target;
  return found;
}

// Completes without suspending: the reuse scan and registration in create() must not interleave.
nuvra::Task get_free_port(py::object self) {
  py::object type = self.attr("config").attr("target").attr("type");
  if (type.equal(nuvra::import("nuvra_core.drillkinds", "TrainerTargetEnum").attr("KUBERNETES_JOB"))) co_return 1337;
  co_return nuvra::import("nuvra_core.networking.wirekit", "get_free_port")();
}

py::object handle_exception(py::object self, py::object e) {
  py::object id = nuvra::attr_or(self, "id", py::str("unknown"));
  py::object sim = nuvra::attr_or(self, "sim", py::none());
  if (!sim.is_none()) sim.attr("stop")();
  nuvra::plain_error("[" + nuvra::str_text(id) + "] " + nuvra::str_text(e));
}

void sim_create_client(py::object, py::object protocol, py::object sim_id, py::object sim_name, py::object) {
  nuvra::require_str(protocol, "protocol", "sim_create_client");
  nuvra::require_str_or_none(sim_id, "sim_id", "sim_create_client");
  nuvra::require_str_or_none(sim_name, "sim_name", "sim_create_client");
  nuvra::raise(PyExc_NotImplementedError,
               "SimMgr is an abstract class, please implement the sim_create_client method in the derived class");
}

}  // namespace

void add_registry(nuvra::Class& c) {
  c.init({"self", "config: TrainerConfig"}, init)
      .method("is_ready", {"self"}, [](py::object self) -> py::object { return self.attr("_is_ready"); })
      .method("get_sim", {"self", "sim_id: str"}, get_sim)
      .method("handle_exception", {"self", "e"}, handle_exception)
      .method("generate_sim_id", {"self"}, generate_sim_id)
      .method("sim_get_address", {"self", "sim_id: str"}, sim_get_address)
      .method("sim_create_client",
              {"self", "protocol: str = 'grpc'", "sim_id: Optional[str] = None", "sim_name: Optional[str] = None",
               "env_init: Union[dict, str, None] = None"},
              sim_create_client)
      .method("get_sims_ids", {"self", "status: Optional[SimStatus] = None", "status_exclude: bool = False"},
              get_sims_ids)
      .method("get_sims", {"self", "status: Optional[SimStatus] = None"}, get_sims)
      .method("sim_get_status_ts", {"self", "sim_id: str"}, sim_get_status_ts)
      .method("sim_get_status", {"self", "sim_id: str"}, sim_get_status)
      .method("sim_set_status", {"self", "sim_id: str", "status: SimStatus"}, sim_set_status)
      .method("_get_sim", {"self", "sim_id: str"}, lookup)
      .method("get_free_port", {"self"}, get_free_port);
}

}  // namespace wardenroot

NUVRA_MODULE(wardenroot, m) {
  m.doc() = "BaseMgr: the registry, readiness wait and life cycle that every resource manager shares.";
  m.attr("TrainerConfig") = nuvra::import("nuvra_core.config.drillsetup", "TrainerConfig");
  m.attr("TrainerTargetEnum") = nuvra::import("nuvra_core.drillkinds", "TrainerTargetEnum");
  m.attr("SimStatus") = nuvra::import("nuvra_core.networking.phaselist", "SimStatus");
  m.attr("SimStrategy") = nuvra::import("nuvra_core.networking.strategy", "SimStrategy");
  m.attr("Watchdog") = nuvra::import("nuvra_core.networking.watchdog", "Watchdog");
  m.attr("pulseledger") = nuvra::import("nuvra_core.singletons.pulseledger", "pulseledger");
  m.attr("logger") = wardenroot::log().object();
  nuvra::Class c(m, "BaseMgr");
  c.doc("The base of every resource manager: a registry of target objects by resource id, the readiness "
        "wait, creation, reuse and stopping. Subclasses set resource_name and resource_cls after this "
        "constructor and supply sim_create_client.");
  wardenroot::add_registry(c);
  wardenroot::add_wait(c);
  wardenroot::add_life(c);
  c.build();
  py::object cls = m.attr("BaseMgr");
  static const std::pair<const char*, const char*> kDocs[] = {
      {"sim_get_address", "Get the address of the sim instance"},
      {"get_sims_ids",
       "Get the sim ids and allow filtering by status\n\n"
       ":param status: the status to filter on\n"
       ":param status_exclude: if True, exclude the status from the list else we filter on it\n"
       ":return: a list of sim ids"},
      {"get_sims", "Get the sims and allow filtering by status"},
      {"sim_get_status_ts", "Get the timestamp of the last status change"},
      {"sim_get_status", "Get the status of the sim instance"},
      {"sim_set_status", "Set the status of the sim instance"},
      {"get_free_port", "Find a free port on the host system that we can bind to"},
      {"create", "Create a new sim instance"},
      {"create_with_client", "Create a new sim instance and attach a client to it"},
      {"sim_stop", "Stop the given sim instance"},
      {"stop_all", "Stop all the sim instances in multiple processes asynchronously"},
      {"sim_set_status_all", "Set the status of all the sim instances"},
  };
  for (const auto& [name, doc] : kDocs) cls.attr(name).attr("__doc__") = doc;
  // Marked abstract for readers and tools; BaseMgr's metaclass is type, so nothing enforces it.
  nuvra::import("abc", "abstractmethod")(cls.attr("__dict__")["sim_create_client"]);
}
