// shapekit: narrowing spaces and samples to chosen keys, and flattening nested values.
#include "nuvra_core/utils/shapekit.h"
#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/nesting.h"
#include "runtime/spacekit.h"

namespace shapekit {
namespace {

namespace nd = nuvra::nd;

py::object filter_space(py::handle space, py::handle keys) {
  nuvra::require_list(keys, "keys");
  py::object text = nuvra::import("nuvra_core.spaces", "Text");
  py::dict kept;
  for (auto kv : space.attr("spaces").attr("items")()) {
    py::object key = kv[py::int_(0)], sub = kv[py::int_(1)];
    if (keys.contains(key) && !py::isinstance(sub, text)) kept[key] = sub;
  }
  return nuvra::import("nuvra_core.spaces", "Dict")(kept);
}

py::dict filter_sample(py::handle sample, py::handle keys) {
  nuvra::require_dict(sample, "sample");
  nuvra::require_list(keys, "keys");
  py::dict out;
  for (const auto& [key, value] : nuvra::spaces::entries(sample))  // `in keys` may run a key's __eq__
    if (keys.contains(key)) out[key] = value;
  return out;
}

py::object flatten_unknown(py::handle space, py::handle x) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A sample");
  py::handle np = nd::numpy();
  if (nd::is_array(x)) return x.attr("flatten")();
  py::list pieces;
  if (PyDict_Check(x.ptr())) {
    py::object spaces = space.attr("spaces");
    for (const auto& [key, value] : nuvra::spaces::entries(x)) pieces.append(flatten_unknown(spaces[key], value));
  } else if (PyTuple_Check(x.ptr())) {
    py::object spaces = space.attr("spaces");
    const size_t n = std::min<size_t>(py::len(x), py::len(spaces));
    for (size_t i = 0; i < n; ++i) pieces.append(flatten_unknown(spaces[py::int_(i)], x[py::int_(i)]));
  } else {
    return py::none();
  }
  return np.attr("concatenate")(pieces);
}

void leaves(py::handle obj, py::list& pieces);

void container(py::iterable items, py::list& pieces, bool& any) {
  for (auto item : items) {
    any = true;
    leaves(item, pieces);
  }
}

void leaves(py::handle obj, py::list& pieces) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "An object");
  py::handle np = nd::numpy();
  if (nd::is_array(obj)) {
    pieces.append(np.attr("ravel")(obj));
    return;
  }
  py::object f64 = np.attr("float64");
  bool any = false;
  if (PyDict_Check(obj.ptr())) {
    container(obj.attr("values")(), pieces, any);
  } else if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    container(py::reinterpret_borrow<py::iterable>(obj), pieces, any);
  } else if (obj.is_none()) {
    nuvra::value_error("flatten_object_numpy: None is not a valid leaf value");
  } else if (PyBool_Check(obj.ptr()) || PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) ||
             py::isinstance(obj, np.attr("integer")) || py::isinstance(obj, np.attr("floating")) ||
             py::isinstance(obj, np.attr("bool_"))) {
    pieces.append(np.attr("array")(py::make_tuple(obj), py::arg("dtype") = f64));
    return;
  } else {
    nuvra::value_error("Unsupported object type: " + nuvra::str_text(py::type::of(obj)));
  }
  if (!any) pieces.append(np.attr("zeros")(0, py::arg("dtype") = f64));
}

py::object flatten_object_numpy(py::handle obj) {
  if (nd::is_array(obj)) return py::reinterpret_borrow<py::object>(obj);
  py::list pieces;
  leaves(obj, pieces);
  return nd::numpy().attr("concatenate")(pieces);
}

}  // namespace

void init_filters(py::module_& m) {
  nuvra::def(m, "filter_space", {"space", "keys"}, filter_space,
             "A Dict of the entries whose key is in `keys`, text spaces dropped.");
  nuvra::def(m, "filter_sample", {"sample", "keys"}, filter_sample, "The entries of `sample` whose key is in `keys`.");
  nuvra::def(m, "_flatten_unknown", {"space", "x"}, flatten_unknown,
             "A sample flattened along its space's structure, or None for values it does not flatten.");
  nuvra::def(m, "flatten_object_numpy", {"object"}, flatten_object_numpy,
             "Any nesting of dicts, lists, tuples, numbers and arrays as one numeric vector. (public)");
}

}  // namespace shapekit
