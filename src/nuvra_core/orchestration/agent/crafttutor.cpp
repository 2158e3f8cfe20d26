// nuvra_core.orchestration.agent.crafttutor: the teacher interface under its first-version name.
#include "runtime/module.h"

NUVRA_MODULE(crafttutor, m) {
  m.doc() = "SkillTeacher: the first-version name of AgentTeacher (the same class).";
  py::object teacher = nuvra::import("nuvra_core.orchestration.agent.tutorbrain", "AgentTeacher");
  m.attr("SkillTeacher") = teacher;
  m.attr("AgentTeacher") = teacher;
  py::list exports;
  exports.append("SkillTeacher");
  exports.append("AgentTeacher");
  m.attr("__all__") = exports;
}
