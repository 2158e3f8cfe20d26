// shapekit: raw simulator observations to named sensor values, with perceptor and agent outputs.
#include "nuvra_core/utils/shapekit.h"
#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/nesting.h"
#include "runtime/spacekit.h"

namespace shapekit {
namespace {

namespace nd = nuvra::nd;

py::object plain_observation(py::object observation) {
  const py::object& ordered = nuvra::once([] { return nuvra::import("collections", "OrderedDict"); });
  if (py::isinstance(observation, ordered)) return py::dict(observation);
  return observation;
}

py::object map_sensors(py::object observation, py::object sensors, py::object spec) {
  nuvra::require_list(sensors, "orchestration_sensors");
  observation = plain_observation(observation);
  py::module_ probekit = py::module_::import("nuvra_core.utils.probekit");
  py::list unmapped = probekit.attr("get_unmapped_sensors")(sensors);
  py::list mapped = probekit.attr("get_mapped_sensors")(sensors);
  py::dict values;
  if (py::len(unmapped) > 0 && !spec.is_none()) {
    py::object split = spec.attr("get_sample_as_nuvra_sensors")(observation, unmapped);
    nuvra::require_exact_result(split, &PyDict_Type);
    values = split;
  } else if (py::len(unmapped) > 0 && PyDict_Check(observation.ptr())) {
    for (auto s : nuvra::spaces::snapshot(unmapped)) {
      py::object name = s.attr("name");
      if (observation.contains(name)) values[name] = observation[name];
    }
  }
  for (auto s : nuvra::spaces::snapshot(mapped)) {
    py::object value = sensor_to_array(s.attr("sense")(observation));
    values[s.attr("name")] = value;
  }
  return give_dimensions(make_np_array(values, nd::numpy().attr("float32")));
}

}  // namespace

nuvra::Task perceive_or_compute(py::object perceptor, py::object spec, py::object values) {
  bool failed = false;
  py::object out;
  try {
    out = co_await perceptor.attr("perceive")(spec, values);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    if (!nuvra::has_attr(perceptor, "compute")) throw;
    failed = true;
  }
  if (failed) out = co_await perceptor.attr("compute")(spec, values);
  co_return out;
}

py::object perceptor_name(py::handle perceptor) {
  if (nuvra::has_attr(perceptor, "get_name")) return perceptor.attr("get_name")();
  return py::str(perceptor);
}

namespace {

nuvra::Task convert_sensors(py::object observation, py::object spec, py::object sensors, py::object perceptors,
                            py::object processors, bool already_nuvra_format) {
  nuvra::require_list(sensors, "orchestration_sensors");
  nuvra::require_list(perceptors, "perceptors");
  observation = plain_observation(observation);
  py::dict values = already_nuvra_format ? py::dict(nuvra::import("copy", "deepcopy")(observation))
                                         : py::dict(map_sensors(observation, sensors, spec));
  const py::tuple held = nuvra::spaces::snapshot(perceptors);  // may change while a perceptor runs
  for (auto p : held) {
    py::object perceptor = py::reinterpret_borrow<py::object>(p);
    py::object output = co_await perceive_or_compute(perceptor, spec, values);
    for (auto kv : output.attr("items")()) {
      py::object key = kv[py::int_(0)];
      if (values.contains(key))
        nuvra::spaces::plain_error("Perceptor " + nuvra::str_text(perceptor_name(perceptor)) + " has a key " +
                                   nuvra::str_text(key) + " that already exists in the sensor space dictionary!");
      values[key] = kv[py::int_(1)];
    }
  }
  values = make_np_array(values, nd::numpy().attr("float32"));
  for (auto p : processors) {
    py::object processor = py::reinterpret_borrow<py::object>(p);
    py::object result = co_await processor.attr("_execute")(observation);
    values[processor.attr("get_agent_name")()] = result;
  }
  co_return give_dimensions(values);
}

}  // namespace

py::object make_np_array(py::handle x, py::handle dtype) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A sensor value");
  py::handle np = nd::numpy();
  if (nd::is_array(x)) return x.attr("astype")(dtype);
  if (PyDict_Check(x.ptr())) {
    py::dict out;
    for (const auto& [key, value] : nuvra::spaces::entries(x)) out[key] = make_np_array(value, dtype);
    return out;
  }
  if (PyTuple_Check(x.ptr())) {
    py::tuple in = py::reinterpret_borrow<py::tuple>(x), out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = make_np_array(in[i], dtype);
    return out;
  }
  if (PyUnicode_Check(x.ptr())) return py::reinterpret_borrow<py::object>(x);
  // NumPy reads any error of a sequence's len() as "setting an array element with a sequence",
  // an interrupt included: ask it first, so only the ordinary errors are NumPy's to report.
  if (!PyList_CheckExact(x.ptr()) && !PyBytes_Check(x.ptr()) && PySequence_Check(x.ptr()) &&
      PyObject_Length(x.ptr()) < 0) {
    py::error_already_set e;  // an ordinary one is dropped here and met again by NumPy
    if (!nuvra::is_ordinary(e)) throw e;
  }
  return np.attr("array")(x, py::arg("dtype") = dtype);
}

py::dict give_dimensions(py::handle values) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A sensor value");
  for (auto kv : values.attr("items")()) {
    py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
    if (PyDict_Check(value.ptr())) {
      values[key] = give_dimensions(value);
    } else if (nd::is_array(value) && py::reinterpret_borrow<py::array>(value).ndim() == 0) {
      values[key] = value.attr("reshape")(1);
    }
  }
  nuvra::require_exact_result(values, &PyDict_Type);
  return py::reinterpret_borrow<py::dict>(values);
}

void init_sensors(py::module_& m) {
  nuvra::def(m, "map_sim_sensors_to_nuvra_sensors", {"sim_sensors", "orchestration_sensors", "sim_sensors_spec=None"},
             map_sensors, "Named sensor values from one raw simulator observation.");
  nuvra::def(m, "convert_sim_sensors_to_nuvra_sensors",
             {"sim_sensors", "sim_sensors_spec", "orchestration_sensors", "perceptors", "agent_processors",
              "already_nuvra_format=False"},
             convert_sensors, "Named sensor values extended by perceptor and agent-processor outputs.");
  nuvra::def(
      m, "make_np_array", {"x", "dtype=np.float32"}, [](py::handle x, py::handle d) { return make_np_array(x, d); },
      "Values, and dicts and tuples of values, as arrays of `dtype`.");
  nuvra::def(
      m, "give_np_arrays_dimensions", {"nuvra_sensors"}, [](py::handle v) { return give_dimensions(v); },
      "Gives every zero-dimensional array of the dict one dimension, in place.");
}

}  // namespace shapekit
