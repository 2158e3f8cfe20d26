// Arrays to and from DataTypeArray and NumpyArray wire bytes.
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "runtime/classes.h"
#include "runtime/core/wire_schema.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"
#include "runtime/wirecodec.h"

namespace nuvra::codec {
namespace sa = wire::schema::array;
namespace sn = wire::schema::numpy_array;
using namespace pybind11::literals;

namespace {

constexpr const char* kVersionMismatch =
    "Could not deserialize array, does the brevantic_core version match for the sim and orchestration?";

// The ten element types that travel as plain little-endian bytes under their own names.
constexpr std::array<const char*, 10> kRawNames = {"int8",   "uint8",  "int16", "uint16",  "int32",
                                                   "uint32", "int64",  "uint64", "float32", "float64"};

// The byte order mark of a dtype whose bytes are swapped on this machine.
constexpr char kSwapped = std::endian::native == std::endian::little ? '>' : '<';

const char* raw_name(const py::dtype& dt) {
  if (dt.byteorder() == kSwapped) return nullptr;
  switch (dt.kind()) {
    case 'i':
      switch (dt.itemsize()) { case 1: return "int8"; case 2: return "int16"; case 4: return "int32"; case 8: return "int64"; }
      return nullptr;
    case 'u':
      switch (dt.itemsize()) { case 1: return "uint8"; case 2: return "uint16"; case 4: return "uint32"; case 8: return "uint64"; }
      return nullptr;
    case 'f':
      switch (dt.itemsize()) { case 4: return "float32"; case 8: return "float64"; }
      return nullptr;
  }
  return nullptr;
}

const py::dtype& raw_dtype(std::string_view name) {
  const std::vector<py::dtype>* cache = once([] {
    auto* v = new std::vector<py::dtype>();  // leaked: lives as long as the process
    for (const char* n : kRawNames) v->push_back(py::dtype(n));
    return v;
  });
  for (size_t i = 0; i < kRawNames.size(); ++i) {
    if (name == kRawNames[i]) return (*cache)[i];
  }
  static const py::dtype none;
  return none;
}

// A read-only, C-contiguous view of an array's elements; copies only non-contiguous arrays.
// A C-contiguous ndarray is read in place, without a buffer export.
class ContiguousView {
 public:
  explicit ContiguousView(const py::array& array) {
    if ((array.flags() & py::array::c_style) != 0) {
      data_ = static_cast<const char*>(array.data());
      size_ = static_cast<size_t>(array.nbytes());
      return;
    }
    copy_ = classes().np.attr("ascontiguousarray")(array);
    if (PyObject_GetBuffer(copy_.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    exported_ = true;
    data_ = static_cast<const char*>(view_.buf);
    size_ = static_cast<size_t>(view_.len);
  }
  ~ContiguousView() {
    if (exported_) PyBuffer_Release(&view_);
  }
  ContiguousView(const ContiguousView&) = delete;
  ContiguousView& operator=(const ContiguousView&) = delete;
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  py::object copy_;
  Py_buffer view_{};
  bool exported_ = false;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// The elements of a large C-contiguous array, read when the message bytes are written, so they
// are copied once, straight into them. The array is held until then and read as it is then:
// code run in between (a later value's to_proto) that resizes it makes the write fail rather
// than read memory the array no longer has.
class ArrayElements final : public wire::Writer::Source {
 public:
  explicit ArrayElements(py::array array) : array_(std::move(array)) {}
  std::string_view content() const override {
    if ((array_.flags() & py::array::c_style) == 0) return {};
    return {static_cast<const char*>(array_.data()), static_cast<size_t>(array_.nbytes())};
  }

 private:
  py::array array_;
};

constexpr size_t kCopiedOnce = 4096;

void write_elements(wire::Writer& w, uint32_t field, const py::array& a) {
  if ((a.flags() & py::array::c_style) != 0 && static_cast<size_t>(a.nbytes()) >= kCopiedOnce) {
    w.bytes_field(field, static_cast<size_t>(a.nbytes()), std::make_unique<ArrayElements>(a));
    return;
  }
  ContiguousView view(a);
  w.bytes_field(field, view.data(), view.size());
}

void write_shape(wire::Writer& w, uint32_t field, const py::array& a) {
  const py::ssize_t* dims = a.shape();
  w.packed(field, dims, dims + a.ndim(), [&](py::ssize_t d) { w.varint(static_cast<uint64_t>(d)); });
}

void write_packed_bits(wire::Writer& w, const ContiguousView& view) {
  size_t n = view.size();
  size_t bytes = (n + 7) / 8;
  w.tag(sa::kValues, wire::kLengthDelimited);
  w.varint(bytes);
  char* out = w.extend(bytes);
  std::memset(out, 0, bytes);
  const char* in = view.data();
  for (size_t i = 0; i < n; ++i) {
    if (in[i] != 0) out[i >> 3] = static_cast<char>(out[i >> 3] | (0x80 >> (i & 7)));
  }
}

std::vector<py::ssize_t> read_shape(const wire::Field& f, std::vector<py::ssize_t> into) {
  wire::each_varint(f, [&](uint64_t d) { into.push_back(static_cast<py::ssize_t>(d)); });
  return into;
}

std::string shape_text(const std::vector<py::ssize_t>& shape) {
  return str_text(py::tuple(py::cast(shape)));
}

// The element count of a received shape, which comes from a peer: checked, never wrapped.
size_t element_count(const std::vector<py::ssize_t>& shape) {
  size_t n = 1;
  for (auto d : shape) {
    if (d < 0) value_error("negative dimensions are not allowed in shape " + shape_text(shape));
    if (__builtin_mul_overflow(n, static_cast<size_t>(d), &n) || n > static_cast<size_t>(PY_SSIZE_T_MAX)) {
      raise(PyExc_OverflowError, "element count of shape " + shape_text(shape) + " passes 2**63 - 1");
    }
  }
  return n;
}

// A fresh, writable array of `dt` and `shape` holding a copy of `values`.
py::object raw_array(const py::dtype& dt, const std::vector<py::ssize_t>& shape, std::string_view values,
                     bool allow_surplus) {
  size_t item = static_cast<size_t>(dt.itemsize());
  size_t n = element_count(shape);
  if (item != 0 && values.size() % item != 0) value_error("buffer size must be a multiple of element size");
  const size_t have = item == 0 ? n : values.size() / item;
  if (have < n || (!allow_surplus && have != n)) {
    value_error("cannot reshape array of size " + std::to_string(have) + " into shape " + shape_text(shape));
  }
  if (item == 0) {
    py::array out(dt, shape);
    return std::move(out);
  }
  // Made by NumPy directly (C order, writable, owning its data): the copy goes straight in.
  auto& api = py::detail::npy_api::get();
  PyObject* out = api.PyArray_NewFromDescr_(api.PyArray_Type_, py::dtype(dt).release().ptr(), static_cast<int>(shape.size()),
                                            const_cast<Py_intptr_t*>(shape.data()), nullptr, nullptr, 0, nullptr);
  if (out == nullptr) throw py::error_already_set();
  py::object array = py::reinterpret_steal<py::object>(out);
  if (n > 0) std::memcpy(py::detail::array_proxy(out)->data, values.data(), n * item);
  return array;
}

py::object unpacked_bits(const std::vector<py::ssize_t>& shape, std::string_view values) {
  size_t n = element_count(shape);
  if (values.size() * 8 < n) {
    value_error("cannot reshape array of size " + std::to_string(values.size() * 8) + " into shape " + shape_text(shape));
  }
  py::array out(py::dtype("bool"), shape);
  auto* dst = static_cast<uint8_t*>(out.mutable_data());
  for (size_t i = 0; i < n; ++i) dst[i] = (static_cast<uint8_t>(values[i >> 3]) >> (7 - (i & 7))) & 1;
  return std::move(out);
}

// A pickled element list, loaded by the restricted unpickler, as an object array.
py::object pickled_elements(const std::vector<py::ssize_t>& shape, std::string_view values) {
  py::object items;
  try {
    py::object unpickler = import("nuvra_core.networking.deserializer", "_ArrayUnpickler");
    py::object stream = import("io", "BytesIO")(py::bytes(values.data(), values.size()));
    items = unpickler(stream).attr("load")();
    size_t n = element_count(shape);
    if (!PyList_Check(items.ptr()) || static_cast<size_t>(PyList_GET_SIZE(items.ptr())) != n) {
      value_error("pickled elements do not fill shape " + shape_text(shape));
    }
    py::object out = classes().np_empty(n, "dtype"_a = "object");
    for (size_t i = 0; i < n; ++i) {
      // Held across the store: the list is the unpickler's, which may still reach it.
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)));
      if (PySequence_SetItem(out.ptr(), static_cast<Py_ssize_t>(i), item.ptr()) != 0) throw py::error_already_set();
    }
    return out.attr("reshape")(py::tuple(py::cast(shape)));
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    if (e.matches(error_class(ErrorKind::kType))) throw;  // the unpickler's refusal says what it refused
    plain_error_from(e, kVersionMismatch);
  }
}

// A record type from its description, "[('name', '<i4'), ...]": read as a literal, never run.
py::dtype record_dtype(std::string_view description) {
  py::object descr = import("ast", "literal_eval")(py::str(description.data(), description.size()));
  if (!PyList_Check(descr.ptr())) value_error(kVersionMismatch);
  return import("numpy.lib.format", "descr_to_dtype")(descr);
}

// The array in this machine's byte order: its raw bytes are the values a native peer reads.
py::array native_order(py::array a) {
  py::dtype dt = a.dtype();
  if (dt.byteorder() != kSwapped) return a;
  return py::array(a.attr("astype")(dt.attr("newbyteorder")("=")));
}

}  // namespace

void write_array(wire::Writer& w, py::handle array_like) {
  py::array a = native_order(py::isinstance<py::array>(array_like) ? py::reinterpret_borrow<py::array>(array_like)
                                                                   : py::array(classes().np_array(array_like)));
  py::dtype dt = a.dtype();
  const char* name = raw_name(dt);
  if (name != nullptr) {
    write_elements(w, sa::kValues, a);
  } else if (dt.kind() == 'b') {
    name = "bool";
    ContiguousView view(a);
    write_packed_bits(w, view);
  } else if (truth(dt.attr("hasobject"))) {
    name = "custom";
    py::object elements = a.attr("ravel")().attr("tolist")();
    py::bytes payload = import("cloudpickle", "dumps")(elements);
    w.bytes_field(sa::kValues, std::string_view(payload));
  } else {
    // Every other fixed-size type keeps its exact type text, byte order included; named
    // fields travel as raw records under their full description, padding and all.
    ContiguousView view(a);
    w.bytes_field(sa::kValues, view.data(), view.size());
    w.bytes_field(sa::kDtype, dt.has_fields() ? str_text(py::repr(import("numpy.lib.format", "dtype_to_descr")(dt)))
                                              : str_text(dt.attr("str")));
    write_shape(w, sa::kShape, a);
    return;
  }
  w.bytes_field(sa::kDtype, std::string_view(name));
  write_shape(w, sa::kShape, a);
}

void write_numpy_array(wire::Writer& w, py::handle array) {
  py::array a = native_order(py::reinterpret_borrow<py::array>(array));
  if (a.dtype().has_fields() || a.dtype().kind() == 'O') {
    value_error("[Serializer] A NumpyArray carries raw elements only, not " + str_text(a.dtype()) +
                " elements; send it with serialize_array");
  }
  w.bytes_field(sn::kDtype, str_text(a.dtype()));
  write_shape(w, sn::kShape, a);
  write_elements(w, sn::kValues, a);
}

py::object read_array(std::string_view payload) {
  std::string_view values, dtype;
  std::vector<py::ssize_t> shape;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sa::kValues) values = f.payload;
    else if (f.number == sa::kDtype) dtype = f.payload;
    else if (f.number == sa::kShape) shape = read_shape(f, std::move(shape));
  }
  const py::dtype& raw = raw_dtype(dtype);
  if (raw) return raw_array(raw, shape, values, false);
  if (dtype == "bool") return unpacked_bits(shape, values);
  if (dtype == "custom") return pickled_elements(shape, values);
  py::dtype exact;
  try {
    exact = dtype.starts_with('[') ? record_dtype(dtype) : py::dtype(std::string(dtype));
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    plain_error_from(e, kVersionMismatch);
  }
  if (truth(exact.attr("hasobject"))) value_error(kVersionMismatch);
  return raw_array(exact, shape, values, false);
}

py::object read_numpy_array(std::string_view payload) {
  std::string_view values, dtype;
  std::vector<py::ssize_t> shape;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sn::kValues) values = f.payload;
    else if (f.number == sn::kDtype) dtype = f.payload;
    else if (f.number == sn::kShape) shape = read_shape(f, std::move(shape));
  }
  py::dtype dt{std::string(dtype)};
  if (dt.kind() == 'O') value_error("A NumpyArray cannot carry object elements");
  return raw_array(dt, shape, values, true);
}

}  // namespace nuvra::codec
