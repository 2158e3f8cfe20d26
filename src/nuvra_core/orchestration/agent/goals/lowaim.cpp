// nuvra_core.orchestration.agent.goals.lowaim: MinimizeGoal, driving a sensor value as low as it will
// go on a bounded scale; it never succeeds or ends an episode.
#include "runtime/goalkit.h"
#include "runtime/module.h"

namespace {
namespace gk = nuvra::goalkit;

void init_goal(py::object self, py::object sensor, py::object name, py::object stop_value, py::object target,
               py::object tolerance, py::object stop_steps, py::object boundary_left, py::object boundary_right,
               py::object scale, py::args args, py::kwargs kwargs) {
  gk::KindArgs a{sensor,         name,         stop_value,   target, tolerance, scale, stop_steps, boundary_left,
                 boundary_right, py::object(), py::object(), args,   kwargs};
  gk::init_kind(nuvra::import("nuvra_core.orchestration.agent.goals.lowaim", "MinimizeGoal"), self, a);
}

}  // namespace

NUVRA_MODULE(lowaim, m) {
  m.doc() = "MinimizeGoal: a goal minimizing a sensor value.";
  gk::import_kind_names(m, "MinimizeGoalSchema");
  nuvra::Class cls(m, "MinimizeGoal", {m.attr("Goal")});
  cls.doc("The MinimizeGoal class is a AgentTeacher that focuses on minimizing a specific sensor value")
      .init({"self", "sensor: Union[str, Sensor, Perceptor]", "name: Optional[str] = ''", "stop_value: Optional[RealValueType] = None",
             "target: Optional[RealValueType] = -float('inf')", "tolerance: Optional[RealValueType] = 0.1",
             "stop_steps: Optional[int] = None", "boundary_left: Optional[RealValueType] = None",
             "boundary_right: Optional[RealValueType] = None", "scale: Optional[RealValueType] = 1.0", "*args",
             "**kwargs"},
            init_goal);
  gk::add_shaped_hooks(m, cls, "MinimizeGoal", false);
  gk::add_kind_members(m, cls,
                       {"MinimizeGoal",
                        "Minimize Goal: ",
                        "MinimizeGoalSchema",
                        {"sensor_name", "name", "stop_value", "tolerance", "stop_steps"},
                        gk::reads({"sensor_name", "name", "stop_value", "tolerance", "stop_steps", "scale", "boundary_left", "boundary_right"})});
  cls.build();
}
