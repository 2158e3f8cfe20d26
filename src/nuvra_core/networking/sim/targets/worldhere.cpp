// The local simulator target: a simulator the user starts and stops himself, only connected to at
// the address of the configuration's local section.
#include "runtime/argcheck.h"
#include "runtime/component_targets.h"
#include "runtime/module.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.sim.targets.worldhere");
  return l;
}

void init_target(py::object self, py::object id, py::object config, py::object port, py::object) {
  const long number = nuvra::checked_target_port(id, port);
  nuvra::import("nuvra_core.networking.strategy", "SimStrategy").attr("__init__")(self);
  self.attr("id") = id;
  self.attr("config") = config.attr("target").attr("local");
  self.attr("port") = number;
  // The user's simulator is running already: it counts as started from the outset.
  self.attr("_status") = nuvra::import("nuvra_core.networking.phaselist", "SimStatus").attr("SIM_STARTED");
}

}  // namespace

NUVRA_MODULE(worldhere, m) {
  m.doc() = "SimLocal: the target of a simulator that the user runs at the configured local address.";
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")("nuvra_core.networking.sim.targets.worldhere");
  nuvra::set_target_signature_globals(m);
  nuvra::Class(m, "SimLocal", {m.attr("SimStrategy")})
      .doc("A simulator the user starts and stops himself, reached at `config.target.local.address`. "
           "Starting, stopping and logs are left to the user; the target is started from construction.")
      .init({"self", "id: str", "config: TrainerConfig", "port: int",
             "_resource_config: ResourcesConfig = _DEFAULT_RESOURCE_CONFIG"},
            init_target)
      .method("get_id", {"self"}, [](py::object self) -> py::object { return self.attr("id"); })
      .method("get_address", {"self"}, [](py::object self) -> py::object { return self.attr("config").attr("address"); })
      .method("start", {"self", "version: str = 'latest'"},
              [](py::object, py::object version) {
                nuvra::require_type(version, &PyUnicode_Type, "version");
                log().warning("Local environment - not starting the simulator, start it manually");
              })
      .method("stop", {"self"}, [](py::object) { log().warning("Local environment - not stopping the simulator"); })
      .method("print_logs", {"self"}, [](py::object) { log().warning("Local environment - logs are not available"); })
      .staticmethod("ensure_is_available", {}, []() { return true; })
      .build();
}
