// What the goal modules share: the base's reads of a goal's sensor and target, the band test,
// the reward curves on Python values, the check that an object keeps the base's reads, and the
// family of name, text, JSON and state operations every goal kind declares.
//
// Values that are built-in floats or integers take the plain C++ path of runtime/core; any other
// value (NumPy scalars and arrays, user numbers) goes through Python's number protocol, so it
// behaves exactly as the same formula written in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "runtime/classes.h"
#include "runtime/export.h"
#include "runtime/function.h"

namespace nuvra::goalkit {
namespace py = pybind11;

struct Names {
  Name sensor_name{"sensor_name"}, target_name{"target_name"}, name{"name"}, target{"target"}, tolerance{"tolerance"},
      stop_value{"stop_value"}, stop_steps{"stop_steps"}, steps_taken{"steps_taken"}, boundary_left{"boundary_left"},
      boundary_right{"boundary_right"}, scale{"scale"}, boundary_is_relative{"boundary_is_relative"},
      should_terminate_in_boundary{"should_terminate_in_boundary"}, direction{"direction"},
      time_on_target{"time_on_target"}, get_sensor_value{"get_sensor_value"}, get_target_value{"get_target_value"},
      compute_error{"compute_error"}, is_in_boundary{"is_in_boundary"}, compute_reward{"compute_reward"},
      compute_success_criteria{"compute_success_criteria"}, compute_termination{"compute_termination"},
      can_terminate{"can_terminate"}, filtered_sensor_space{"filtered_sensor_space"}, to_json{"to_json"},
      reset{"reset"}, get_name{"_get_name"};
};
NUVRA_API const Names& names();

// --- numbers and arguments -------------------------------------------------------------------

// What a goal counts as a number: int and float and their subclasses (bool included), and
// NumPy's integer and floating scalars.
NUVRA_API bool is_number(py::handle value);
// stop_steps, r_min, r_max: None and exact ints stay; other numbers truncate; the rest is refused.
NUVRA_API py::object optional_int(py::handle value, const char* parameter);
// name: exactly a str, or None.
NUVRA_API void require_optional_str(py::handle value, const char* parameter);
// transformed_sensors and json_data: exactly a dict.
NUVRA_API void require_dict(py::handle value, const char* parameter);
NUVRA_API py::bool_ truth(py::handle value);
// A new reference from the C API, or the Python error thrown.
NUVRA_API py::object owned(PyObject* result);
// a <op> b through Python's comparison (NumPy values give NumPy booleans).
NUVRA_API py::object compare(py::handle a, py::handle b, int op);

// --- the base's reads ------------------------------------------------------------------------

// Records Goal's own read functions, so overrides can be told apart. The goal module calls it.
NUVRA_API void register_base(py::handle goal_class);
NUVRA_API py::handle goal_class();
// True when the object reads its sensor, target, error and band through Goal's own functions,
// so the native path may run them without dispatching; false when any of them is overridden on
// the class or the instance, or the class looks attributes up its own way (__getattribute__,
// __getattr__).
NUVRA_API bool uses_base_reads(py::handle self);
// self.<name>(args...): a new reference to what the method returns (an awaitable for hooks).
NUVRA_API py::object call_method(py::handle self, const Name& name);
NUVRA_API py::object call_method(py::handle self, const Name& name, py::handle a);
NUVRA_API py::object call_method(py::handle self, const Name& name, py::handle a, py::handle b);
NUVRA_API py::object call_method(py::handle self, const Name& name, py::handle a, py::handle b, py::handle c);

// Goal.get_sensor_value and Goal.get_target_value (no dispatch inside).
NUVRA_API py::object sensor_value(py::handle self, py::handle transformed_sensors);
NUVRA_API py::object target_value(py::handle self, py::handle transformed_sensors);
// (sensor - target) ** 2.
NUVRA_API py::object squared_error(py::handle sensor, py::handle target);
// The band test on read values; sends its telemetry event when both bounds are set.
NUVRA_API py::object band_test(py::handle self, py::handle sensor, py::handle target);

// compute_error and is_in_boundary of an object that keeps the base's reads (uses_base_reads).
NUVRA_API py::object error_now(py::handle self, py::handle transformed_sensors);
NUVRA_API py::object band_now(py::handle self, py::handle transformed_sensors);
NUVRA_API bool is_truthy(py::handle value);

// --- the reward curves on Python values ------------------------------------------------------

NUVRA_API py::object approach_curve(py::handle squared_error);
NUVRA_API py::object avoid_curve(py::handle squared_error);
// Maximize (rising) and minimize: NumPy's float64 inside the band, a float outside it.
NUVRA_API py::object shaped_reward(py::handle value, bool rising);
NUVRA_API py::object add(py::handle a, py::handle b);
NUVRA_API py::object subtract(py::handle a, py::handle b);

// The reward of the approach, maintain and avoid goals: the curve of the squared error, plus
// (approach, maintain) or minus (avoid) `scale` inside the band. The approach goal first reads
// its sensor through Goal's own read, so a missing sensor fails there whatever a subclass does.
enum class Curve { kApproach, kMaintain, kAvoid };
NUVRA_API Task banded_reward(py::object self, py::object transformed_sensors, Curve curve);
// The reward of the maximize (rising) and minimize goals from the object's sensor read; the
// minimize goal counts the step first, as Goal's compute_reward does.
NUVRA_API Task shaped_goal_reward(py::object self, py::object transformed_sensors, bool rising);
// The success or termination hook of a kind that never reports it: false at once.
NUVRA_API Task always_false(py::object self, py::object transformed_sensors, py::object action);
// self.<hook>(transformed_sensors, action), awaited, its result unchanged.
NUVRA_API Task await_hook(py::object self, const Name& hook, py::object transformed_sensors, py::object action);
// self.is_in_boundary(transformed_sensors), awaited.
NUVRA_API Task band_hook(py::object self, py::object transformed_sensors);

// --- the goal kinds --------------------------------------------------------------------------

// The settings a kind's constructor hands to the next constructor (after its own checks).
struct KindArgs {
  py::object sensor, name, stop_value, target, tolerance, scale, stop_steps, boundary_left, boundary_right;
  py::object boundary_is_relative;           // null when the kind does not declare it
  py::object should_terminate_in_boundary;   // avoid only
  py::args args;
  py::kwargs kwargs;
};
// Steps 2 to 5 of a kind's construction: converts stop_steps, reduces the flags to booleans,
// checks name, then calls the next constructor after `kind` in the object's method resolution
// order with the surplus positional arguments and the settings by keyword.
NUVRA_API void init_kind(py::handle kind, py::handle self, KindArgs& a);

// How one kind names itself and reads and writes its JSON form.
struct KindSpec {
  std::string tag;                 // "ApproachGoal": the class name and the JSON type
  std::string prefix;              // "Approach Goal: "
  std::string schema;              // "ApproachGoalSchema" of nuvra_core.config.drillsetup
  std::vector<std::string> keys;   // JSON keys after "type", in order; "target" is written from target_name
  // from_json: (key, default as a Python expression); each key goes to the parameter of its name
  // ("sensor_name" to "sensor").
  std::vector<std::pair<std::string, std::string>> reads;
};
// __getstate__ and __setstate__ of runtime/pickling.h: the attribute dictionary and any slots.
NUVRA_API void add_state_members(Class& cls);
// Sets the names a kind module offers beside its class: Goal, its schema, RealValueType, Sensor
// and (unless the kind declares no Perceptor) Perceptor.
NUVRA_API void import_kind_names(py::module_& m, const char* schema, bool perceptor = true);
// The from_json reads of `keys` with the kinds' shared defaults ("sensor-unknown", "goal-unknown",
// tolerance 0.1, scale 1.0, should_terminate_in_boundary 1.0, the rest None or False), each
// replaced where `overrides` names the key.
NUVRA_API std::vector<std::pair<std::string, std::string>> reads(
    const std::vector<std::string>& keys, const std::vector<std::pair<std::string, std::string>>& overrides = {});
// The hooks of the maximize (rising) and minimize goals: the shaped reward, success and
// termination that are always false, is_compute_done from the object's termination, can_terminate.
NUVRA_API void add_shaped_hooks(py::module_& m, Class& cls, const char* class_name, bool rising);
// Adds _get_name, __str__, __repr__, to_json, from_json, __getstate__ and __setstate__.
NUVRA_API void add_kind_members(py::module_ m, Class& cls, const KindSpec& spec);

}  // namespace nuvra::goalkit
