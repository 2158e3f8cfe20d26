// nuvra_core.orchestration.agent.goals.goal: Goal, the teacher whose reward, success and
// termination come from one sensor value, a target and a band between two boundaries.
#include <string>

#include "runtime/docstrings.h"
#include "runtime/goalkit.h"
#include "runtime/hooks.h"
#include "runtime/module.h"

namespace {
namespace gk = nuvra::goalkit;
using nuvra::Task;

// A class builder whose abstract members keep a body of their own (they give nothing).
class GoalClass : public nuvra::ClassBuilder<GoalClass> {
 public:
  using ClassBuilder::ClassBuilder;
  GoalClass& abstract_body(const std::string& name) {
    state_.wrap(name, "abstractmethod");
    return *this;
  }
  GoalClass& static_body(const std::string& name) {
    state_.wrap(name, "staticmethod");
    return *this;
  }
};

py::object sensor_class() { return nuvra::import("nuvra_core.orchestration.sensors.sensor", "Sensor"); }
py::object perceptor_class() { return nuvra::import("nuvra_core.orchestration.perceptor.perceptor", "Perceptor"); }

py::object sensor_name_of(py::object sensor) {
  if (PyUnicode_Check(sensor.ptr())) return sensor;
  if (py::isinstance(sensor, sensor_class()) || py::isinstance(sensor, perceptor_class()))
    return sensor.attr(gk::names().name);
  nuvra::type_error("sensor must be a string, Sensor, or Perceptor");
}

void init_goal(py::object self, py::object sensor, py::object name, py::object stop_value, py::object target,
               py::object tolerance, py::object stop_steps, py::object scale, py::object boundary_left,
               py::object boundary_right, py::object boundary_is_relative, py::args, py::kwargs) {
  const gk::Names& n = gk::names();
  stop_steps = gk::optional_int(stop_steps, "stop_steps");
  py::object relative = gk::truth(boundary_is_relative);
  gk::require_optional_str(name, "name");
  self.attr(n.sensor_name) = sensor_name_of(sensor);
  const bool sensor_target = py::isinstance(target, sensor_class());
  self.attr(n.target_name) = sensor_target ? py::object(target.attr(n.name)) : target;
  if (!stop_value.is_none() && !gk::is_number(stop_value)) nuvra::type_error("stop_value must be a number or None");
  if (!(target.is_none() || PyUnicode_Check(target.ptr()) || sensor_target || gk::is_number(target)))
    nuvra::type_error("target must be a number, Sensor, string or None");
  if (!gk::is_number(tolerance)) nuvra::type_error("tolerance must be a number");
  if (target.is_none()) {
    if (boundary_left.is_none() || boundary_right.is_none())
      nuvra::value_error("If target is None, boundary_left and boundary_right must be set");
    py::object sum = gk::add(boundary_left, boundary_right);
    target = py::float_(nuvra::float_argument(sum, "boundary_left + boundary_right") * 0.5);
    relative = py::bool_(false);
  }
  self.attr(n.name) = name;
  self.attr(n.target) = target;
  self.attr(n.tolerance) = tolerance;
  self.attr(n.stop_value) = stop_value;
  self.attr(n.stop_steps) = stop_steps;
  self.attr(n.steps_taken) = py::int_(0);
  self.attr(n.boundary_left) = boundary_left;
  self.attr(n.boundary_right) = boundary_right;
  self.attr(n.scale) = scale;
  self.attr(n.boundary_is_relative) = relative;
}

py::object normalize_value(py::object self, py::object value, py::object r_min, py::object r_max) {
  const gk::Names& n = gk::names();
  r_min = gk::optional_int(r_min, "r_min");
  r_max = gk::optional_int(r_max, "r_max");
  py::object left = self.attr(n.boundary_left), right = self.attr(n.boundary_right), scale = self.attr(n.scale);
  if (value > right || value < left)
    nuvra::value_error("Could not normalize '" + nuvra::str_text(value) + "' for boundaries [" + nuvra::str_text(left) +
                       ", " + nuvra::str_text(right) + "] and scale '" + nuvra::str_text(scale) +
                       "'. Change the boundaries with `boundary_left` and `boundary_right` or ensure you receive a "
                       "smaller value.");
  py::object mapped = nuvra::import("numpy", "interp")(value, py::make_tuple(left, right), py::make_tuple(r_min, r_max));
  return mapped * scale;
}

Task read_sensor(py::object self, py::object ts) { co_return gk::sensor_value(self, ts); }
Task read_target(py::object self, py::object ts) { co_return gk::target_value(self, ts); }

// Both reads, through the object's own operations when a subclass replaces them.
Task error(py::object self, py::object ts) {
  const gk::Names& n = gk::names();
  if (gk::uses_base_reads(self)) co_return gk::error_now(self, ts);
  py::object sensor = co_await gk::call_method(self, n.get_sensor_value, ts);
  py::object target = co_await gk::call_method(self, n.get_target_value, ts);
  co_return gk::squared_error(sensor, target);
}

Task count_step(py::object self) {
  const gk::Names& n = gk::names();
  self.attr(n.steps_taken) = gk::add(self.attr(n.steps_taken), py::int_(1));
  co_return py::none();
}

Task nothing() { co_return py::none(); }

Task normalize(py::object self, py::object value) {
  const gk::Names& n = gk::names();
  py::object left = self.attr(n.boundary_left), right = self.attr(n.boundary_right);
  if (left.is_none() || right.is_none()) co_return value;
  co_return gk::owned(PyNumber_TrueDivide(gk::subtract(value, left).ptr(), gk::subtract(right, left).ptr()));
}

// |sensor - target|, through Python's number protocol.
py::object distance(py::handle sensor, py::handle target) {
  return gk::owned(PyNumber_Absolute(gk::subtract(sensor, target).ptr()));
}

// Every enabled test reads the sensor again through the object, and all of them run.
Task termination(py::object self, py::object ts) {
  const gk::Names& n = gk::names();
  py::object is_terminated = py::bool_(false);
  auto fold = [&](py::object test) { is_terminated = gk::owned(PyNumber_InPlaceOr(is_terminated.ptr(), test.ptr())); };
  py::object target = co_await gk::call_method(self, n.get_target_value, ts);
  py::object stop_steps = self.attr(n.stop_steps);
  if (!stop_steps.is_none()) fold(gk::compare(self.attr(n.steps_taken), stop_steps, Py_GE));
  if (!self.attr(n.stop_value).is_none() && !self.attr(n.target).is_none()) {
    py::object value = co_await gk::call_method(self, n.get_sensor_value, ts);
    fold(gk::compare(distance(value, target), self.attr(n.stop_value), Py_GE));
  }
  if (!self.attr(n.target).is_none() && !self.attr(n.tolerance).is_none()) {
    py::object value = co_await gk::call_method(self, n.get_sensor_value, ts);
    fold(gk::compare(distance(value, target), self.attr(n.tolerance), Py_LE));
  }
  if (!self.attr(n.stop_value).is_none()) {
    py::object value = co_await gk::call_method(self, n.get_sensor_value, ts);
    fold(gk::compare(value, self.attr(n.stop_value), Py_GE));
  }
  co_return is_terminated;
}

Task in_boundary(py::object self, py::object ts) {
  const gk::Names& n = gk::names();
  if (gk::uses_base_reads(self)) co_return gk::band_now(self, ts);
  py::object sensor = co_await gk::call_method(self, n.get_sensor_value, ts);
  py::object target = co_await gk::call_method(self, n.get_target_value, ts);
  co_return gk::band_test(self, sensor, target);
}

Task pass_through(py::object value) { co_return value; }

Task reset(py::object self) {
  self.attr(gk::names().steps_taken) = py::int_(0);
  co_return py::none();
}

void init_goal_class(py::module_& m) {
  const char* kSensors = "transformed_sensors: dict";
  nuvra::HookMaker hooks(m, "Goal");
  py::object cls = GoalClass(m, "Goal", {nuvra::import("nuvra_core.orchestration.agent.tutorbrain", "AgentTeacher")})
      .doc("A teacher whose reward, success and termination come from one sensor value compared with a "
           "target and, where set, a band between two boundaries.")
      .attr("boundary_left", py::none())
      .attr("boundary_right", py::none())
      .attr("boundary_is_relative", py::bool_(false))
      .attr("scale", py::float_(1.0))
      .init({"self", "sensor: Union[Sensor, str]", "name: Optional[str] = ''",
             "stop_value: Optional[RealValueType] = None",
             "target: Optional[Union[RealValueType, Sensor, str]] = None", "tolerance: Optional[RealValueType] = 0.1",
             "stop_steps: Optional[int] = None", "scale: RealValueType = 1.0",
             "boundary_left: Optional[RealValueType] = None", "boundary_right: Optional[RealValueType] = None",
             "boundary_is_relative: bool = False", "*args", "**kwargs"},
            init_goal)
      .method("_normalize_value", {"self", "value", "r_min: int = 0", "r_max: int = 1"}, normalize_value)
      .attr("get_sensor_value", hooks.hook("get_sensor_value", {"self", kSensors}, read_sensor))
      .attr("get_target_value", hooks.hook("get_target_value", {"self", kSensors}, read_target))
      .attr("compute_error", hooks.hook("compute_error", {"self", kSensors}, error))
      .attr("compute_reward", hooks.hook("compute_reward", {"self", kSensors, "action", "sim_reward"}, 
                  [](py::object self, py::object, py::object, py::object) { return count_step(self); }))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", {"self", kSensors, "action"}, [](py::object, py::object, py::object) { return nothing(); }))
      .abstract_body("compute_success_criteria")
      .method("normalize", {"self", "value"}, normalize)
      .attr("compute_termination", hooks.hook("compute_termination", {"self", kSensors, "action"}, [](py::object self, py::object ts, py::object) { return termination(self, ts); }))
      .attr("is_in_boundary", hooks.hook("is_in_boundary", {"self", kSensors}, in_boundary))
      .method("can_terminate", {"self"}, [](py::object) { return py::none(); })
      .abstract_body("can_terminate")
      .method("filtered_sensor_space", {"self"}, [](py::object) { return nothing(); })
      .attr("compute_action_mask", hooks.hook("compute_action_mask", {"self", kSensors, "action"}, [](py::object, py::object, py::object) { return nothing(); }))
      .attr("transform_action", hooks.hook("transform_action", {"self", kSensors, "action"}, [](py::object, py::object, py::object action) { return pass_through(action); }))
      .method("transform_sensors", {"self", "sensors", "action"},
              [](py::object, py::object sensors, py::object) { return pass_through(sensors); })
      .method("reset", {"self"}, reset)
      .method("to_json", {"self"}, [](py::object) { return py::none(); })
      .abstract_body("to_json")
      .method("from_json", {"json_data: Dict[str, Any]"}, [](py::object json_data) {
        gk::require_dict(json_data, "json_data");
        return py::none();
      })
      .abstract_body("from_json")
      .static_body("from_json")
      .build();
  nuvra::document_methods(
      cls, {{"get_sensor_value", "The goal's sensor value in `transformed_sensors`."},
            {"get_target_value", "The target: the number given, or the value of the sensor it names."},
            {"compute_error", "The squared difference between sensor value and target."},
            {"is_in_boundary",
             "True while the value (its difference from the target, when `boundary_is_relative`) lies between "
             "`boundary_left` and `boundary_right`; False when either is unset."},
            {"normalize", "The value scaled to the band: (value - left) / (right - left); unchanged without a band."},
            {"reset", "Starts a new episode: the goal's step count goes back to 0."},
            {"compute_action_mask", "No mask: None."},
            {"filtered_sensor_space", "None: the goal sees every sensor."},
            {"transform_action", "The action, unchanged."},
            {"transform_sensors", "The sensors, unchanged."}});
}

}  // namespace

NUVRA_MODULE(goal, m) {
  m.doc() = "Goal: the base of the goal kinds, a teacher judging one sensor value against a target and a band.";
  m.attr("Sensor") = sensor_class();
  m.attr("Perceptor") = perceptor_class();
  m.attr("RealValueType") = nuvra::import("nuvra_core.config.drillsetup", "RealValueType");
  py::module_::import("nuvra_core.singletons.pulseledger");
  init_goal_class(m);
  gk::register_base(m.attr("Goal"));
}
