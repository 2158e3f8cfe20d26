// nuvra_core.orchestration.agent.mentorscript: AgentCoachJson, a coach without user code.
#include "runtime/hooks.h"
#include "runtime/module.h"

namespace {

nuvra::Task nothing(py::object, py::object, py::object) { co_return py::none(); }
nuvra::Task nothing_for_reward(py::object, py::object, py::object, py::object) { co_return py::none(); }
// The next hook reads what this one gives: the action goes on unchanged.
nuvra::Task action_back(py::object, py::object, py::object action) { co_return action; }

}  // namespace

NUVRA_MODULE(mentorscript, m) {
  m.doc() = "A coach that answers its hooks with nothing, for coordinated agents without coach code.";
  m.attr("AgentCoach") = nuvra::import("nuvra_core.orchestration.agent.mentorbrain", "AgentCoach");
  const std::vector<std::string> step = {"self", "transformed_sensors: dict", "action"};
  nuvra::HookMaker hooks(m, "AgentCoachJson");
  nuvra::Class(m, "AgentCoachJson", {m.attr("AgentCoach")})
      .init({"self"}, [](py::object) {})
      .attr("compute_reward",
            hooks.hook("compute_reward", {"self", "transformed_sensors: dict", "action", "sim_reward"}, nothing_for_reward))
      .attr("compute_action_mask", hooks.hook("compute_action_mask", step, nothing))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", step, nothing))
      .attr("compute_termination", hooks.hook("compute_termination", step, nothing))
      .attr("transform_action", hooks.hook("transform_action", step, action_back))
      .method("to_json", {"self"},
              [](py::object self) {
                return nuvra::import("nuvra_core.networking.textpacker", "SerializerJson")
                    .attr("serialize_cls")(py::type::of(self));
              })
      .attr("from_json",
            hooks.static_method("from_json", {"data: dict"}, [m](py::object) { return m.attr("AgentCoachJson")(); }))
      .build();
}
