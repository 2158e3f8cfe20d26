// SimMgr: the manager of a run's simulators. It picks the target class from the configured target
// type, checks once that this kind of hosting is usable, and attaches simulator clients.
#include "runtime/argcheck.h"
#include "runtime/managers.h"
#include "runtime/member_text.h"
#include "runtime/module.h"

using namespace pybind11::literals;

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.sim.worldwarden");
  return l;
}

py::module_ self_module() { return py::module_::import("nuvra_core.networking.sim.worldwarden"); }

py::object target_class(py::handle config) {
  py::object kinds = nuvra::import("nuvra_core.drillkinds", "TrainerTargetEnum");
  static const std::pair<const char*, const char*> kClasses[] = {
      {"DOCKER", "SimDocker"}, {"KUBERNETES_JOB", "SimKubernetes"}, {"LOCAL", "SimLocal"}};
  for (const auto& [member, cls] : kClasses)
    if (py::object(config.attr("target").attr("type")).equal(kinds.attr(member))) return self_module().attr(cls);
  nuvra::plain_error("Unknown compute: " + nuvra::member_text(config.attr("target").attr("type")));
}

void init(py::object self, py::object config) {
  nuvra::import("nuvra_core.networking.wardenroot", "BaseMgr").attr("__init__")(self, config);
  nuvra::finish_manager_init(self, [&] {
    self.attr("resource_name") = "sim";
    py::object cls = target_class(self.attr("config"));
    self.attr("resource_cls") = cls;
    cls.attr("ensure_is_available")();
  });
}

py::object sim_create_client(py::object self, py::object protocol, py::object sim_id, py::object sim_name,
                             py::object env_init, py::object version) {
  nuvra::require_str(protocol, "protocol", "sim_create_client");
  nuvra::require_str_or_none(sim_id, "sim_id", "sim_create_client");
  nuvra::require_str_or_none(sim_name, "sim_name", "sim_create_client");
  nuvra::require_type_or_none(env_init, &PyDict_Type, "env_init", "sim_create_client");
  if (env_init.is_none()) env_init = py::dict();  // each client its own empty mapping
  nuvra::require_str_or_none(version, "version", "sim_create_client");
  return nuvra::attach_client(self, sim_id, sim_name, log(),
                              [&](py::object run_id, py::object id, py::object name, py::object address) {
                                return self_module().attr("client_make")(run_id, id, name, address, env_init,
                                                                         "protocol"_a = protocol);
                              });
}

// The base's steps, with the empty text as the default version.
nuvra::Task create_with_client(py::object self, py::object protocol, py::object sim_name, py::object env_init,
                               py::object version) {
  py::object base = nuvra::import("nuvra_core.networking.wardenroot", "BaseMgr");
  py::object pair = co_await base.attr("create_with_client")(self, protocol, sim_name, env_init, version);
  co_return pair;
}

}  // namespace

NUVRA_MODULE(worldwarden, m) {
  m.doc() = "SimMgr: the simulators of a run, local, in Docker or in a pod, each with an attached client.";
  m.attr("BaseMgr") = nuvra::import("nuvra_core.networking.wardenroot", "BaseMgr");
  m.attr("Client") = nuvra::import("nuvra_core.networking.sim.client", "Client");
  m.attr("client_make") = nuvra::import("nuvra_core.networking.sim.client", "make");
  m.attr("SimDocker") = nuvra::import("nuvra_core.networking.sim.targets.worldcrate", "SimDocker");
  m.attr("SimKubernetes") = nuvra::import("nuvra_core.networking.sim.targets.worldpod", "SimKubernetes");
  m.attr("SimLocal") = nuvra::import("nuvra_core.networking.sim.targets.worldhere", "SimLocal");
  m.attr("settings") = nuvra::import("nuvra_core.settings", "settings");
  m.attr("SimStatus") = nuvra::import("nuvra_core.networking.phaselist", "SimStatus");
  m.attr("TrainerConfig") = nuvra::import("nuvra_core.config.drillsetup", "TrainerConfig");
  m.attr("logger") = log().object();
  py::object cls =
      nuvra::Class(m, "SimMgr", {m.attr("BaseMgr")})
          .doc("The manager of a run's simulators: SimDocker, SimKubernetes or SimLocal by the configured "
               "target type, each simulator handed out with a client of the simulator protocol.")
          // Simulator clients take the environment initialisation, a dictionary.
          .attr("_env_init_type", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type)))
          .init({"self", "config: TrainerConfig"}, init)
          .method("sim_create_client",
                  {"self", "protocol: str = 'grpc'", "sim_id: Optional[str] = None", "sim_name: Optional[str] = None",
                   "env_init: Optional[dict] = None", "version: Optional[str] = None"},
                  sim_create_client)
          .method("create_with_client",
                  {"self", "protocol: str = 'grpc'", "sim_name: Optional[str] = None",
                   "env_init: Union[dict, str, None] = None", "version: str = ''"},
                  create_with_client)
          .build();
  cls.attr("sim_create_client").attr("__doc__") = "Attach a client to the sim instance";
  cls.attr("create_with_client").attr("__doc__") = "Create a new sim instance and attach a client to it";
  // An override of the base's abstract step, marked as such for readers and tools.
  cls.attr("sim_create_client").attr("__override__") = true;
}
