#include "runtime/named_kinds.h"

#include <string>

#include "runtime/errors.h"
#include "runtime/classes.h"

namespace nuvra {

py::object instance_of_named(py::handle value, std::initializer_list<NamedKind> kinds) {
  std::string names;
  for (const NamedKind& kind : kinds) {
    if (py::isinstance(value, import(kind.module, kind.name))) return py::reinterpret_borrow<py::object>(value);
    names += (names.empty() ? "" : " or ") + std::string(kind.name);
  }
  value_error("Input should be an instance of " + names + ", not " + type_name(value));
}

}  // namespace nuvra
