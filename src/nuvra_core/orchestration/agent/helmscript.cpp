// nuvra_core.orchestration.agent.helmscript: AgentControllerJson, a controller without user code.
#include "runtime/hooks.h"
#include "runtime/module.h"

namespace {

nuvra::Task nothing(py::object) { co_return py::none(); }
nuvra::Task nothing_for_step(py::object, py::object, py::object) { co_return py::none(); }
// The next hook reads what this one gives: the sensors go on unchanged.
nuvra::Task sensors_back(py::object, py::object sensors) { co_return sensors; }

void init_controller(py::object self, py::args, py::kwargs) {
  self.attr("action_space") = py::none();
  self.attr("observation_space") = py::none();
  self.attr("scenario") = py::none();
}

}  // namespace

NUVRA_MODULE(helmscript, m) {
  m.doc() = "A controller that answers every hook with nothing, for orchestrations without controller code.";
  m.attr("AgentController") = nuvra::import("nuvra_core.orchestration.agent.helmbrain", "AgentController");
  const std::vector<std::string> step = {"self", "transformed_sensors: dict", "action"};
  nuvra::HookMaker hooks(m, "AgentControllerJson");
  nuvra::Class(m, "AgentControllerJson", {m.attr("AgentController")})
      .init({"self", "*args", "**kwargs"}, init_controller)
      .attr("compute_action", hooks.hook("compute_action", step, nothing_for_step))
      .attr("transform_sensors", hooks.hook("transform_sensors", {"self", "sensors"}, sensors_back))
      .attr("filtered_observation_space", hooks.hook("filtered_observation_space", {"self"}, nothing))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", step, nothing_for_step))
      .attr("compute_termination", hooks.hook("compute_termination", step, nothing_for_step))
      .attr("filtered_sensor_space", hooks.hook("filtered_sensor_space", {"self"}, nothing))
      .method("to_json", {"self"},
              [](py::object self) {
                return nuvra::import("nuvra_core.networking.textpacker", "SerializerJson")
                    .attr("serialize_cls")(py::type::of(self));
              })
      .attr("from_json", hooks.static_method("from_json", {"data: dict"}, [m](py::object) {
        return m.attr("AgentControllerJson")();
      }))
      .build();
}
