#include "runtime/positional.h"

#include <string>

#include "runtime/errors.h"

namespace nuvra {

py::object item_or_position(py::handle mapping, py::handle key, std::string_view owner, bool ordered) {
  if (PyLong_Check(key.ptr())) {
    const int present = PyDict_Contains(mapping.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) {
      // An OrderedDict's dict order is not its order once entries have been moved.
      py::list values = ordered ? py::list(py::handle(reinterpret_cast<PyObject*>(&PyODict_Type)).attr("values")(mapping))
                                : py::reinterpret_steal<py::list>(PyDict_Values(mapping.ptr()));
      if (!values) throw py::error_already_set();
      const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
      int overflow = 0;
      const long long position = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
      if (overflow == 0 && position >= 0 && position < n)
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), position));
      py::object formatted = py::reinterpret_steal<py::object>(PyObject_Format(key.ptr(), nullptr));
      if (!formatted) throw py::error_already_set();
      const std::string text = py::str(formatted);
      raise(PyExc_IndexError, "index " + text + " out of range for " + std::string(owner) + " with " +
                                  std::to_string(n) + " entries");
    }
  }
  PyObject* value = PyDict_Type.tp_as_mapping->mp_subscript(mapping.ptr(), key.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace nuvra
