// nuvra_core.orchestration.agent.goals.highaim: MaximizeGoal, driving a sensor value as high as it will
// go on a bounded scale; it never succeeds or ends an episode.
#include "runtime/goalkit.h"
#include "runtime/hooks.h"
#include "runtime/module.h"

namespace {
namespace gk = nuvra::goalkit;

void init_goal(py::object self, py::object sensor, py::object name, py::object stop_value, py::object target,
               py::object tolerance, py::object stop_steps, py::object boundary_left, py::object boundary_right,
               py::object scale, py::args args, py::kwargs kwargs) {
  gk::KindArgs a{sensor,         name,         stop_value,   target, tolerance, scale, stop_steps, boundary_left,
                 boundary_right, py::object(), py::object(), args,   kwargs};
  gk::init_kind(nuvra::import("nuvra_core.orchestration.agent.goals.highaim", "MaximizeGoal"), self, a);
}

}  // namespace

NUVRA_MODULE(highaim, m) {
  m.doc() = "MaximizeGoal: a goal maximizing a sensor value.";
  py::module_::import("numpy");
  m.attr("Goal") = nuvra::import("nuvra_core.orchestration.agent.goals.goal", "Goal");
  m.attr("MaximizeGoalSchema") = nuvra::import("nuvra_core.config.drillsetup", "MaximizeGoalSchema");
  m.attr("RealValueType") = nuvra::import("nuvra_core.config.drillsetup", "RealValueType");
  m.attr("Sensor") = nuvra::import("nuvra_core.orchestration.sensors.sensor", "Sensor");
  m.attr("EPS") = py::float_(1e-6);
  const char* kSensors = "transformed_sensors: dict";
  nuvra::HookMaker hooks(m, "MaximizeGoal");
  nuvra::Class cls(m, "MaximizeGoal", {m.attr("Goal")});
  cls.doc("@public\nThe MaximizeGoal class is a AgentTeacher that focuses on maximizing a specific sensor value")
      .init({"self", "sensor: Union[str, Sensor]", "name: Optional[str] = ''", "stop_value: Optional[RealValueType] = None",
             "target: Optional[Union[RealValueType, Sensor, str]] = __import__('numpy').inf", "tolerance: Optional[RealValueType] = 0.1",
             "stop_steps: Optional[int] = None", "boundary_left: Optional[RealValueType] = None",
             "boundary_right: Optional[RealValueType] = None", "scale: Optional[RealValueType] = 1.0", "*args",
             "**kwargs"},
            init_goal)
      .attr("compute_reward", hooks.hook("compute_reward", {"self", kSensors, "action", "sim_reward"}, [](py::object self, py::object ts, py::object, py::object) {
                return gk::shaped_goal_reward(self, ts, true);
              }))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", {"self", kSensors, "action"}, gk::always_false))
      .attr("compute_termination", hooks.hook("compute_termination", {"self", kSensors, "action"}, gk::always_false))
      .method("is_compute_done", {"self", "transformed_sensors", "action"},
              [](py::object self, py::object ts, py::object action) {
                return gk::await_hook(self, gk::names().compute_termination, ts, action);
              })
      .method("can_terminate", {"self"}, [](py::object) { return false; });
  gk::add_kind_members(m, cls,
                       {"MaximizeGoal",
                        "Maximize Goal: ",
                        "MaximizeGoalSchema",
                        {"sensor_name", "name", "stop_value", "tolerance", "stop_steps", "scale"},
                        {{"sensor_name", "'sensor-unknown'"},
                         {"name", "'goal-unknown'"},
                         {"stop_value", "None"},
                         {"tolerance", "0.1"},
                         {"stop_steps", "None"},
                         {"scale", "1.0"},
                         {"boundary_left", "None"},
                         {"boundary_right", "None"}}});
  cls.build();
}
