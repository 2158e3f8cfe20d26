// DataType wire bytes to host values.
#include <vector>

#include <pybind11/numpy.h>

#include "runtime/core/wire_schema.h"
#include "runtime/errors.h"
#include "runtime/log.h"
#include "runtime/wirecodec.h"

namespace nuvra::codec {
namespace dt = wire::schema::data_type;
namespace sc = wire::schema;

namespace {

const Logger& log() {
  static const Logger l("nuvra_core.networking.deserializer");
  return l;
}

py::object text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// A list of arrays comes back as the list serialize_list_of_ndarrays sent; anything else as a tuple.
py::object read_tuple(std::string_view payload) {
  std::vector<py::object> members;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::tuple::kValues) members.push_back(read_value(f.payload));
  }
  bool arrays = !members.empty();
  for (const auto& m : members) arrays = arrays && py::isinstance<py::array>(m);
  PyObject* out = arrays ? PyList_New(static_cast<Py_ssize_t>(members.size()))
                         : PyTuple_New(static_cast<Py_ssize_t>(members.size()));
  py::object result = steal(out);
  for (size_t i = 0; i < members.size(); ++i) {
    PyObject* item = members[i].release().ptr();
    if (arrays) PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
    else PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  }
  return result;
}

// Entries in wire order, then re-ordered by the key list the writer sent.
py::object read_map(std::string_view payload) {
  py::dict entries;
  std::vector<std::string_view> order;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::map::kKeys) {
      order.push_back(f.payload);
      continue;
    }
    if (f.number != sc::map::kValues) continue;
    const wire::Entry e = wire::read_entry(f.payload);
    py::object k = text(e.key);
    if (PyDict_SetItem(entries.ptr(), k.ptr(), read_value(e.value).ptr()) != 0) throw py::error_already_set();
  }
  if (order.empty()) return std::move(entries);
  py::dict ordered;
  for (std::string_view key : order) {
    py::object k = text(key);
    PyObject* v = PyDict_GetItemWithError(entries.ptr(), k.ptr());
    if (v != nullptr && PyDict_SetItem(ordered.ptr(), k.ptr(), v) != 0) throw py::error_already_set();
  }
  if (py::len(ordered) != py::len(entries)) {
    for (auto [k, v] : entries) {
      if (!ordered.contains(k)) ordered[k] = v;
    }
  }
  return std::move(ordered);
}

py::object read_field(const wire::Field& f) {
  switch (f.number) {
    case dt::kBool: return py::bool_(f.value != 0);
    case dt::kUint32: return steal(PyLong_FromUnsignedLong(static_cast<uint32_t>(f.value)));
    case dt::kInt32: return steal(PyLong_FromLong(static_cast<int32_t>(f.value)));
    case dt::kInt64: return steal(PyLong_FromLongLong(static_cast<int64_t>(f.value)));
    case dt::kUint64: return steal(PyLong_FromUnsignedLongLong(f.value));
    case dt::kFloat: return steal(PyFloat_FromDouble(static_cast<double>(wire::as_float(f))));
    case dt::kDouble: return steal(PyFloat_FromDouble(wire::as_double(f)));
    case dt::kString: return text(f.payload);
    case dt::kTuple: return read_tuple(f.payload);
    case dt::kArray: return read_array(f.payload);
    case dt::kMap: return read_map(f.payload);
    case dt::kNone: return py::none();
    case dt::kSpace: return read_space(f.payload);
    case dt::kBytes: return py::bytes(f.payload.data(), f.payload.size());
  }
  return py::none();
}

bool expected_type(const wire::Field& f) {
  switch (f.number) {
    case dt::kBool: case dt::kUint32: case dt::kUint64: case dt::kInt32: case dt::kInt64:
      return f.type == wire::kVarint;
    case dt::kFloat: return f.type == wire::kFixed32;
    case dt::kDouble: return f.type == wire::kFixed64;
  }
  return f.type == wire::kLengthDelimited;
}

}  // namespace

py::object read_value(std::string_view payload) {
  try {
    wire::Reader r(payload);
    wire::Field last;
    bool known = false;
    while (!r.done()) {
      wire::Field f = r.next();
      if (f.number >= dt::kBool && f.number <= dt::kSpace) {
        if (!expected_type(f)) throw wire::DecodeError("field " + std::to_string(f.number) + " has the wrong wire type");
        last = f;  // one-of members: the last one on the wire wins
        known = true;
      }
    }
    if (known) return read_field(last);
    if (!payload.empty()) {
      log().warning("could not parse type '" + py::str(classes().data_type).cast<std::string>() + "', is it support?");
    }
    return py::none();
  } catch (const wire::DecodeError& e) {
    value_error(std::string("[Deserializer] Malformed DataType message: ") + e.what());
  }
}

}  // namespace nuvra::codec
