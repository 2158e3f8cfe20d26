// nuvra_core.orchestration.agent.mentorbrain: AgentCoach, the hook interface of a coordinated group's coach.
#include <string>

#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/pickling.h"

namespace {

struct Names {
  nuvra::Name success{"compute_success_criteria"}, termination{"compute_termination"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

nuvra::Task no_mask(py::object, py::object, py::object) { co_return py::none(); }
nuvra::Task second_back(py::object, py::object, py::object second) { co_return second; }
nuvra::Task first_back(py::object, py::object first, py::object) { co_return first; }

// Done when the group succeeded, else when it must end; the overrides on the object are awaited.
nuvra::Task is_compute_done(py::object self, py::object transformed_sensors, py::object action) {
  py::object success = co_await nuvra::await_method(self, names().success, transformed_sensors, action);
  if (nuvra::truthy(success)) co_return success;
  co_return co_await nuvra::await_method(self, names().termination, transformed_sensors, action);
}

std::string text_form(py::object self) { return nuvra::prefixed_name(self, "Teacher: "); }

}  // namespace

NUVRA_MODULE(mentorbrain, m) {
  m.doc() = "The hook interface of the coach of a coordinated set or population.";
  const std::vector<std::string> step = {"self", "transformed_sensors: dict", "action"};
  nuvra::HookMaker hooks(m, "AgentCoach");
  nuvra::Class(m, "AgentCoach", {nuvra::import("abc", "ABC")})
      .doc("The coach of a coordinated group: reward, success and termination for the whole group.")
      .init({"self"}, [](py::object) {})
      .attr("compute_reward",
            hooks.abstract("compute_reward", {"self", "transformed_sensors: dict", "action", "sim_reward"},
                           "The group's reward per sub-agent or role."))
      .attr("compute_action_mask",
            hooks.hook("compute_action_mask", step, no_mask, "The permitted actions; None for no mask."))
      .attr("compute_success_criteria", hooks.abstract("compute_success_criteria", step,
                                                       "Whether the task's success criteria hold."))
      .attr("compute_termination",
            hooks.abstract("compute_termination", step, "Whether the episode must end."))
      .attr("transform_action",
            hooks.hook("transform_action", step, second_back, "The coach's adjustment of the action."))
      .attr("is_compute_done", hooks.hook("is_compute_done", {"self", "transformed_sensors", "action"},
                                          is_compute_done, "Success, else termination."))
      .attr("transform_sensors", hooks.hook("transform_sensors", {"self", "sensors", "action"}, first_back,
                                            "The raw observation in the form used for decisions."))
      .method("_get_name", {"self"}, [](py::object self) { return nuvra::display_name(self); })
      .method("__str__", {"self"}, text_form)
      .method("__repr__", {"self"}, text_form)
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .method("__setstate__", {"self", "state"}, [](py::object self, py::object state) { nuvra::merge_attribute_state(self, state); })
      .method("__deepcopy__", {"self", "memo"}, [](py::object self, py::object) { return self; })
      .build();
}
