// nuvra_core.orchestration.agent.goals.nearaim: ApproachGoal, rewarding a sensor value for
// nearing its target and succeeding while it lies inside the band.
#include "nuvra_core/orchestration/agent/goals/banded_docs.h"
#include "runtime/goalkit.h"
#include "runtime/hooks.h"
#include "runtime/module.h"

namespace {
namespace gk = nuvra::goalkit;

void init_approach(py::object self, py::object sensor, py::object name, py::object target, py::object tolerance,
                   py::object stop_value, py::object stop_steps, py::object scale, py::object boundary_left,
                   py::object boundary_right, py::object boundary_is_relative, py::args args, py::kwargs kwargs) {
  gk::KindArgs a{sensor,      name,          stop_value,     target, tolerance, scale, stop_steps, boundary_left,
                 boundary_right, boundary_is_relative, py::object(), args,   kwargs};
  gk::init_kind(nuvra::import("nuvra_core.orchestration.agent.goals.nearaim", "ApproachGoal"), self, a);
}

}  // namespace

NUVRA_MODULE(nearaim, m) {
  m.doc() = "ApproachGoal: a goal for a sensor value to reach a target.";
  gk::import_kind_names(m, "ApproachGoalSchema");
  m.attr("EPS") = py::float_(1e-6);
  const char* kSensors = "transformed_sensors: dict";
  nuvra::HookMaker hooks(m, "ApproachGoal");
  nuvra::Class cls(m, "ApproachGoal", {m.attr("Goal")});
  cls.doc("The ApproachGoal class is a AgentTeacher that focuses on having a sensor value reach a specific "
          "target")
      .init({"self", "sensor: Union[str, Sensor, Perceptor]", "name: Optional[str] = ''",
             "target: Optional[RealValueType] = None", "tolerance: Optional[RealValueType] = 0.1",
             "stop_value: Optional[RealValueType] = None", "stop_steps: Optional[int] = None",
             "scale: RealValueType = 1.0", "boundary_left: Optional[RealValueType] = None",
             "boundary_right: Optional[RealValueType] = None", "boundary_is_relative: bool = False", "*args",
             "**kwargs"},
            init_approach)
      .attr("compute_reward", hooks.hook("compute_reward", {"self", kSensors, "action", "sim_reward"}, 
                  [](py::object self, py::object ts, py::object, py::object) { return gk::banded_reward(self, ts, gk::Curve::kApproach); }))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", {"self", kSensors, "action"}, [](py::object self, py::object ts, py::object) { return gk::band_hook(self, ts); }))
      .attr("compute_termination", hooks.hook("compute_termination", {"self", kSensors, "action"}, gk::always_false))
      .method("can_terminate", {"self"}, [](py::object) { return true; });
  gk::add_kind_members(m, cls,
                       {"ApproachGoal",
                        "Approach Goal: ",
                        "ApproachGoalSchema",
                        {"sensor_name", "name", "stop_value", "target", "tolerance", "stop_steps", "boundary_left",
                         "boundary_right", "boundary_is_relative", "scale"},
                        gk::reads({"sensor_name", "name", "stop_value", "target", "tolerance", "stop_steps", "scale", "boundary_left", "boundary_right", "boundary_is_relative"})});
  py::object built = cls.build();
  goal_docs::document_banded_goal(built, "True while the sensor value lies inside the band (False when a bound is unset).",
                                  "True: this kind may end an episode.");
}
