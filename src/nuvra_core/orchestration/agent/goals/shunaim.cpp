// nuvra_core.orchestration.agent.goals.shunaim: AvoidGoal, rewarding distance from a target,
// penalising the band and, on request, ending the episode inside it.
#include "runtime/goalkit.h"
#include "runtime/hooks.h"
#include "runtime/module.h"

namespace {
namespace gk = nuvra::goalkit;
using nuvra::Task;

void init_avoid(py::object self, py::object sensor, py::object name, py::object stop_value, py::object target,
                py::object tolerance, py::object scale, py::object stop_steps, py::object boundary_left,
                py::object boundary_right, py::object boundary_is_relative, py::object should_terminate_in_boundary,
                py::args args, py::kwargs kwargs) {
  gk::KindArgs a{sensor,         name,          stop_value,     target,
                 tolerance,      scale,         stop_steps,     boundary_left,
                 boundary_right, boundary_is_relative, should_terminate_in_boundary, args, kwargs};
  gk::init_kind(nuvra::import("nuvra_core.orchestration.agent.goals.shunaim", "AvoidGoal"), self, a);
  self.attr(gk::names().direction) = py::none();
  self.attr(gk::names().should_terminate_in_boundary) = a.should_terminate_in_boundary;
}

// The band test always runs (and reports); the flag decides only inside the band.
Task termination(py::object self, py::object ts) {
  py::object inside;
  if (gk::uses_base_reads(self)) {
    inside = gk::band_now(self, ts);
  } else {
    inside = co_await gk::call_method(self, gk::names().is_in_boundary, ts);
  }
  if (!gk::is_truthy(inside)) co_return py::bool_(false);
  co_return gk::truth(self.attr(gk::names().should_terminate_in_boundary));
}

Task is_compute_done(py::object self, py::object ts, py::object action) {
  const gk::Names& n = gk::names();
  py::object success = co_await gk::call_method(self, n.compute_success_criteria, ts, action);
  if (!gk::is_truthy(success)) co_return success;
  py::object done = co_await gk::call_method(self, n.compute_termination, ts, action);
  co_return done;
}

py::object normalize(py::object self, py::object value) {
  py::object right = self.attr(gk::names().boundary_right);
  return gk::owned(PyNumber_TrueDivide(value.ptr(), gk::owned(PyNumber_Power(right.ptr(), py::int_(2).ptr(), Py_None)).ptr()));
}

}  // namespace

NUVRA_MODULE(shunaim, m) {
  m.doc() = "AvoidGoal: a goal for a sensor value to stay away from a target.";
  gk::import_kind_names(m, "AvoidGoalSchema");
  m.attr("EPS") = py::float_(1e-6);
  nuvra::Class(m, "Direction", {nuvra::import("enum", "Enum")})
      .doc("The direction of the avoid target with respect to the first sensor value")
      .attr("POSITIVE", py::str("positive"))
      .attr("NEGATIVE", py::str("negative"))
      .build();
  const char* kSensors = "transformed_sensors: dict";
  nuvra::HookMaker hooks(m, "AvoidGoal");
  nuvra::Class cls(m, "AvoidGoal", {m.attr("Goal")});
  cls.doc("Learn for the sensor value to avoid a specific target\n\n"
          "Attributes:\n    scale: How much does this get weighted on the reward")
      .init({"self", "sensor: Union[str, Sensor, Perceptor]", "name: Optional[str] = ''",
             "stop_value: Optional[RealValueType] = None", "target: Optional[RealValueType] = None",
             "tolerance: Optional[RealValueType] = 0.1", "scale: Optional[RealValueType] = 1.0",
             "stop_steps: Optional[int] = None", "boundary_left: Optional[RealValueType] = None",
             "boundary_right: Optional[RealValueType] = None", "boundary_is_relative: bool = False",
             "should_terminate_in_boundary: bool = False", "*args", "**kwargs"},
            init_avoid)
      .attr("compute_reward", hooks.hook("compute_reward", {"self", kSensors, "action", "sim_reward"}, [](py::object self, py::object ts, py::object, py::object) {
                return gk::banded_reward(self, ts, gk::Curve::kAvoid);
              }))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", {"self", kSensors, "action"}, gk::always_false))
      .attr("compute_termination", hooks.hook("compute_termination", {"self", kSensors, "action"}, [](py::object self, py::object ts, py::object) { return termination(self, ts); }))
      .method("is_compute_done", {"self", "transformed_sensors", "action"}, is_compute_done)
      .method("can_terminate", {"self"}, [](py::object) { return true; })
      .method("normalize", {"self", "value"}, normalize);
  gk::add_kind_members(m, cls,
                       {"AvoidGoal",
                        "Avoid Goal: ",
                        "AvoidGoalSchema",
                        {"sensor_name", "name", "scale", "stop_value", "target", "tolerance", "boundary_left",
                         "boundary_right", "boundary_is_relative", "should_terminate_in_boundary"},
                        gk::reads({"sensor_name", "name", "stop_value", "target", "tolerance", "scale", "boundary_left", "boundary_right", "boundary_is_relative", "should_terminate_in_boundary"}, {{"boundary_is_relative", "None"}})});
  cls.build();
}
