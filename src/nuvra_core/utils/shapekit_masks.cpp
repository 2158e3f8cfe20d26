// shapekit: checking actions against masks, and combining masks (natively for arrays).
#include "nuvra_core/utils/shapekit.h"
#include "runtime/arrays.h"
#include "runtime/core/spaces.h"
#include "runtime/nesting.h"
#include "runtime/spacekit.h"
#include "runtime/truth.h"

namespace shapekit {
namespace {

namespace nd = nuvra::nd;

using nuvra::truth;

py::object action_fits_mask(py::handle action, py::handle mask, py::handle space);

bool fits(py::handle action, py::handle mask, py::handle space) { return truth(action_fits_mask(action, mask, space)); }

py::object action_fits_mask(py::handle action, py::handle mask, py::handle space) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "An action space");
  auto kind = [&](const char* name) { return py::isinstance(space, nuvra::spaces::member(name)); };
  if (kind("Box") || kind("MultiBinary")) return py::bool_(true);
  if (kind("MultiDiscrete")) {
    int64_t i = 0;
    for (auto element : action) {
      py::object part_mask = mask[py::int_(i)];
      py::object part_space = space[py::int_(i)];
      if (!fits(element, part_mask, part_space)) return py::bool_(false);
      ++i;
    }
    return py::bool_(true);
  }
  if (kind("Discrete")) {
    py::object at = mask[py::int_(host_int(action, "action"))];
    PyObject* equal = PyObject_RichCompare(at.ptr(), py::int_(1).ptr(), Py_EQ);
    if (equal == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(equal);
  }
  if (kind("Tuple")) {
    py::iterator a = py::iter(action), k = py::iter(mask), s = py::iter(space.attr("spaces"));
    for (; a != py::iterator::sentinel() && k != py::iterator::sentinel() && s != py::iterator::sentinel();
         ++a, ++k, ++s)
      if (!fits(*a, *k, *s)) return py::bool_(false);
    return py::bool_(true);
  }
  if (kind("Dict")) {
    for (auto key : space.attr("spaces")) {
      py::object a = action[key], k = mask[key], s = space.attr("spaces")[key];
      if (!fits(a, k, s)) return py::bool_(false);
    }
    return py::bool_(true);
  }
  nuvra::raise(PyExc_NotImplementedError,
               "Space of type '" + nuvra::str_text(py::type::of(space)) + "' is not supported");
}

// The element-wise product as int8, without NumPy's ufunc machinery when both are plain masks.
bool multiply_native(py::handle a, py::handle b, py::object& out) {
  // Raw reads only of plain, aligned, native-order arrays; NumPy multiplies any other.
  if (!nuvra::spaces::raw_readable(a) || !nuvra::spaces::raw_readable(b)) return false;
  auto x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
  if (!nd::is_integral(nd::type_num(x)) || !nd::is_integral(nd::type_num(y)) || !nd::contiguous(x) ||
      !nd::contiguous(y) || x.ndim() != y.ndim())
    return false;
  for (py::ssize_t d = 0; d < x.ndim(); ++d)
    if (x.shape(d) != y.shape(d)) return false;
  py::array result = nd::empty_like_shape(nd::kInt8, x);
  auto* dst = static_cast<int8_t*>(nd::buffer(result));
  const bool done = nd::visit(nd::type_num(x), [&](auto* tx) {
    using A = std::remove_pointer_t<decltype(tx)>;
    nd::visit(nd::type_num(y), [&](auto* ty) {
      using B = std::remove_pointer_t<decltype(ty)>;
      nuvra::core::multiply_int8(static_cast<const A*>(x.data()), static_cast<const B*>(y.data()), x.size(), dst);
    });
  });
  if (done) out = result;
  return done;
}

bool same_keys(py::handle a, py::handle b) {
  if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
  for (const auto& [key, value] : nuvra::spaces::entries(a)) {  // a key's __eq__ may change the dicts
    const int present = PyDict_Contains(b.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) return false;
  }
  return true;
}

py::object combine_masks(py::handle a, py::handle b) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A mask");
  if (nd::is_array(a)) {
    py::object out;
    if (multiply_native(a, b, out)) return out;
    py::handle np = nd::numpy();
    return np.attr("multiply")(a, b, py::arg("dtype") = np.attr("int8"));
  }
  if (PyDict_CheckExact(a.ptr()) && PyDict_CheckExact(b.ptr()) && same_keys(a, b)) {
    py::dict out;
    for (const auto& [key, value] : nuvra::spaces::entries(a)) {
      // A key whose hash or equality changed since the key check is no longer found.
      PyObject* found = PyDict_GetItemWithError(b.ptr(), key.ptr());
      if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
      }
      py::object other = py::reinterpret_borrow<py::object>(found);  // held: the walk below runs Python
      out[key] = combine_masks(value, other);
    }
    return out;
  }
  if (PyDict_Check(a.ptr())) {
    py::object keys_a = a.attr("keys")(), keys_b = b.attr("keys")();
    if (!py::set(keys_a).equal(py::set(keys_b)))
      nuvra::value_error("Cannot combine masks with different keys: " + nuvra::str_text(keys_a) + " and " +
                         nuvra::str_text(keys_b));
    py::dict out;
    for (const auto& [key, value] : nuvra::spaces::entries(a)) {
      PyObject* other = PyObject_GetItem(b.ptr(), key.ptr());
      if (other == nullptr) throw py::error_already_set();
      out[key] = combine_masks(value, py::reinterpret_steal<py::object>(other));
    }
    return out;
  }
  if (PyList_Check(a.ptr()) || PyTuple_Check(a.ptr())) {
    const size_t na = py::len(a), nb = py::len(b);
    if (na != nb)
      nuvra::value_error("Cannot combine masks with different lengths: " + std::to_string(na) + " and " +
                         std::to_string(nb));
    py::tuple out(na);
    for (size_t i = 0; i < na; ++i) {
      PyObject* x = PySequence_GetItem(a.ptr(), static_cast<Py_ssize_t>(i));
      if (x == nullptr) throw py::error_already_set();
      PyObject* y = PySequence_GetItem(b.ptr(), static_cast<Py_ssize_t>(i));
      if (y == nullptr) {
        Py_DECREF(x);
        throw py::error_already_set();
      }
      out[i] = combine_masks(py::reinterpret_steal<py::object>(x), py::reinterpret_steal<py::object>(y));
    }
    return out;
  }
  nuvra::value_error("Unsupported mask type: " + nuvra::str_text(py::type::of(a)));
}

}  // namespace

void init_masks(py::module_& m) {
  nuvra::def(m, "action_fits_mask", {"action", "action_mask", "action_space"}, action_fits_mask,
             "Whether the mask allows the action in its action space. (public)");
  nuvra::def(m, "combine_masks", {"mask1", "mask2"}, combine_masks,
             "Two masks of the same structure combined: allowed only where both allow. (public)");
}

}  // namespace shapekit
