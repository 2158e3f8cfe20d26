/*
 * Reads dicts by key or by position, and builds dict instances that double as their own attribute
 * namespace. item_or_position tries an integer as a key first and as a position second, and leaves
 * other keys to the plain dict look-up. attribute_dict and converted call each other to rebuild
 * nested dicts.
 */
#include "runtime/positional.h"

#include <string>

#include "runtime/argcheck.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/nesting.h"
#include "runtime/text.h"

namespace nuvra {

namespace {

bool is_dict(py::handle value, bool ordered) { return ordered ? PyODict_Check(value.ptr()) : PyDict_Check(value.ptr()); }

}  // namespace

void require_dict_self(py::handle self, std::string_view method, bool ordered) {
  if (is_dict(self, ordered)) return;
  argument_type_error(method, "self", ordered ? "OrderedDict" : "dict", self);
}

py::object item_or_position(py::handle mapping, py::handle key, std::string_view owner, bool ordered) {
  // Read per step: the method's name is only spelled out for the error.
  if (!is_dict(mapping, ordered)) require_dict_self(mapping, std::string(owner) + ".__getitem__", ordered);
  // bool is an int subclass, so True takes this path too. With {5: "a", "x": "b"}, 5 gives "a" as
  // a key, 1 gives "b" as a position, and 2 raises IndexError.
  if (PyLong_Check(key.ptr())) {
    const int present = PyDict_Contains(mapping.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) {
      // An OrderedDict's dict order is not its order once entries have been moved.
      py::list values = ordered
                            ? py::list(py::handle(reinterpret_cast<PyObject*>(&PyODict_Type)).attr("values")(mapping))
                            : py::reinterpret_steal<py::list>(PyDict_Values(mapping.ptr()));
      if (!values) throw py::error_already_set();
      const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
      int overflow = 0;
      const long long position = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
      // Negative positions are not counted from the end, and an integer too large for long long
      // sets overflow, so both end in the IndexError.
      if (overflow == 0 && position >= 0 && position < n)
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), position));
      py::object formatted = py::reinterpret_steal<py::object>(PyObject_Format(key.ptr(), nullptr));
      if (!formatted) throw py::error_already_set();
      const std::string text = str_text(formatted);
      raise(PyExc_IndexError,
            "index " + text + " out of range for " + std::string(owner) + " with " + std::to_string(n) + " entries");
    }
  }
  // Calling dict's own slot skips a __getitem__ override in a subclass, so such an override can
  // call this function without recursing.
  PyObject* value = PyDict_Type.tp_as_mapping->mp_subscript(mapping.ptr(), key.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

namespace {

// Only direct dict values are rebuilt: in {"a": {"b": 1}, "c": [{"d": 2}]} the dict under "a"
// becomes a cls, while the one inside the list stays as it is.
py::object converted(py::handle cls, PyObject* value) {
  return PyDict_Check(value) ? attribute_dict(cls, value) : py::reinterpret_borrow<py::object>(value);
}


}  // namespace

py::object attribute_dict(py::handle cls, py::handle data) {
  static const Name kDict("__dict__");
  nuvra::RecursionLevel level(" while converting nested dicts");
  py::object empty = py::reinterpret_steal<py::object>(PyTuple_New(0));
  py::object out = py::reinterpret_steal<py::object>(
      PyDict_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), empty.ptr(), nullptr));
  // From here the object is its own __dict__, so keys and attributes share one table; the
  // reference to itself leaves freeing it to the cycle collector.
  if (!out || PyObject_SetAttr(out.ptr(), kDict.ptr(), out.ptr()) < 0) throw py::error_already_set();
  if (PyDict_CheckExact(data.ptr())) {
    if (PyDict_Merge(out.ptr(), data.ptr(), 1) < 0) throw py::error_already_set();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // The walk is over the copy, so data keeps its own nested dicts.
    while (PyDict_Next(out.ptr(), &pos, &key, &value)) {
      if (!PyDict_Check(value)) continue;
      // Replacing the value of a present key leaves the iteration intact.
      if (PyDict_SetItem(out.ptr(), key, converted(cls, value).ptr()) < 0) throw py::error_already_set();
    }
    return out;
  }
  // A subclass answers through its own iteration and item access.
  for (py::handle key : data) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(data.ptr(), key.ptr()));
    if (!value) throw py::error_already_set();
    if (PyDict_SetItem(out.ptr(), key.ptr(), converted(cls, value.ptr()).ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

}  // namespace nuvra
