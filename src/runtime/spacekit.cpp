#include "runtime/spacekit.h"

#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/checked.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/nesting.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"

namespace nuvra::spaces {

namespace nd = nuvra::nd;

py::object member(const char* name) { return import("nuvra_core.spaces", name); }

py::object new_sensor(std::string_view prefix, bool by_keyword) {
  py::module_ sensors = py::module_::import("nuvra_core.orchestration.sensors.sensor");
  std::string name(prefix);
  name += str_text(sensors.attr("generate_random_sensor_name")());
  if (by_keyword) return sensors.attr("Sensor")(py::arg("sensor_name") = name);
  return sensors.attr("Sensor")(name);
}

void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}


namespace {

// NumPy's int64 scalar: a PyObject header followed by the value.
struct Int64Scalar {
  PyObject_HEAD int64_t value;
};

PyTypeObject* int64_type() {
  return reinterpret_cast<PyTypeObject*>(once([] { return py::object(py::module_::import("numpy").attr("int64")); }).ptr());
}

}  // namespace

int64_t to_int(py::handle value) {
  if (Py_TYPE(value.ptr()) == int64_type()) return reinterpret_cast<Int64Scalar*>(value.ptr())->value;
  if (PyLong_CheckExact(value.ptr())) {
    const int64_t v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  // A one-element array gives its element, whatever its number of axes.
  if (nd::is_array(value) && py::reinterpret_borrow<py::array>(value).size() == 1) return to_int(value.attr("item")());
  py::object as_long = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!as_long) throw py::error_already_set();
  const int64_t v = PyLong_AsLongLong(as_long.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object call(py::handle obj, py::handle name, py::handle arg) {
  PyObject* args[] = {obj.ptr(), arg.ptr()};
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object call(py::handle obj, py::handle name) {
  PyObject* args[] = {obj.ptr()};
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

namespace {

// The `_flat_size` that sits beside the `flatten` the space's class resolves to, or null.
PyObject* paired_flat_size(PyTypeObject* type) {
  static const Name kFlatten("flatten");
  static const Name kFlatSize("_flat_size");
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (dict == nullptr || PyDict_GetItemWithError(dict, kFlatten.ptr()) == nullptr) continue;
    return PyDict_GetItemWithError(dict, kFlatSize.ptr());
  }
  return nullptr;
}

}  // namespace

int64_t flat_length(py::handle space) {
  static const Name kFlatten("flatten");
  static const Name kFlatSize("_flat_size");
  static const Name kShape("shape");
  if (paired_flat_size(Py_TYPE(space.ptr())) != nullptr) return int_argument<int64_t>(call(space, kFlatSize), "_flat_size()");
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object shape = call(space, kFlatten).attr(kShape);
  return int_argument<int64_t>(py::reinterpret_borrow<py::object>(shape)[py::int_(0)], "flatten().shape[0]");
}

py::object rebatch(py::handle sample, bool add) {
  if (!add) return sample.attr("squeeze")(0);
  if (has_attr(sample, "unsqueeze")) return sample.attr("unsqueeze")(0);
  return nd::numpy().attr("expand_dims")(sample, 0);
}

py::object flat_box(py::handle members) {
  SpaceLevel level;
  static const Name kFlatten("flatten");
  py::handle np = nd::numpy();
  py::list lows, highs;
  for (auto sub : snapshot(members)) {
    py::object box = call(sub, kFlatten);
    lows.append(np.attr("ravel")(box.attr("low")));
    highs.append(np.attr("ravel")(box.attr("high")));
  }
  py::object f32 = np.attr("float32");
  auto joined = [&](const py::list& parts) {
    return py::len(parts) == 0 ? np.attr("zeros")(0, py::arg("dtype") = f32) : np.attr("concatenate")(parts);
  };
  return member("Box")(py::arg("low") = joined(lows), py::arg("high") = joined(highs), py::arg("dtype") = f32);
}

bool has_only_discrete(py::handle members) {
  SpaceLevel level;
  py::object dict_cls = member("Dict"), tuple_cls = member("Tuple"), box_cls = member("Box");
  for (auto sub : snapshot(members)) {
    if ((py::isinstance(sub, dict_cls) || py::isinstance(sub, tuple_cls)) &&
        !truth(sub.attr("has_only_discrete_subspaces")()))
      return false;
    if (py::isinstance(sub, box_cls)) return false;
  }
  return true;
}

py::array join_flat(const std::vector<py::array>& pieces) {
  if (pieces.empty()) return nd::empty1(nd::kFloat32, 0);
  for (const py::array& p : pieces) {
    if (raw_readable(p)) continue;
    py::list all;  // a swapped, unaligned or masked piece: NumPy's own join reads it
    for (const py::array& q : pieces) all.append(q);
    return nd::numpy().attr("concatenate")(all);
  }
  return nd::concatenate(pieces);
}

void share_gymnasium_dispatch(py::handle cls, py::handle gym_cls) {
  static const char* const kModules[] = {"gymnasium.spaces.utils", "gymnasium.vector.utils.space_utils",
                                         "gymnasium.vector.utils.shared_memory",
                                         "gymnasium.vector.utils.batched_spaces"};
  for (const char* name : kModules) {
    py::module_ module;
    try {
      module = py::module_::import(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;  // a module this Gymnasium release does not have
      continue;
    }
    for (const auto& [name_of_f, f] : entries(module.attr("__dict__"))) {
      if (!has_attr(f, "registry") || !has_attr(f, "register")) continue;
      py::object registry = f.attr("registry");
      if (!registry.contains(gym_cls) || registry.contains(cls)) continue;
      f.attr("register")(cls, registry[gym_cls]);
    }
  }
}

std::string text(py::handle obj) { return str_text(obj); }

std::string shown(py::handle space) {
  py::object r = py::reinterpret_steal<py::object>(PyObject_Repr(space.ptr()));
  if (!r) throw py::error_already_set();
  std::string out;
  for (char c : str_text(r)) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ' || out.back() == '[')) continue;
    if (c == ']' && !out.empty() && out.back() == ' ') out.pop_back();
    out += blank ? ' ' : c;
  }
  return out;
}

py::tuple snapshot(py::handle sequence) {
  PyObject* t = PySequence_Tuple(sequence.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

Entries entries(py::handle mapping) {
  PyObject* items = PyDict_Check(mapping.ptr()) ? PyDict_Items(mapping.ptr()) : PyMapping_Items(mapping.ptr());
  if (items == nullptr) throw py::error_already_set();
  py::list held = py::reinterpret_steal<py::list>(items);  // a new list: nobody else changes it
  Entries out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(held.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
    py::object pair = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(held.ptr(), i));
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
      type_error("items() of a mapping must give (key, value) pairs");
    out.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                     py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1)));
  }
  return out;
}

namespace {
thread_local int g_space_depth = 0;
}  // namespace

SpaceLevel::SpaceLevel() {
  if (++g_space_depth > kMaxNesting) {
    --g_space_depth;
    value_error("A space nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }
}

SpaceLevel::~SpaceLevel() { --g_space_depth; }

namespace {

[[noreturn]] void size_overflow(py::handle space, const char* what) {
  raise(PyExc_OverflowError, std::string(what) + " of " + shown(space) + " passes 2**63 - 1");
}

}  // namespace

int64_t add_size(int64_t a, int64_t b, py::handle space, const char* what) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) size_overflow(space, what);
  return r;
}

int64_t mul_size(int64_t a, int64_t b, py::handle space, const char* what) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) size_overflow(space, what);
  return r;
}

void require_buffer(int64_t count, size_t item, py::handle space, const char* what) {
  int64_t bytes = 0;
  // A negative count is left to NumPy, whose ValueError names it.
  if (count < 0 || !__builtin_mul_overflow(count, static_cast<int64_t>(item), &bytes)) return;
  raise(PyExc_MemoryError, std::string("cannot allocate the ") + what + " of " + shown(space) + " (" +
                               std::to_string(count) + " elements)");
}

nd::Counts read_counts(py::handle obj, const char* argument) {
  auto& api = py::detail::npy_api::get();
  constexpr int kFlags = py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                         py::detail::npy_api::NPY_ARRAY_FORCECAST_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  PyObject* converted =
      api.PyArray_FromAny_(obj.ptr(), py::dtype::of<int64_t>().release().ptr(), 0, 0, kFlags, nullptr);
  if (converted == nullptr) {
    py::error_already_set e;
    rethrow_unless_ordinary(e);
    nd::conversion_error(obj, py::dtype::of<int64_t>(), argument);
  }
  auto a = py::reinterpret_steal<py::array_t<int64_t>>(converted);
  nd::Counts c;
  c.values.assign(a.data(), a.data() + a.size());
  c.shape.assign(a.shape(), a.shape() + a.ndim());
  return c;
}

}  // namespace nuvra::spaces
