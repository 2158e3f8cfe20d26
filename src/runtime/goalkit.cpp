/*
 * Computes goal rewards, band tests and sensor or target reads on Python values for native
 * coroutines. A reward coroutine first asks uses_base_reads whether the object keeps the base's
 * functions: if so it runs the reads directly in C++, otherwise it awaits the object's own
 * methods, and both routes feed the same curves. Exact floats mostly stay in C++ arithmetic, while
 * other types go through Python's operators. The Python objects needed repeatedly are held in
 * process-wide references that are never released. register_base has to run before uses_base_reads
 * can recognise a goal; until then goals take the awaiting route.
 */
#include "runtime/goalkit.h"

#include <pybind11/gil_safe_call_once.h>

#include <cmath>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/core/goal_rewards.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra::goalkit {
namespace core = ::nuvra::core::goals;

const Names& names() {
  static const Names* n = new Names();  // leaked: interned names live as long as the process
  return *n;
}

namespace {

// Python objects the goals use on every step, looked up once and kept for the process.
struct Shared {
  PyObject* iterable;
  PyObject* sum;
  PyObject* math_log;
  PyObject* ten;
  PyObject* offset;
  PyObject* minus_five;
  PyObject* five;
  PyObject* zero;
  PyObject* two;
  PyObject* sink_names;  // ("category", "category_sub", "data")
  PyObject* goal_text;
  PyObject* band_text;
  PyObject* value_text;
  PyObject* left_text;
  PyObject* right_text;
};

const Shared& shared() {
  // The imports below can release the GIL, so a plain function-local static could deadlock: one
  // thread would hold the static's guard while waiting for the GIL, another the reverse.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Shared> store;
  return store
      .call_once_and_store_result([] {
        // release() gives up the reference without dropping it, so no destructor touches these
        // objects after the interpreter has shut down.
        auto keep = [](py::object o) { return o.release().ptr(); };
        return Shared{keep(py::module_::import("collections.abc").attr("Iterable")),
                      keep(py::module_::import("builtins").attr("sum")),
                      keep(py::module_::import("math").attr("log")),
                      keep(py::int_(10)),
                      keep(py::float_(core::kOffset)),
                      keep(py::int_(-5)),
                      keep(py::int_(5)),
                      keep(py::int_(0)),
                      keep(py::int_(2)),
                      keep(py::make_tuple("category", "category_sub", "data")),
                      keep(py::str("goal")),
                      keep(py::str("is_in_boundary")),
                      keep(py::str("value")),
                      keep(py::str("boundary_left")),
                      keep(py::str("boundary_right"))};
      })
      .get_stored();
}

// NumPy's pieces, imported at the first value that needs them.
struct Numpy {
  PyObject* integer;
  PyObject* floating;
  PyObject* float64;
  PyObject* interp;
  // The x coordinates for np.interp. rising and falling are the y tables over the same kGridSize
  // points, as interp needs equal lengths; they run 0.915 to 1.085 and back, so both give about
  // 1.0 in the middle.
  PyObject* positions;
  PyObject* rising;
  PyObject* falling;
};

const Numpy& numpy() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Numpy> store;
  return store
      .call_once_and_store_result([] {
        py::module_ np = py::module_::import("numpy");
        auto keep = [](py::object o) { return o.release().ptr(); };
        return Numpy{keep(np.attr("integer")),
                     keep(np.attr("floating")),
                     keep(np.attr("float64")),
                     keep(np.attr("interp")),
                     keep(np.attr("linspace")(core::kBandLow, core::kBandHigh, core::kGridSize)),
                     keep(np.attr("linspace")(0.915, 1.085, core::kGridSize)),
                     keep(np.attr("linspace")(1.085, 0.915, core::kGridSize))};
      })
      .get_stored();
}

PyObject* g_pulseledger = nullptr;  // leaked: the process-wide telemetry singleton
// Owned reference, null until target_value first meets a target that is neither a number nor a
// string. A failed import leaves it null, so the next call tries again.
PyObject* g_sensor_class = nullptr;
PyObject* g_goal_class = nullptr;
// Owned references in the order get_sensor_value, get_target_value, compute_error, is_in_boundary.
// The arrays in register_base and uses_base_reads must keep that same order, because entries are
// matched by index.
PyObject* g_base_reads[4] = {nullptr, nullptr, nullptr, nullptr};

// Takes over a new reference. Null means the C API call failed with its Python error set, which is
// rethrown as a C++ exception.
py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Truth testing can itself raise, for example on a NumPy array with several elements, so -1 must
// not be taken for true.
bool is_truthy(PyObject* o) {
  const int t = PyObject_IsTrue(o);
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Exact types only: a subclass may override its operators and has to go through Python. bool is a
// subclass of int, so True is not plain here.
bool is_plain_number(PyObject* o) { return PyFloat_CheckExact(o) || PyLong_CheckExact(o); }

// A value read from the transformed sensors: summed when iterable, refused when None.
py::object read_entry(py::handle transformed_sensors, py::handle key) {
  py::object value = steal(PyObject_GetItem(transformed_sensors.ptr(), key.ptr()));
  // Plain numbers and None skip the slower isinstance test. An iterable entry such as [1, 2, 3] is
  // reduced to 6.
  if (!is_plain_number(value.ptr()) && value.ptr() != Py_None) {
    const int iterable = PyObject_IsInstance(value.ptr(), shared().iterable);
    if (iterable < 0) throw py::error_already_set();
    if (iterable) value = steal(PyObject_CallOneArg(shared().sum, value.ptr()));
  }
  if (value.is_none()) value_error("Sensor '" + echo_text(key) + "' value is 'None'");
  return value;
}

// math.log(x, 10) of a Python value, as a double.
double log10_of(PyObject* x) {
  if (PyFloat_CheckExact(x)) return core::log10_two_arg(PyFloat_AS_DOUBLE(x));
  PyObject* args[] = {x, shared().ten};
  py::object l = steal(PyObject_Vectorcall(shared().math_log, args, 2, nullptr));
  // math.log returns a Python float, so this conversion needs no error check.
  return PyFloat_AsDouble(l.ptr());
}

// The value + 1e-9 of the curves, as Python adds it.
py::object plus_offset(py::handle value) {
  // The offset keeps the logarithm defined at zero: an error of 0 becomes 1e-9, whose log10 is -9.
  if (PyFloat_CheckExact(value.ptr())) return py::float_(PyFloat_AS_DOUBLE(value.ptr()) + core::kOffset);
  return steal(PyNumber_Add(value.ptr(), shared().offset));
}

double as_double(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a legitimate value, so only a pending error tells failure apart, such as an int
  // too large for a double.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

}  // namespace

bool is_number(py::handle value) {
  PyObject* v = value.ptr();
  // Tested first so that ordinary numbers never trigger the NumPy import. np.float64 also passes
  // here, being a subclass of float.
  if (PyLong_Check(v) || PyFloat_Check(v)) return true;
  const Numpy& np = numpy();
  for (PyObject* type : {np.integer, np.floating}) {
    const int found = PyObject_IsInstance(v, type);
    if (found < 0) throw py::error_already_set();
    if (found) return true;
  }
  return false;
}

py::object optional_int(py::handle value, const char* parameter) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyLong_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
  // Text is refused up front because PyNumber_Long would parse a string such as "12" into 12.
  if (PyUnicode_Check(v) || PyBytes_Check(v) || !PyNumber_Check(v))
    argument_type_error({}, parameter, "int or None", value);
  // Truncates toward zero: 2.9 gives 2, -2.9 gives -2 and True gives 1. NaN and infinity raise
  // from the conversion.
  return steal(PyNumber_Long(v));
}

void require_optional_str(py::handle value, const char* parameter) {
  if (!value.is_none()) require_exact(value, &PyUnicode_Type, parameter);
}

// The qualification selects the function of the outer namespace; an unqualified call would find
// this one and recurse.
void require_dict(py::handle value, const char* parameter) { nuvra::require_dict(value, parameter); }

py::bool_ truth(py::handle value) { return py::bool_(is_truthy(value.ptr())); }

py::object owned(PyObject* result) { return steal(result); }

py::object compare(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

// Must run once the four read functions are in the class. They are taken from the class's own
// __dict__, not through getattr, so the stored pointers are the raw objects that _PyType_Lookup
// later returns. A missing one raises KeyError.
void register_base(py::handle goal_class) {
  const Names& n = names();
  const Name* reads[] = {&n.get_sensor_value, &n.get_target_value, &n.compute_error, &n.is_in_boundary};
  py::dict own = goal_class.attr("__dict__");
  for (int i = 0; i < 4; ++i) g_base_reads[i] = py::object(own[py::handle(reads[i]->ptr())]).release().ptr();
  g_goal_class = py::reinterpret_borrow<py::object>(goal_class).release().ptr();
}

// A borrowed handle, null until register_base has run.
py::handle goal_class() { return g_goal_class; }

// Checks in turn how the class looks attributes up, what the type holds, and what the instance's
// dictionary shadows. The answer holds only for the moment of the call, since attributes can be
// assigned later, so callers ask again for each reward or band test.
bool uses_base_reads(py::handle self) {
  const Names& n = names();
  PyObject* reads[] = {n.get_sensor_value.ptr(), n.get_target_value.ptr(), n.compute_error.ptr(),
                       n.is_in_boundary.ptr()};
  PyTypeObject* type = Py_TYPE(self.ptr());
  // A __getattribute__ or __getattr__ of the class may answer other reads than the type holds.
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  // The lookup walks the method resolution order and returns a borrowed pointer, so a subclass
  // that merely inherits the reads matches by identity and one that redefines any of them does
  // not.
  for (int i = 0; i < 4; ++i)
    if (_PyType_Lookup(type, reads[i]) != g_base_reads[i]) return false;
  // Returns a new reference, or raises AttributeError for an object without a __dict__; other
  // errors are passed on.
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();  // no __dict__: nothing of its own
    return true;
  }
  py::object own = steal(dict);
  if (PyDict_GET_SIZE(dict) == 0) return true;
  // Plain functions are not data descriptors, so an entry of the same name in the instance
  // dictionary would win over the class's function.
  for (PyObject* name : reads) {
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found != nullptr) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return true;
}

// The empty first slot backs PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee overwrite
// args[-1] temporarily, for instance to prepend an argument without copying. The count includes
// self, so the overload with three arguments passes 4.
py::object call_method(py::handle self, const Name& name) {
  PyObject* args[] = {nullptr, self.ptr()};
  return steal(PyObject_VectorcallMethod(name.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_method(py::handle self, const Name& name, py::handle a) {
  PyObject* args[] = {nullptr, self.ptr(), a.ptr()};
  return steal(PyObject_VectorcallMethod(name.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_method(py::handle self, const Name& name, py::handle a, py::handle b) {
  PyObject* args[] = {nullptr, self.ptr(), a.ptr(), b.ptr()};
  return steal(PyObject_VectorcallMethod(name.ptr(), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_method(py::handle self, const Name& name, py::handle a, py::handle b, py::handle c) {
  PyObject* args[] = {nullptr, self.ptr(), a.ptr(), b.ptr(), c.ptr()};
  return steal(PyObject_VectorcallMethod(name.ptr(), args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object sensor_value(py::handle self, py::handle transformed_sensors) {
  return read_entry(transformed_sensors, self.attr(names().sensor_name));
}

// Resolves the target by its type: a number is used as it is, a string means the entry under
// target_name, and anything unrecognised is returned unchanged.
py::object target_value(py::handle self, py::handle transformed_sensors) {
  const Names& n = names();
  py::object target = self.attr(n.target);
  if (PyFloat_Check(target.ptr()) || PyLong_Check(target.ptr())) return target;
  if (PyUnicode_Check(target.ptr())) return read_entry(transformed_sensors, self.attr(n.target_name));
  if (g_sensor_class == nullptr)
    g_sensor_class = import("nuvra_core.orchestration.sensors.sensor", "Sensor").release().ptr();
  const int is_sensor = PyObject_IsInstance(target.ptr(), g_sensor_class);
  if (is_sensor < 0) throw py::error_already_set();
  // Unlike the string case, this entry is returned raw: iterables are not summed and None is not
  // refused.
  if (is_sensor) return steal(PyObject_GetItem(transformed_sensors.ptr(), self.attr(n.target_name).ptr()));
  return target;
}

py::object squared_error(py::handle sensor, py::handle target) {
  if (PyFloat_CheckExact(sensor.ptr()) && PyFloat_CheckExact(target.ptr())) {
    const double d = PyFloat_AS_DOUBLE(sensor.ptr()) - PyFloat_AS_DOUBLE(target.ptr());
    const double e = std::pow(d, 2.0);  // what float ** 2 computes
    // An infinite or NaN difference squares to what Python gives, so it is returned too. Only a
    // finite difference that overflows goes on: 1e200 squares to infinity here, while Python
    // raises OverflowError.
    if (std::isfinite(e) || !std::isfinite(d)) return py::float_(e);
    // An overflow: let Python raise its own error.
  }
  py::object d = steal(PyNumber_Subtract(sensor.ptr(), target.ptr()));
  return steal(PyNumber_Power(d.ptr(), shared().two, Py_None));
}

// With a relative boundary the bounds apply to sensor minus target: sensor 7.5 and target 7.0 give
// 0.5, which is inside -0.5 to 0.5 because both ends are inclusive. Otherwise the sensor value
// itself is compared.
py::object band_test(py::handle self, py::handle sensor, py::handle target) {
  const Names& n = names();
  py::object value = is_truthy(self.attr(n.boundary_is_relative).ptr()) ? subtract(sensor, target)
                                                                        : py::reinterpret_borrow<py::object>(sensor);
  py::object left = self.attr(n.boundary_left), right = self.attr(n.boundary_right);
  if (left.is_none() || right.is_none()) return py::bool_(false);
  // Follows Python's chained left <= value <= right: a false first comparison is itself the result
  // and the right bound is not compared. The result keeps its type, so NumPy values yield a NumPy
  // boolean.
  py::object result = steal(PyObject_RichCompare(left.ptr(), value.ptr(), Py_LE));
  if (is_truthy(result.ptr())) result = steal(PyObject_RichCompare(value.ptr(), right.ptr(), Py_LE));
  const Shared& s = shared();
  if (g_pulseledger == nullptr)
    g_pulseledger = import("nuvra_core.singletons.pulseledger", "pulseledger").release().ptr();
  py::dict data;
  PyDict_SetItem(data.ptr(), s.value_text, value.ptr());
  PyDict_SetItem(data.ptr(), s.left_text, left.ptr());
  PyDict_SetItem(data.ptr(), s.right_text, right.ptr());
  static const Name sink("sink");
  // The single positional argument is the ledger itself; the three values after it are matched to
  // the keyword names in sink_names, so their order must agree with that tuple.
  PyObject* args[] = {nullptr, g_pulseledger, s.goal_text, s.band_text, data.ptr()};
  // The return value is dropped, but an exception raised by sink propagates and the band result is
  // lost.
  steal(PyObject_VectorcallMethod(sink.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, s.sink_names));
  return result;
}

py::object error_now(py::handle self, py::handle transformed_sensors) {
  return squared_error(sensor_value(self, transformed_sensors), target_value(self, transformed_sensors));
}

py::object band_now(py::handle self, py::handle transformed_sensors) {
  return band_test(self, sensor_value(self, transformed_sensors), target_value(self, transformed_sensors));
}

bool is_truthy(py::handle value) { return is_truthy(value.ptr()); }

// Highest at zero error, where log10(1e-9) = -9 gives 9 / kDivisor; a squared error of 1 gives
// about 0.
py::object approach_curve(py::handle squared_error) {
  py::object x = plus_offset(squared_error);
  return py::float_((-log10_of(x.ptr())) / core::kDivisor);
}

// Mirrors approach_curve as one minus its value: about 1 at a squared error of 1, and 1 - 9 /
// kDivisor at zero error.
py::object avoid_curve(py::handle squared_error) {
  py::object x = plus_offset(squared_error);
  return py::float_(log10_of(x.ptr()) / core::kDivisor + 1.0);
}

py::object shaped_reward(py::handle value, bool rising) {
  PyObject* v = value.ptr();
  if (is_plain_number(v)) {
    const double d = as_double(value);
    const double r = core::shaped_reward(d, rising);
    // np.interp returns a float64 for a scalar, so the C++ result is wrapped to give callers the
    // same type on either path.
    if (core::in_shaped_band(d)) return steal(PyObject_CallOneArg(numpy().float64, py::float_(r).ptr()));
    return py::float_(r);
  }
  const Shared& s = shared();
  // Other number types repeat the same steps through Python's operators. An array with several
  // elements raises in is_truthy, as it would in a Python condition.
  bool in_band = is_truthy(steal(PyObject_RichCompare(v, s.minus_five, Py_GE)).ptr());
  if (in_band) in_band = is_truthy(steal(PyObject_RichCompare(v, s.five, Py_LE)).ptr());
  if (in_band) {
    const Numpy& np = numpy();
    PyObject* args[] = {v, np.positions, rising ? np.rising : np.falling};
    return steal(PyObject_Vectorcall(np.interp, args, 3, nullptr));
  }
  // Outside the band the curve works on the magnitude, and the side is passed separately: -20
  // becomes 20 with positive false.
  const bool positive = is_truthy(steal(PyObject_RichCompare(v, s.zero, Py_GT)).ptr());
  py::object magnitude = positive ? py::reinterpret_borrow<py::object>(value) : steal(PyNumber_Absolute(v));
  py::object x = plus_offset(magnitude);
  return py::float_(core::shaped_tail_from_log(log10_of(x.ptr()), positive, rising));
}

// The objects are taken by value so that the coroutine frame owns them across each suspension.
Task banded_reward(py::object self, py::object ts, Curve curve) {
  const Names& n = names();
  // The value is discarded; the call is made only for the error it may raise.
  if (curve == Curve::kApproach) sensor_value(self, ts);
  // Decided once, so the error and the band test take the same route. The plain route has no await
  // between the two reads.
  const bool plain = uses_base_reads(self);
  py::object error;
  if (plain) {
    error = error_now(self, ts);
  } else {
    error = co_await await_method(self, n.compute_error, ts);
  }
  py::object result = curve == Curve::kAvoid ? avoid_curve(error) : approach_curve(error);
  py::object inside;
  if (plain) {
    inside = band_now(self, ts);
  } else {
    inside = co_await await_method(self, n.is_in_boundary, ts);
  }
  // With a curve value of 0.5 and a scale of 1.0, being inside gives 1.5 for approach and
  // maintain, -0.5 for avoid. Outside the band scale is not read.
  if (is_truthy(inside.ptr()))
    result = curve == Curve::kAvoid ? subtract(result, self.attr(n.scale)) : add(result, self.attr(n.scale));
  co_return result;
}

Task shaped_goal_reward(py::object self, py::object ts, bool rising) {
  const Names& n = names();
  // Counted before the sensor is read, so a step whose read fails still counts.
  if (!rising) self.attr(n.steps_taken) = add(self.attr(n.steps_taken), py::int_(1));
  py::object value;
  if (uses_base_reads(self)) {
    value = sensor_value(self, ts);
  } else {
    value = co_await await_method(self, n.get_sensor_value, ts);
  }
  co_return shaped_reward(value, rising);
}

// The co_return makes this a coroutine, so callers can await it like the other hooks.
Task always_false(py::object, py::object, py::object) { co_return py::bool_(false); }

// hook is held by reference across the await, so it must outlive the coroutine; members of names()
// do.
Task await_hook(py::object self, const Name& hook, py::object ts, py::object action) {
  py::object result = co_await await_method(self, hook, ts, action);
  co_return result;
}

// An object with the base's reads is answered without awaiting anything. Either way the result is
// passed on without being reduced to a bool.
Task band_hook(py::object self, py::object ts) {
  if (uses_base_reads(self)) co_return band_now(self, ts);
  py::object inside = co_await await_method(self, names().is_in_boundary, ts);
  co_return inside;
}

// Python's float addition does not raise on overflow but gives infinity, so the C++ sum needs no
// fallback like the one in squared_error.
py::object add(py::handle a, py::handle b) {
  if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
    return py::float_(PyFloat_AS_DOUBLE(a.ptr()) + PyFloat_AS_DOUBLE(b.ptr()));
  return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

// Mixed operands, such as an int and a float, fail the exact check and are left to Python's own
// conversion rules.
py::object subtract(py::handle a, py::handle b) {
  if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
    return py::float_(PyFloat_AS_DOUBLE(a.ptr()) - PyFloat_AS_DOUBLE(b.ptr()));
  return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}

}  // namespace nuvra::goalkit
