// nuvra_core.config.brainkind: agent kind tags and a selector's order and repeat modes.
#include "runtime/module.h"

NUVRA_MODULE(brainkind, m) {
  m.doc() = "Agent kind tags and selector modes.";
  nuvra::text_enum(m, "OrchestratorOrderType", "The order in which a selector's children are selected.",
            {{"FIXED", "fixed"}, {"VARIABLE", "variable"}});
  nuvra::text_enum(m, "OrchestratorRepeatType", "How often a selector runs through its children.",
            {{"REPEAT", "repeat"}, {"ONCE", "once"}});
  nuvra::text_enum(m, "AgentDirector", "The kind tag of an agent, as written in its JSON form.",
            {{"TEACHER", "AgentTeacher"},
             {"TEACHER_GOAL", "AgentTeacherGoal"},
             {"CONTROLLER", "AgentController"},
             {"ORCHESTRATOR", "AgentOrchestrator"},
             {"ORCHESTRATOR_GOAL", "AgentOrchestratorGoal"},
             {"ORCHESTRATOR_CONTROLLER", "AgentOrchestratorController"},
             {"COORDINATED_SET", "AgentCoordinatedSet"},
             {"COORDINATED_POPULATION", "AgentCoordinatedPopulation"}});
  nuvra::Class(m, "AgentOrchestratorConfig")
      .doc("The two modes of a selector, stored as given.")
      .annotation("order_type", "OrchestratorOrderType")
      .annotation("repeat_type", "OrchestratorRepeatType")
      .init({"self", "order_type", "repeat_type"},
            [](py::object self, py::object order_type, py::object repeat_type) {
              self.attr("order_type") = order_type;
              self.attr("repeat_type") = repeat_type;
            })
      .build();
}
