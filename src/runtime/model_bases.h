// What a module needs beside nuvra::Model to declare pydantic classes of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/argcheck.h"
#include "runtime/export.h"
#include "runtime/function.h"
#include "runtime/text.h"
#include "runtime/truth.h"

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
// The same as a C++ value; exact ints and floats are read in place. A value that does not convert
// is refused naming the field, by the runtime's conversions.
template <class T>
T model_field(py::handle self, py::handle name) {
  py::object value = model_field(self, name);
  PyObject* v = value.ptr();
  if constexpr (std::is_same_v<T, bool>) {
    return v == Py_True || (v != Py_False && truth(value));
  } else if constexpr (std::is_integral_v<T>) {
    T out{};
    if (PyLong_CheckExact(v) && fits_integer(v, out)) return out;
    return int_argument<T>(value, str_text(name));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (PyFloat_CheckExact(v)) return static_cast<T>(PyFloat_AS_DOUBLE(v));
    return static_cast<T>(float_argument(value, str_text(name)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return name_text(value, str_text(name));
  } else {
    return value.cast<T>();
  }
}

}  // namespace nuvra
