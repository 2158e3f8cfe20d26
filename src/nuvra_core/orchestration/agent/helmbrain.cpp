// nuvra_core.orchestration.agent.helmbrain: AgentController, the hook interface of a programmed controller.
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/pickling.h"

namespace {

nuvra::Task sensors_back(py::object, py::object sensors) { co_return sensors; }

void init_controller(py::object self, py::args, py::kwargs) {
  self.attr("action_space") = py::none();
  self.attr("sensor_space") = py::none();
  self.attr("scenario") = py::none();
}

py::object to_json(py::object self) {
  return nuvra::import("nuvra_core.networking.textpacker", "SerializerJson").attr("serialize_cls")(py::type::of(self));
}

// The record names a class; the result is that class, which the caller instantiates.
py::object from_json(py::module_ m, py::object data) {
  py::dict ns;
  ns["AgentController"] = m.attr("AgentController");
  return nuvra::import("nuvra_core.networking.textunpacker", "DeserializerJson").attr("deserialize_cls")(data, ns);
}

}  // namespace

NUVRA_MODULE(helmbrain, m) {
  m.doc() = "The hook interface of a programmed controller.";
  m.attr("Scenario") = nuvra::import("nuvra_core.orchestration.scenario", "Scenario");
  const std::vector<std::string> step = {"self", "transformed_sensors: dict", "action"};
  nuvra::HookMaker hooks(m, "AgentController");
  nuvra::Class(m, "AgentController", {nuvra::import("abc", "ABC")})
      .doc("The interface of a programmed controller: its own code computes the action.")
      .init({"self", "*args", "**kwargs"}, init_controller)
      .attr("compute_action", hooks.abstract("compute_action", step, "The action to take."))
      .attr("transform_sensors", hooks.hook("transform_sensors", {"self", "sensors"}, sensors_back,
                                            "Turns raw sensors into the form the control logic uses."))
      .attr("filtered_sensor_space", hooks.abstract("filtered_sensor_space", {"self"},
                                                    "The sensors the control logic uses."))
      .attr("compute_success_criteria", hooks.abstract("compute_success_criteria", step,
                                                       "Whether the success criteria are met."))
      .attr("compute_termination",
            hooks.abstract("compute_termination", step, "Whether control must terminate."))
      .method("get_sim_sensor_space", {"self"}, [](py::object self) { return self.attr("sim_sensor_space"); })
      .method("set_sim_sensor_space", {"self", "sim_sensor_space"},
              [](py::object self, py::object space) { self.attr("sim_sensor_space") = space; })
      .method("get_action_space", {"self"}, [](py::object self) { return self.attr("action_space"); })
      .method("set_action_space", {"self", "action_space"},
              [](py::object self, py::object space) { self.attr("action_space") = space; })
      .method("is_controller", {"self"}, [](py::object) { return true; })
      .method("add_scenario", {"self", "scenario: Scenario"},
              [](py::object self, py::object scenario) { self.attr("scenario") = scenario; })
      .method("to_json", {"self"}, to_json)
      .attr("from_json", hooks.static_method("from_json", {"data: dict"},
                                             [m](py::object data) { return from_json(m, data); },
                                             "The class a record carries by value: read records from trusted "
                                             "sources only, as unpickling runs their code."))
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .method("__setstate__", {"self", "state"}, [](py::object self, py::object state) { nuvra::merge_attribute_state(self, state); })
      .method("__deepcopy__", {"self", "memo"}, [](py::object self, py::object) { return self; })
      .build();
}
