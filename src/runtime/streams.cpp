#include "runtime/streams.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "runtime/core/envelope.h"
#include "runtime/argcheck.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra {
namespace {

struct Keys {
  py::bytes data{"data"}, timestamp{"timestamp"}, correlation{"correlation_id"}, unique{"unique_id"};
  py::object time_fn = py::module_::import("time").attr("time");
};
const Keys& keys() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Keys> store;
  return store.call_once_and_store_result([] { return Keys(); }).get_stored();
}

py::handle json_encoder_default() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
  return store
      .call_once_and_store_result([]() -> py::object {
        py::object cls = py::module_::import("nuvra_core.networking.notewriter").attr("JsonEncoder");
        return cls().attr("default");
      })
      .get_stored();
}

class Writer {
 public:
  std::string out;
  bool plain = false;  // json.dumps without an encoder: unknown values are refused

  void value(PyObject* o) {
    if (o == Py_None) {
      out += "null";
    } else if (o == Py_True) {
      out += "true";
    } else if (o == Py_False) {
      out += "false";
    } else if (PyUnicode_Check(o)) {
      string(o);
    } else if (PyLong_Check(o)) {
      integer(o);
    } else if (PyFloat_Check(o)) {
      core::append_json_double(out, PyFloat_AS_DOUBLE(o));
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      Marked mark(*this, o);
      sequence(o);
    } else if (PyDict_Check(o)) {
      Marked mark(*this, o);
      mapping(o);
    } else if (plain) {
      type_error("Object of type " + str_text(py::type::handle_of(py::handle(o)).attr("__name__")) +
                 " is not JSON serializable");
    } else {
      Marked mark(*this, o);
      py::object replacement = py::reinterpret_borrow<py::object>(json_encoder_default())(py::handle(o));
      value(replacement.ptr());
    }
  }

 private:
  // Circular structures and runaway depth fail as json.dumps fails.
  struct Marked {
    Marked(Writer& w, PyObject* o) : w(w) {
      for (PyObject* m : w.markers_)
        if (m == o) value_error("Circular reference detected");
      if (Py_EnterRecursiveCall(" while encoding a JSON object") != 0) throw py::error_already_set();
      w.markers_.push_back(o);
    }
    ~Marked() {
      w.markers_.pop_back();
      Py_LeaveRecursiveCall();
    }
    Writer& w;
  };

  void string(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void* data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
      case PyUnicode_1BYTE_KIND: core::append_json_string(out, static_cast<const Py_UCS1*>(data), n); break;
      case PyUnicode_2BYTE_KIND: core::append_json_string(out, static_cast<const Py_UCS2*>(data), n); break;
      default: core::append_json_string(out, static_cast<const Py_UCS4*>(data), n); break;
    }
  }

  void integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
      core::append_json_int(out, v);
      return;
    }
    py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
    if (!text) throw py::error_already_set();
    out += py::cast<std::string_view>(text);
  }

  void key(PyObject* k) {
    if (PyUnicode_Check(k)) {
      string(k);
      return;
    }
    std::string text;
    if (PyFloat_Check(k)) {
      core::append_json_double(text, PyFloat_AS_DOUBLE(k));
    } else if (k == Py_True || k == Py_False || k == Py_None) {
      text = k == Py_True ? "true" : k == Py_False ? "false" : "null";
    } else if (PyLong_Check(k)) {
      std::swap(out, text);
      integer(k);
      std::swap(out, text);
    } else {
      type_error("keys must be str, int, float, bool or None, not " + type_name(k));
    }
    core::append_json_string(out, text.data(), text.size());
  }

  void sequence(PyObject* o) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(o, "expected a sequence"));
    if (!items) throw py::error_already_set();
    out += '[';
    // The size is read again after each member, as json.dumps does: a default() may change a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
      if (i) out += ", ";
      py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
      value(item.ptr());
    }
    out += ']';
  }

  void mapping(PyObject* o) {
    py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(o));
    if (!items) throw py::error_already_set();
    out += '{';
    // A mapping's items() may hand back a list it keeps: the pair in hand is held, the size read again.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      if (i) out += ", ";
      py::object pair = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
      if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) value_error("items must return 2-tuples");
      key(PyTuple_GET_ITEM(pair.ptr(), 0));
      out += ": ";
      value(PyTuple_GET_ITEM(pair.ptr(), 1));
    }
    out += '}';
  }

  std::vector<PyObject*> markers_;
};

struct PyBuilder {
  using Value = py::object;
  static Value check(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  }
  Value null() { return py::none(); }
  Value boolean(bool b) { return py::bool_(b); }
  Value integer(std::string_view d) {
    long long v = 0;
    if (d.size() <= 18) {
      std::from_chars(d.data(), d.data() + d.size(), v);
      return check(PyLong_FromLongLong(v));
    }
    return check(PyLong_FromString(std::string(d).c_str(), nullptr, 10));
  }
  Value real(double v) { return check(PyFloat_FromDouble(v)); }
  Value string(std::string_view s, bool lone) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), lone ? "surrogatepass" : nullptr));
  }
  Value array() { return check(PyList_New(0)); }
  void push(Value& a, Value&& v) {
    if (PyList_Append(a.ptr(), v.ptr()) != 0) throw py::error_already_set();
  }
  Value object() { return check(PyDict_New()); }
  void set(Value& o, Value&& k, Value&& v) {
    if (PyDict_SetItem(o.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
  }
};

[[noreturn]] void raise_decode_error(const core::JsonError& e, py::handle text, std::string_view bytes) {
  if (PyBytes_Check(text.ptr()) && !core::valid_utf8(bytes)) {
    text.attr("decode")("utf-8");  // raises the genuine UnicodeDecodeError
  }
  if (e.too_deep) raise(PyExc_RecursionError, e.what());
  size_t chars = 0;
  for (size_t i = 0; i < e.pos && i < bytes.size(); ++i)
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) ++chars;
  py::object doc = PyBytes_Check(text.ptr()) ? text.attr("decode")("utf-8") : py::reinterpret_borrow<py::object>(text);
  py::object error = py::module_::import("json").attr("JSONDecodeError")(e.what(), doc, chars);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

PyObject* field(PyObject* fields, const char* name, py::handle bytes_key) {
  PyObject* v = PyDict_GetItemWithError(fields, bytes_key.ptr());
  if (v == nullptr && !PyErr_Occurred()) v = PyDict_GetItemString(fields, name);
  if (PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object optional_text(PyObject* value, const char* name) {
  if (value == nullptr) return py::none();
  const bool raw = PyBytes_Check(value);
  const Py_ssize_t size = raw ? PyBytes_GET_SIZE(value) : PyUnicode_Check(value) ? PyUnicode_GET_LENGTH(value) : 0;
  if (static_cast<size_t>(size) > kLongestEntryId)
    value_error(std::string(name) + " of " + std::to_string(size) + (raw ? " bytes" : " characters") +
                " is longer than the " + std::to_string(kLongestEntryId) + " allowed");
  py::str text = decode_text(value);
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
  return std::move(text);
}

double timestamp_value(PyObject* value) {
  if (value == nullptr) return 0.0;
  if (PyBytes_Check(value)) {
    const char* s = PyBytes_AS_STRING(value);
    const Py_ssize_t n = PyBytes_GET_SIZE(value);
    double v = 0;
    const auto r = std::from_chars(s, s + n, v);
    if (r.ec == std::errc() && r.ptr == s + n && n > 0 && s[0] != 'i' && s[0] != 'n') return v;
  }
  py::str text = decode_text(value);
  PyObject* f = PyFloat_FromString(text.ptr());
  if (f == nullptr) throw py::error_already_set();
  const double v = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return v;
}

// The document's bytes; one that outgrows memory is a MemoryError saying how far it came.
py::bytes write_document(Writer& w, py::handle data) {
  try {
    w.value(data.ptr());
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError, "out of memory writing a JSON document past " + std::to_string(w.out.size()) + " bytes");
  }
  PyObject* b = PyBytes_FromStringAndSize(w.out.data(), static_cast<Py_ssize_t>(w.out.size()));
  if (b == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_MemoryError, "out of memory for the bytes of a JSON document of " + std::to_string(w.out.size()) + " bytes");
  }
  return py::reinterpret_steal<py::bytes>(b);
}

}  // namespace

py::bytes envelope_json(py::handle data) {
  Writer w;
  return write_document(w, data);
}

bool is_busygroup(const py::error_already_set& e) {
  return e.matches(py::module_::import("redis.exceptions").attr("ResponseError")) &&
         str_text(e.value()).find("BUSYGROUP") != std::string::npos;
}

py::bytes plain_json(py::handle data) {
  Writer w;
  w.plain = true;
  return write_document(w, data);
}

py::object parse_json(py::handle text) {
  std::string_view bytes;
  if (PyBytes_Check(text.ptr())) {
    bytes = std::string_view(PyBytes_AS_STRING(text.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())));
  } else if (PyUnicode_Check(text.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (s == nullptr) {  // lone surrogates: only Python's reader takes them
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
      PyErr_Clear();
      return py::module_::import("json").attr("loads")(text);
    }
    bytes = std::string_view(s, static_cast<size_t>(n));
  } else {
    type_error("the JSON object must be str or bytes, not " + type_name(text));
  }
  PyBuilder builder;
  try {
    return core::JsonReader<PyBuilder>(bytes, builder).parse();
  } catch (const core::JsonError& e) {
    raise_decode_error(e, text, bytes);
  }
}

std::string float_text(double value) {
  std::string out;
  core::append_json_double(out, value);
  return out;
}

py::str decode_text(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  if (PyBytes_Check(value.ptr())) {
    PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
  }
  return py::str(value);
}

py::dict envelope_fields(py::handle data, py::handle correlation_id, py::handle unique_id) {
  const Keys& k = keys();
  py::dict fields;
  fields[k.data] = envelope_json(data);
  fields[k.timestamp] = py::bytes(float_text(float_argument(k.time_fn(), "time()")));
  auto non_empty = [](py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; };
  if (non_empty(correlation_id)) fields[k.correlation] = correlation_id;
  if (non_empty(unique_id)) fields[k.unique] = unique_id;
  return fields;
}

py::list stream_pairs(py::handle reply) {
  py::list pairs;
  if (reply.is_none()) return pairs;
  if (PyDict_Check(reply.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(reply)) pairs.append(py::make_tuple(item.first, item.second));
    return pairs;
  }
  for (py::handle pair : reply) pairs.append(pair);
  return pairs;
}

EntryFields parse_entry_fields(py::handle fields) {
  const Keys& k = keys();
  if (!PyDict_Check(fields.ptr())) type_error("entry fields must be a dict, not " + type_name(fields));
  EntryFields out;
  if (PyDict_GET_SIZE(fields.ptr()) == 0) value_error("the entry holds no field");
  // The ids first: a refused id is named whatever else the entry holds.
  out.correlation_id = optional_text(field(fields.ptr(), "correlation_id", k.correlation), "correlation_id");
  out.unique_id = optional_text(field(fields.ptr(), "unique_id", k.unique), "unique_id");
  PyObject* data = field(fields.ptr(), "data", k.data);
  if (data == nullptr) value_error("the entry has no 'data' field");
  out.data = parse_json(data);
  out.timestamp = timestamp_value(field(fields.ptr(), "timestamp", k.timestamp));
  return out;
}

py::object readable_entry_id(py::handle fields, const char* name) {
  if (!PyDict_Check(fields.ptr())) return py::none();
  PyObject* value = PyDict_GetItemWithError(fields.ptr(), py::bytes(name).ptr());
  if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemString(fields.ptr(), name);
  if (value == nullptr) {
    PyErr_Clear();
    return py::none();
  }
  const Py_ssize_t size = PyBytes_Check(value) ? PyBytes_GET_SIZE(value) : PyUnicode_Check(value) ? PyUnicode_GET_LENGTH(value) : -1;
  if (size <= 0 || static_cast<size_t>(size) > kLongestEntryId) return py::none();
  try {
    py::str text = decode_text(value);
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) == nullptr) throw py::error_already_set();
    return std::move(text);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    return py::none();
  }
}

}  // namespace nuvra
