/*
 * Makes shallow copies of dicts and lists through the C API, throwing the pending Python error
 * when a copy fails.
 */
#include "runtime/copies.h"

namespace nuvra {

py::dict dict_copy(py::handle mapping) {
  // Dict subclasses take the first branch too; other arguments go through the dict constructor.
  PyObject* copy = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr())
                                               : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                                     mapping.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

py::list list_copy(py::handle iterable) {
  PyObject* copy = PySequence_List(iterable.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

}  // namespace nuvra
