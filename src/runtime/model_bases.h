// What a module needs beside nuvra::Model to declare pydantic classes of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/export.h"
#include "runtime/function.h"

namespace nuvra {
namespace py = pybind11;

// pydantic's "BaseModel" or pydantic-settings' "BaseSettings", as a base of a nuvra::Model.
NUVRA_API py::object model_base(const char* kind);
// A Python expression evaluated as a Model's annotations and defaults are (typing's and
// pydantic's names at hand, in the module's namespace).
NUVRA_API py::object model_expression(std::string_view expression, py::handle module);
// A field of a model instance as pydantic stores it, in the instance `__dict__`: read there
// without the model class's `__getattr__` hook (a native validator's `self.attr(name)` pays
// for that hook on every read). Any other name (private, extra, a property) is looked up as
// an attribute. `name` is best an interned text (nuvra::Name).
NUVRA_API py::object model_field(py::handle self, py::handle name);
// The same as a C++ value; exact ints and floats are read in place.
template <class T>
T model_field(py::handle self, py::handle name) {
  py::object value = model_field(self, name);
  detail::Loader<T> loader;
  if (loader.load(value.ptr())) return loader.get();
  if (PyErr_Occurred()) throw py::error_already_set();
  return value.cast<T>();  // raises pybind11's cast error
}

}  // namespace nuvra
