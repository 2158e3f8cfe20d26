#include "runtime/arrays.h"

#include <cstring>
#include <string>

#include "runtime/errors.h"

#include "runtime/once.h"

namespace nuvra::nd {

py::handle numpy() {
  return once([] { return py::module_::import("numpy"); });
}

namespace {

// A new C-ordered array straight from NumPy, without pybind11's shape and stride vectors.
py::array allocate(int type_num, int ndim, const py::ssize_t* dims) {
  auto& api = py::detail::npy_api::get();  // GIL-safe once inside pybind11
  static PyObject* descrs[kFloat64 + 1] = {};  // leaked: NumPy's built-in descriptors live as long as NumPy
  PyObject* descr = nullptr;
  if (type_num >= 0 && type_num <= kFloat64) {
    if (descrs[type_num] == nullptr) descrs[type_num] = api.PyArray_DescrFromType_(type_num);
    descr = Py_XNewRef(descrs[type_num]);
  } else {
    descr = api.PyArray_DescrFromType_(type_num);
  }
  if (descr == nullptr) throw py::error_already_set();
  PyObject* out = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, ndim, const_cast<Py_intptr_t*>(dims), nullptr,
                                            nullptr, 0, nullptr);
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(out);
}

}  // namespace

py::array empty(int type_num, const std::vector<py::ssize_t>& shape) {
  return allocate(type_num, static_cast<int>(shape.size()), shape.data());
}

py::array empty_like_shape(int type_num, const py::array& like) {
  return allocate(type_num, static_cast<int>(like.ndim()), like.shape());
}

py::array empty1(int type_num, py::ssize_t n) { return allocate(type_num, 1, &n); }

py::array ones_int8(py::ssize_t n) {
  py::array out = empty1(kInt8, n);
  std::memset(buffer(out), 1, static_cast<size_t>(n));
  return out;
}

py::object int64_scalar(int64_t value) {
  const py::object& type = once([] { return py::object(numpy().attr("int64")); });
  return py::reinterpret_steal<py::object>(PyObject_CallOneArg(type.ptr(), py::int_(value).ptr()));
}

namespace {

template <class To>
bool copy_into(const py::array& piece, To* out) {
  const int64_t n = piece.size();
  return visit(type_num(piece), [&](auto* tag) {
    using From = std::remove_pointer_t<decltype(tag)>;
    const auto* in = static_cast<const From*>(piece.data());
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<To>(in[i]);
  });
}

bool all_native(const std::vector<py::array>& pieces) {
  for (const py::array& p : pieces) {
    if (p.ndim() != 1 || !contiguous(p) || !visit(type_num(p), [](auto*) {})) return false;
  }
  return !pieces.empty();
}

}  // namespace

py::array concatenate(const std::vector<py::array>& pieces) {
  py::list list;
  for (const py::array& p : pieces) list.append(p);
  if (!all_native(pieces)) return numpy().attr("concatenate")(list);
  py::dtype common = pieces[0].dtype();
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (!common.is(pieces[i].dtype()) && common.num() != pieces[i].dtype().num()) {
      common = numpy().attr("result_type")(*list);
      break;
    }
  }
  py::ssize_t total = 0;
  for (const py::array& p : pieces) total += p.size();
  py::array out(common, std::vector<py::ssize_t>{total});
  char* cursor = static_cast<char*>(buffer(out));
  const bool handled = visit(common.num(), [&](auto* tag) {
    using To = std::remove_pointer_t<decltype(tag)>;
    for (const py::array& p : pieces) {
      copy_into(p, reinterpret_cast<To*>(cursor));
      cursor += p.size() * static_cast<py::ssize_t>(sizeof(To));
    }
  });
  if (!handled) return numpy().attr("concatenate")(list);
  return out;
}

void conversion_error(py::handle obj, const py::dtype& dtype, const char* argument) {
  const std::string prefix = std::string("Argument '") + argument + "': ";
  try {
    numpy().attr("asarray")(obj, py::arg("dtype") = dtype);
  } catch (py::error_already_set& e) {
    raise(e.type(), prefix + py::str(e.value()).cast<std::string>());
  }
  raise(PyExc_TypeError, prefix + "cannot be read as an array of " + py::str(dtype).cast<std::string>() + ", got " +
                             type_name(obj));
}

Counts read_counts(py::handle obj) {
  auto a = as_array<int64_t>(obj, "nvec");
  Counts c;
  c.values.assign(a.data(), a.data() + a.size());
  c.shape.assign(a.shape(), a.shape() + a.ndim());
  return c;
}

}  // namespace nuvra::nd
