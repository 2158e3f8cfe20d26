#include "runtime/arrays.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "runtime/errors.h"
#include "runtime/text.h"

#include "runtime/once.h"

namespace nuvra::nd {

py::handle numpy() {
  return once([] { return py::module_::import("numpy"); });
}

namespace {

// NumPy's array object as its public header lays it out, up to the weak-reference list.
struct ArrayFields {
  PyObject_HEAD
  char* data;
  int nd;
  Py_intptr_t* dimensions;
  Py_intptr_t* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
  PyObject* weakreflist;
};

PyObject* descr_of(int type_num) {
  auto& api = py::detail::npy_api::get();  // GIL-safe once inside pybind11
  static PyObject* descrs[kFloat64 + 1] = {};  // leaked: NumPy's built-in descriptors live as long as NumPy
  if (type_num >= 0 && type_num <= kFloat64) {
    if (descrs[type_num] == nullptr) descrs[type_num] = api.PyArray_DescrFromType_(type_num);
    return Py_XNewRef(descrs[type_num]);
  }
  return api.PyArray_DescrFromType_(type_num);
}

PyObject* fresh(int type_num, int ndim, const py::ssize_t* dims) {
  PyObject* descr = descr_of(type_num);
  if (descr == nullptr) throw py::error_already_set();
  auto& api = py::detail::npy_api::get();
  PyObject* out = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, ndim, const_cast<Py_intptr_t*>(dims), nullptr,
                                            nullptr, 0, nullptr);
  if (out == nullptr) throw py::error_already_set();
  return out;
}

py::ssize_t item_size(int type_num) {
  py::ssize_t size = 0;
  visit(type_num, [&](auto* tag) { size = static_cast<py::ssize_t>(sizeof(*tag)); });
  return size;
}

// Small arrays handed out recently, kept so that one nobody else holds any more can be handed
// out again instead of going through NumPy's allocator: per-step masks and one-hots are made
// and dropped at a high rate. Only an array exactly as it was made is reused (same element
// type, shape, strides and flags; no base, no weak reference); its contents are garbage, as
// an empty array's are.
class Recycler {
 public:
  static constexpr size_t kSlots = 32;
  static constexpr py::ssize_t kMaxBytes = 512;

  PyObject* take(int type_num, int ndim, const py::ssize_t* dims) {
    const uint64_t key = key_of(type_num, ndim, dims);
    if (key == 0) return fresh(type_num, ndim, dims);
    // Repeated calls ask for the same arrays in the same order: start at the last hit.
    for (size_t k = 0; k < kSlots; ++k) {
      const size_t i = (last_ + k) % kSlots;
      if (keys_[i] != key || Py_REFCNT(arrays_[i]) != 1 || !pristine(i)) continue;
      last_ = i;
      return Py_NewRef(arrays_[i]);
    }
    PyObject* out = fresh(type_num, ndim, dims);
    const size_t i = next_;
    next_ = (next_ + 1) % kSlots;
    Py_XSETREF(arrays_[i], Py_NewRef(out));
    keys_[i] = key;
    flags_[i] = reinterpret_cast<ArrayFields*>(out)->flags;
    return out;
  }

 private:
  // Element type and shape in one word; 0 for arrays not kept (large, or more than two axes).
  static uint64_t key_of(int type_num, int ndim, const py::ssize_t* dims) {
    const py::ssize_t item = item_size(type_num);
    if (item == 0 || ndim < 1 || ndim > 2) return 0;
    py::ssize_t bytes = item;
    for (int d = 0; d < ndim; ++d) {
      // Checked: a wrapped product would hand out a small kept array for a huge shape.
      if (dims[d] < 0 || __builtin_mul_overflow(bytes, dims[d], &bytes) || bytes > kMaxBytes) return 0;
    }
    const auto d0 = static_cast<uint64_t>(dims[0]), d1 = ndim == 2 ? static_cast<uint64_t>(dims[1]) : 0;
    return 1 | static_cast<uint64_t>(type_num) << 1 | static_cast<uint64_t>(ndim) << 9 | d0 << 12 | d1 << 32;
  }

  // Still exactly as made: shape, strides and flags untouched, no base, no weak reference.
  bool pristine(size_t i) const {
    auto* a = reinterpret_cast<ArrayFields*>(arrays_[i]);
    if (a->base != nullptr || a->weakreflist != nullptr || a->flags != flags_[i] ||
        Py_TYPE(arrays_[i]) != py::detail::npy_api::get().PyArray_Type_)
      return false;
    const int type_num = static_cast<int>(keys_[i] >> 1 & 0xff);
    if (reinterpret_cast<py::detail::PyArrayDescr_Proxy*>(a->descr)->type_num != type_num) return false;
    const int ndim = static_cast<int>(keys_[i] >> 9 & 0x3);
    const py::ssize_t dims[2] = {static_cast<py::ssize_t>(keys_[i] >> 12 & 0xfffff),
                                 static_cast<py::ssize_t>(keys_[i] >> 32 & 0xfffff)};
    if (a->nd != ndim) return false;
    py::ssize_t stride = item_size(type_num);
    for (int d = ndim - 1; d >= 0; --d) {
      if (a->dimensions[d] != dims[d] || a->strides[d] != stride) return false;
      stride *= dims[d];
    }
    return true;
  }

  std::array<uint64_t, kSlots> keys_{};
  std::array<PyObject*, kSlots> arrays_{};
  std::array<int, kSlots> flags_{};
  size_t next_ = 0;
  size_t last_ = 0;
};

// A new C-ordered array straight from NumPy, without pybind11's shape and stride vectors.
py::array allocate(int type_num, int ndim, const py::ssize_t* dims) {
  static auto* recycler = new Recycler();  // leaked with the arrays it keeps: they may outlive the interpreter
  return py::reinterpret_steal<py::array>(recycler->take(type_num, ndim, dims));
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
  PyObject* scalar = PyObject_CallOneArg(type.ptr(), py::int_(value).ptr());
  if (scalar == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(scalar);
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

// Read in place only when aligned and in this machine's byte order ('>f8' has the type number of 'f8').
bool readable(const py::array& p) {
  constexpr char kSwapped = std::endian::native == std::endian::little ? '>' : '<';
  return (py::detail::array_proxy(p.ptr())->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 &&
         p.dtype().byteorder() != kSwapped;
}

bool all_native(const std::vector<py::array>& pieces) {
  for (const py::array& p : pieces) {
    if (p.ndim() != 1 || !contiguous(p) || !readable(p) || !visit(type_num(p), [](auto*) {})) return false;
  }
  return !pieces.empty();
}

}  // namespace

bool raw_readable(py::handle obj) {
  if (Py_TYPE(obj.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
  auto* proxy = py::detail::array_proxy(obj.ptr());
  constexpr int kNeeded = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  if ((proxy->flags & kNeeded) != kNeeded) return false;
  const char order = py::detail::array_descriptor_proxy(proxy->descr)->byteorder;
  constexpr char kNative = std::endian::native == std::endian::little ? '<' : '>';
  return order == '=' || order == '|' || order == kNative;
}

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
  for (const py::array& p : pieces) {
    if (__builtin_add_overflow(total, p.size(), &total)) raise(PyExc_OverflowError, "concatenated length passes 2**63 - 1");
  }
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
    rethrow_unless_ordinary(e);
    raise(e.type(), prefix + str_text(e.value()));
  }
  raise(PyExc_TypeError, prefix + "cannot be read as an array of " + str_text(dtype) + ", got " +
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
