// Values to DataType wire bytes, in the order of Serializer.serialize's rules.
#include <array>
#include <climits>
#include <cstring>
#include <cstddef>
#include <memory_resource>
#include <vector>

#include <pybind11/numpy.h>

#include "runtime/checked.h"
#include "runtime/core/wire_schema.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/text.h"
#include "runtime/wirecodec.h"

namespace nuvra::codec {
namespace dt = wire::schema::data_type;
namespace sc = wire::schema;

namespace {

[[noreturn]] void unsupported(py::handle value) {
  value_error("[Serializer] Unsupported Type: " + str_text(py::type::handle_of(value)) +
              ", add a `to_proto` and `from_proto` method to support it manually");
}

[[noreturn]] void too_deep() {
  value_error("[Serializer] Value nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

// A host integer in the narrowest field that holds it: int32, int64, then uint64.
void write_int(wire::Writer& w, py::handle value) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    w.int_field(v >= INT32_MIN && v <= INT32_MAX ? dt::kInt32 : dt::kInt64, v);
    return;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      w.uint_field(dt::kUint64, u);
      return;
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
  }
  value_error("[Serializer] Integer " + str_text(value) +
              " does not fit in 64 bits (from -2**63 to 2**64 - 1)");
}

// NumPy integer and float32 scalars; false when `value` is none of them.
bool write_numpy_scalar(wire::Writer& w, py::handle value) {
  const Classes& c = classes();
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  auto as_int = [&] {
    py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!i) throw py::error_already_set();
    return i;
  };
  if (t == c.uint8.ptr() || t == c.uint16.ptr() || t == c.uint32.ptr()) {
    w.uint_field(dt::kUint32, PyLong_AsUnsignedLongLong(as_int().ptr()));
  } else if (t == c.uint64.ptr()) {
    w.uint_field(dt::kUint64, PyLong_AsUnsignedLongLong(as_int().ptr()));
  } else if (t == c.int8.ptr() || t == c.int16.ptr() || t == c.int32.ptr()) {
    w.int_field(dt::kInt32, PyLong_AsLongLong(as_int().ptr()));
  } else if (t == c.int64.ptr()) {
    w.int_field(dt::kInt64, PyLong_AsLongLong(as_int().ptr()));
  } else if (t == c.float32.ptr()) {
    w.float_field(dt::kFloat, static_cast<float>(PyFloat_AsDouble(value.ptr())));
  } else {
    return false;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return true;
}

// The UTF-8 of a str the serializer carries; `what` names it when UTF-8 cannot hold it.
const char* utf8_of(PyObject* text, Py_ssize_t& n, const char* what) {
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (s != nullptr) return s;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  unencodable_argument(text, what);
}

void write_text(wire::Writer& w, uint32_t field, py::handle text) {
  Py_ssize_t n = 0;
  const char* s = utf8_of(text.ptr(), n, "text value");
  w.bytes_field(field, s, static_cast<size_t>(n));
}

void write_members(wire::Writer& w, py::handle sequence) {
  size_t tuple = w.begin(dt::kTuple);
  // A tuple snapshot: a member's to_proto may empty or grow the list being written.
  py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(sequence.ptr()));
  if (!items) throw py::error_already_set();
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    size_t member = w.begin(sc::tuple::kValues);
    write_value(w, PyTuple_GET_ITEM(items.ptr(), i));
    w.end(member);
  }
  w.end(tuple);
}

// A non-empty list travels as one array when NumPy makes a boolean or numeric array of it.
void write_list(wire::Writer& w, py::handle list) {
  if (PyList_GET_SIZE(list.ptr()) == 0) {
    w.end(w.begin(dt::kTuple));
    return;
  }
  py::object array;
  try {
    array = classes().np_array(list);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    write_members(w, list);
    return;
  }
  char kind = py::reinterpret_borrow<py::array>(array).dtype().kind();
  if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c') {
    size_t at = w.begin(dt::kArray);
    write_array(w, array);
    w.end(at);
  } else {
    write_members(w, list);
  }
}

// A map entry whose value is a lone double, the commonest one, written in one go: false when
// it does not fit one-byte lengths.
bool write_double_entry(wire::Writer& w, const char* key, size_t n, double value) {
  constexpr size_t kValue = 1 + 1 + 1 + 8;  // entry value tag, its length, the double's tag, the double
  constexpr size_t kMost = 0x7F - 2 - kValue;  // the entry's own length must fit one byte
  if (n > kMost) return false;
  char* p = w.room(4 + n + kValue);
  *p++ = static_cast<char>((sc::map::kValues << 3) | wire::kLengthDelimited);
  *p++ = static_cast<char>(2 + n + kValue);
  *p++ = static_cast<char>((sc::map::kEntryKey << 3) | wire::kLengthDelimited);
  *p++ = static_cast<char>(n);
  std::memcpy(p, key, n);
  p += n;
  *p++ = static_cast<char>((sc::map::kEntryValue << 3) | wire::kLengthDelimited);
  *p++ = static_cast<char>(1 + 8);
  *p++ = static_cast<char>((dt::kDouble << 3) | wire::kFixed64);
  std::memcpy(p, &value, 8);
  w.commit(p + 8);
  return true;
}

void write_map(wire::Writer& w, py::handle dict) {
  size_t map = w.begin(dt::kMap);
  // The keys follow the entries; each is held until written, whatever a value's to_proto does,
  // and so is its UTF-8 text, which the str keeps.
  struct Key {
    py::object key;
    const char* text;
    size_t size;
  };
  std::array<std::byte, 64 * sizeof(Key)> scratch;
  std::pmr::monotonic_buffer_resource memory(scratch.data(), scratch.size());
  std::pmr::vector<Key> keys(&memory);
  keys.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    // A value's to_proto (or another thread) may change the dict: refused as Python's own walk does.
    if (PyDict_GET_SIZE(dict.ptr()) != size) runtime_error("dictionary changed size during iteration");
    if (!PyUnicode_Check(key)) {
      type_error("[Serializer] Dictionary keys must be text, got " + str_text(py::type::handle_of(key)));
    }
    Py_ssize_t n = 0;
    const char* text = utf8_of(key, n, "dictionary key");
    keys.push_back({py::reinterpret_borrow<py::object>(key), text, static_cast<size_t>(n)});
    if (PyFloat_CheckExact(value) && write_double_entry(w, text, static_cast<size_t>(n), PyFloat_AS_DOUBLE(value))) {
      continue;
    }
    size_t entry = w.begin(sc::map::kValues);
    w.bytes_field(sc::map::kEntryKey, text, static_cast<size_t>(n));
    size_t inner = w.begin(sc::map::kEntryValue);
    py::object held = py::reinterpret_borrow<py::object>(value);
    write_value(w, held);
    w.end(inner);
    w.end(entry);
  }
  if (PyDict_GET_SIZE(dict.ptr()) != size) runtime_error("dictionary changed size during iteration");
  for (const Key& k : keys) w.bytes_field(sc::map::kKeys, k.text, k.size);
  w.end(map);
}

void write_env_spec(wire::Writer& w, py::handle spec) {
  static const char* const kKeys[] = {"id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps",
                                      "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility",
                                      "kwargs"};
  // Gymnasium 1.x dropped some of these attributes (autoreset); they travel as None.
  py::dict d;
  for (const char* k : kKeys) d[k] = attr_or(spec, k, py::none());
  write_map(w, d);
}

// What an object's to_proto gives, placed in a DataType: a DataType as it is, a space message
// in the `space` field.
void write_proto_result(wire::Writer& w, py::handle value) {
  py::object message = value.attr("to_proto")();
  py::object holder;
  if (py::isinstance(message, classes().data_type)) {
    std::string_view bytes = message_bytes(message, holder);
    w.fixed(bytes.data(), bytes.size());
    return;
  }
  uint32_t field = space_field_of_message(message);
  if (field == 0) {
    type_error("[Serializer] to_proto of " + str_text(py::type::handle_of(value)) +
               " returned " + str_text(py::type::handle_of(message)) +
               ", which a DataType cannot carry");
  }
  size_t space = w.begin(dt::kSpace);
  std::string_view bytes = message_bytes(message, holder);
  if (field == sc::space::kSpace) {
    size_t nested = w.begin(sc::space::kSpace);
    w.fixed(bytes.data(), bytes.size());
    w.end(nested);
  } else {
    w.bytes_field(field, bytes);
  }
  w.end(space);
}

bool is_env_spec(PyObject* v) {
  const int spec = PyObject_IsInstance(v, classes().env_spec.ptr());
  if (spec < 0) throw py::error_already_set();
  return spec == 1;
}

}  // namespace

SpaceKind space_kind(py::handle value) {
  const Classes& c = classes();
  const std::pair<const py::object*, SpaceKind> rows[] = {
      {&c.box, SpaceKind::kBox},   {&c.discrete, SpaceKind::kDiscrete}, {&c.multi_binary, SpaceKind::kMultiBinary},
      {&c.multi_discrete, SpaceKind::kMultiDiscrete}, {&c.text, SpaceKind::kText}, {&c.dict, SpaceKind::kDict},
      {&c.tuple, SpaceKind::kTuple}, {&c.sequence, SpaceKind::kSequence}, {&c.graph, SpaceKind::kGraph}};
  for (const auto& [cls, kind] : rows) {
    int r = PyObject_IsInstance(value.ptr(), cls->ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return kind;
  }
  return SpaceKind::kNone;
}

bool is_plain_value(py::handle value) {
  PyObject* v = value.ptr();
  if (PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) ||
      PyTuple_Check(v) || PyList_Check(v) || PyDict_Check(v) || v == Py_None || py::isinstance<py::array>(value)) {
    return true;
  }
  const Classes& c = classes();
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(v));
  for (const py::object* s : {&c.uint8, &c.uint16, &c.uint32, &c.uint64, &c.int8, &c.int16, &c.int32, &c.int64,
                              &c.float32}) {
    if (t == s->ptr()) return true;
  }
  const int spec = PyObject_IsInstance(v, c.env_spec.ptr());
  if (spec < 0) throw py::error_already_set();
  return spec == 1;
}

void write_value(wire::Writer& w, py::handle value) {
  NestingLevel level(write_nesting());
  if (level.too_deep()) too_deep();  // also what a value that holds itself comes to
  PyObject* v = value.ptr();
  if (PyFloat_CheckExact(v)) {  // the commonest value, and none of the kinds tested before float
    w.double_field(dt::kDouble, PyFloat_AS_DOUBLE(v));
  } else if (PyBool_Check(v)) {
    w.bool_field(dt::kBool, v == Py_True);
  } else if (write_numpy_scalar(w, value)) {
  } else if (PyLong_Check(v)) {
    write_int(w, value);
  } else if (PyFloat_Check(v)) {
    w.double_field(dt::kDouble, PyFloat_AS_DOUBLE(v));
  } else if (PyUnicode_Check(v)) {
    write_text(w, dt::kString, value);
  } else if (PyBytes_Check(v)) {
    w.bytes_field(dt::kBytes, PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
  } else if (PyTuple_Check(v)) {
    write_members(w, value);
  } else if (PyList_Check(v)) {
    write_list(w, value);
  } else if (py::isinstance<py::array>(value)) {
    size_t at = w.begin(dt::kArray);
    write_array(w, value);
    w.end(at);
  } else if (PyDict_Check(v)) {
    write_map(w, value);
  } else if (space_kind(value) != SpaceKind::kNone) {
    size_t at = w.begin(dt::kSpace);
    write_space_wrapped(w, value);
    w.end(at);
  } else if (is_env_spec(v)) {
    write_env_spec(w, value);
  } else if (v == Py_None) {
    w.end(w.begin(dt::kNone));
  } else if (has_attr(value, "to_proto")) {
    write_proto_result(w, value);
  } else {
    unsupported(value);
  }
}

void write_constant(wire::Writer& w, py::handle value) {
  size_t at = w.begin(sc::constant::kConstant);
  write_value(w, value);
  w.end(at);
}

}  // namespace nuvra::codec
