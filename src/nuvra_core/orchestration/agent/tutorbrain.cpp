// nuvra_core.orchestration.agent.tutorbrain: AgentTeacher, the hook interface of a learned skill.
#include <string>

#include "runtime/docstrings.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/pickling.h"
#include "runtime/ready_hooks.h"

namespace {

struct Names {
  nuvra::Name success{"compute_success_criteria"}, termination{"compute_termination"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// The base hooks finish at once.
py::object none_hook(py::handle, py::handle, py::handle) { return py::none(); }
py::object false_hook(py::handle, py::handle, py::handle) { return py::bool_(false); }
py::object sensors_back(py::handle, py::handle sensors, py::handle) {
  return py::reinterpret_borrow<py::object>(sensors);
}
py::object no_space(py::handle) { return py::none(); }

// Done only when both hooks say so; the overrides on the object are the ones awaited.
nuvra::Task is_compute_done(py::object self, py::object transformed_sensors, py::object action) {
  py::object success = co_await nuvra::await_method(self, names().success, transformed_sensors, action);
  if (!nuvra::truthy(success)) co_return success;
  co_return co_await nuvra::await_method(self, names().termination, transformed_sensors, action);
}

std::string text_form(py::object self) { return nuvra::prefixed_name(self, "Teacher: "); }

void init_teacher(py::object self, py::args, py::kwargs) {
  self.attr("action_space") = py::none();
  self.attr("sensor_space") = py::none();
  self.attr("scenario") = py::none();
}

}  // namespace

NUVRA_MODULE(tutorbrain, m) {
  m.doc() = "The hook interface of a learned skill (a teacher).";
  m.attr("Scenario") = nuvra::import("nuvra_core.orchestration.scenario.scenario", "Scenario");
  const std::vector<std::string> step = {"self", "transformed_sensors: dict", "action"};
  nuvra::HookMaker hooks(m, "AgentTeacher");
  py::object cls = nuvra::Class(m, "AgentTeacher", {nuvra::import("abc", "ABC")})
      .doc("The interface of a learned skill: derive from it and implement the abstract hooks.")
      .init({"self", "*args", "**kwargs"}, init_teacher)
      .attr("compute_reward",
            hooks.abstract("compute_reward", {"self", "transformed_sensors: dict", "action", "sim_reward"},
                           "The reward of the step."))
      .attr("compute_action_mask",
            nuvra::ready_hook(hooks, "compute_action_mask", step, none_hook, "The mask of valid actions; None for no mask."))
      .attr("compute_success_criteria",
            hooks.abstract("compute_success_criteria", step, "True when the skill's goal is met."))
      .attr("compute_termination",
            nuvra::ready_hook(hooks, "compute_termination", step, false_hook, "True when the episode must end."))
      .attr("transform_sensors", nuvra::ready_hook(hooks, "transform_sensors", {"self", "sensors", "action"}, sensors_back,
                                            "Preprocesses raw sensor values; hands them back by default."))
      .attr("transform_action",
            hooks.abstract("transform_action", step, "The applied action for the policy's one."))
      .attr("filtered_sensor_space",
            hooks.abstract("filtered_sensor_space", {"self"}, "The sensor names this skill sees."))
      .attr("get_custom_action_space", nuvra::ready_hook(hooks, "get_custom_action_space", {"self"}, no_space,
                                                  "An action space of the skill's own; None keeps the simulator's."))
      .attr("reset", nuvra::ready_hook(hooks, "reset", {"self"}, no_space, "Clears per-episode state; called at every episode start."))
      .attr("is_compute_done", hooks.hook("is_compute_done", {"self", "transformed_sensors", "action"},
                                          is_compute_done, "Success and termination both hold."))
      .method("add_scenario", {"self", "scenario: Scenario"},
              [](py::object self, py::object scenario) { self.attr("scenario") = scenario; })
      .method("_get_name", {"self"}, [](py::object self) { return nuvra::display_name(self); })
      .method("__str__", {"self"}, text_form)
      .method("__repr__", {"self"}, text_form)
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .method("__setstate__", {"self", "state"}, [](py::object self, py::object state) { nuvra::merge_attribute_state(self, state); })
      .method("__deepcopy__", {"self", "memo"}, [](py::object self, py::object) { return self; })
      .build();
  nuvra::document_methods(cls, {{"add_scenario", "Sets the scenario the skill runs under."}});
}
