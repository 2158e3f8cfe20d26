#include "runtime/optional_import.h"

#include "runtime/classes.h"
#include "runtime/errors.h"

namespace nuvra {

py::object import_or_stand_in(const char* module, const char* name, py::module_ owner, std::string missing) {
  try {
    return import(module, name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return function(FunctionSpec{.name = name, .module = owner, .params = {"*args", "**kwargs"},
                               .doc = std::string("Stands in for ") + module + "." + name + ", which is not installed."},
                  [missing](py::args, py::kwargs) -> py::object { raise(PyExc_ImportError, missing); });
}

}  // namespace nuvra
