// nuvra_core.utils.shapekit: functions over spaces, samples and sensors.
#include "nuvra_core/utils/shapekit.h"

#include "runtime/arrays.h"
#include "runtime/nesting.h"

namespace shapekit {
namespace {

namespace nd = nuvra::nd;

py::object box(py::tuple shape) {
  py::handle np = nd::numpy();
  py::object inf = np.attr("inf");
  return nuvra::import("nuvra_core.spaces", "Box")(py::arg("low") = -inf, py::arg("high") = inf,
                                                   py::arg("shape") = shape);
}

bool numpy_kind(py::handle value) {
  py::object module = py::type::of(value).attr("__module__");
  return py::isinstance<py::str>(module) && nuvra::str_text(module).find("numpy") != std::string::npos;
}

bool primitive(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

[[noreturn]] void cannot_convert(py::handle value) {
  nuvra::raise(PyExc_NotImplementedError, "Unable to convert value (" + nuvra::str_text(value) +
                                              ") to gym space!, got type " + nuvra::str_text(py::type::of(value)));
}

}  // namespace

// Shapes keep every dimension: an array is described by its whole shape, a list of arrays by
// its length followed by the first array's shape, so a value always fits its inferred space.
py::object infer_space(py::handle value) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A value");
  if (PyDict_Check(value.ptr())) {
    py::dict entries;
    for (const auto& [key, v] : nuvra::spaces::entries(value)) entries[key] = infer_space(v);
    return nuvra::import("nuvra_core.spaces", "Dict")(entries);
  }
  if (nd::is_array(value)) {
    auto a = py::reinterpret_borrow<py::array>(value);
    if (a.ndim() == 0) return box(py::make_tuple(1));
    return box(py::tuple(a.attr("shape")));
  }
  if (numpy_kind(value) || primitive(value)) return box(py::make_tuple(1));
  if (PyUnicode_Check(value.ptr())) return nuvra::import("nuvra_core.spaces", "Text")(py::arg("max_length") = 100000);
  if (PyList_Check(value.ptr())) {
    const auto length = PyList_GET_SIZE(value.ptr());
    if (length == 0) nuvra::value_error("Cannot convert empty list to gym space!");
    py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), 0));
    if (nd::is_array(first)) {
      py::list shape;
      shape.append(length);
      for (auto d : first.attr("shape")) shape.append(d);
      return box(py::tuple(shape));
    }
    if (primitive(first)) return box(py::make_tuple(length));
  }
  cannot_convert(value);
}

py::object sensor_to_array(py::handle value) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A sensor value");
  py::handle np = nd::numpy();
  if (PyDict_Check(value.ptr())) {
    py::dict out;
    for (const auto& [key, v] : nuvra::spaces::entries(value)) out[key] = sensor_to_array(v);
    return out;
  }
  if (nd::is_array(value)) {
    if (py::reinterpret_borrow<py::array>(value).ndim() > 0) return py::reinterpret_borrow<py::object>(value);
    py::list one;
    one.append(value);
    return np.attr("array")(one, py::arg("dtype") = value.attr("dtype"));
  }
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::list one;
  one.append(value);
  return np.attr("array")(one, py::arg("dtype") = np.attr("float32"));
}

void init_inference(py::module_& m) {
  nuvra::def(
      m, "_convert_value_to_gym_space", {"value"}, [](py::handle v) { return infer_space(v); },
      "The unbounded space that describes values like `value`.");
  nuvra::def(
      m, "_convert_sensor_to_numpy_array", {"sensor"}, [](py::handle v) { return sensor_to_array(v); },
      "A sensor result in array form: numbers as one-element float32 arrays, dicts entry by entry.");
}

}  // namespace shapekit

NUVRA_MODULE(shapekit, m) {
  m.doc() = "Functions over spaces, samples and sensors.";
  m.attr("np") = shapekit::nd::numpy();
  m.attr("gym") = py::module_::import("gymnasium");
  m.attr("tree") = py::module_::import("tree");
  m.attr("nuvra_spaces") = py::module_::import("nuvra_core.spaces");
  m.attr("probekit") = py::module_::import("nuvra_core.utils.probekit");
  m.attr("hushkit") = py::module_::import("nuvra_core.utils.hushkit");
  m.attr("T") = nuvra::eval("TypeVar('T')", m);
  m.attr("FlatType") = nuvra::eval("Union[np.ndarray, dict, tuple, gym.spaces.GraphInstance]", m);
  m.attr("primitive_types") = py::make_tuple(nuvra::import("builtins", "int"), nuvra::import("builtins", "float"));
  m.attr("TypeNuvraSpace") = nuvra::eval("Dict[str, nuvra_spaces.Space]", m);
  m.attr("TypeNuvraSensorValues") = nuvra::eval("Dict[str, np.ndarray]", m);
  shapekit::init_inference(m);
  shapekit::init_enriched(m);
  shapekit::init_sensors(m);
  shapekit::init_filters(m);
  shapekit::init_actions(m);
  shapekit::init_masks(m);
  nuvra::import("warnings", "filterwarnings")("ignore",
                                              py::arg("category") = nuvra::import("builtins", "DeprecationWarning"));
  m.attr("hushkit").attr("apply")();
}
