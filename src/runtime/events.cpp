#include "runtime/events.h"
#include "runtime/checked.h"

namespace nuvra {

py::dict class_reference(py::handle impl) {
  py::object cls = PyType_Check(impl.ptr()) ? py::reinterpret_borrow<py::object>(impl) : py::object(py::type::of(impl));
  py::dict record;
  record["cls_name"] = attr_or(cls, "__name__", py::none());
  record["cls_module"] = attr_or(cls, "__module__", py::none());
  return record;
}

}  // namespace nuvra
