// nuvra_core.orchestration.agent.goals.holdaim: MaintainGoal, paying the approach reward for
// keeping a sensor value at its target; it never succeeds or ends an episode.
#include "nuvra_core/orchestration/agent/goals/banded_docs.h"
#include "runtime/goalkit.h"
#include "runtime/hooks.h"
#include "runtime/module.h"

namespace {
namespace gk = nuvra::goalkit;

void init_maintain(py::object self, py::object sensor, py::object name, py::object stop_value, py::object target,
                   py::object tolerance, py::object stop_steps, py::object scale, py::object boundary_left,
                   py::object boundary_right, py::object boundary_is_relative, py::args args, py::kwargs kwargs) {
  gk::KindArgs a{sensor,      name,          stop_value,     target, tolerance, scale, stop_steps, boundary_left,
                 boundary_right, boundary_is_relative, py::object(), args,   kwargs};
  gk::init_kind(nuvra::import("nuvra_core.orchestration.agent.goals.holdaim", "MaintainGoal"), self, a);
  self.attr(gk::names().time_on_target) = py::int_(0);
}

}  // namespace

NUVRA_MODULE(holdaim, m) {
  m.doc() = "MaintainGoal: a goal for a sensor value to stay at a target.";
  py::module_::import("numpy");
  gk::import_kind_names(m, "MaintainGoalSchema");
  m.attr("EPS") = py::float_(1e-6);
  const char* kSensors = "transformed_sensors: dict";
  nuvra::HookMaker hooks(m, "MaintainGoal");
  nuvra::Class cls(m, "MaintainGoal", {m.attr("Goal")});
  cls.doc("Maintain a sensor value at a specific target value\n\n"
          "Attributes:\n    scale: How much does this get weighted on the reward\n"
          "    time_on_target: The number of steps the sensor value has been on target")
      .annotation("scale", "RealValueType")
      .annotation("time_on_target", "int")
      .annotation("boundary_is_relative", "bool")
      .attr("time_on_target", py::int_(0))
      .attr("boundary_is_relative", py::bool_(false))
      .init({"self", "sensor: Union[str, Sensor, Perceptor]", "name: Optional[str] = ''",
             "stop_value: Optional[RealValueType] = None", "target: Optional[RealValueType] = None",
             "tolerance: Optional[RealValueType] = 0.1", "stop_steps: Optional[int] = None",
             "scale: Optional[RealValueType] = 1.0", "boundary_left: Optional[RealValueType] = None",
             "boundary_right: Optional[RealValueType] = None", "boundary_is_relative: bool = False", "*args",
             "**kwargs"},
            init_maintain)
      .attr("compute_reward", hooks.hook("compute_reward", {"self", kSensors, "action", "sim_reward"}, 
                  [](py::object self, py::object ts, py::object, py::object) { return gk::banded_reward(self, ts, gk::Curve::kMaintain); }))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", {"self", kSensors, "action"}, gk::always_false))
      .attr("compute_termination", hooks.hook("compute_termination", {"self", kSensors, "action"}, gk::always_false))
      .method("can_terminate", {"self"}, [](py::object) { return false; });
  gk::add_kind_members(m, cls,
                       {"MaintainGoal",
                        "Drive Goal: ",
                        "MaintainGoalSchema",
                        {"sensor_name", "name", "stop_value", "target", "tolerance", "stop_steps", "scale",
                         "boundary_left", "boundary_right", "boundary_is_relative"},
                        gk::reads({"sensor_name", "name", "stop_value", "target", "tolerance", "stop_steps", "scale", "boundary_left", "boundary_right", "boundary_is_relative"}, {{"scale", "5.0"}})});
  py::object built = cls.build();
  goal_docs::document_banded_goal(built, "False: staying at the target is never done.",
                                  "False: this kind never ends an episode.");
}
