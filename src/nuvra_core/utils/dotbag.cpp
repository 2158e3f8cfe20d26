// nuvra_core.utils.dotbag: AttrDict, a dictionary read by key, attribute and position.
#include "runtime/module.h"
#include "runtime/positional.h"

namespace {

PyObject* g_attr_dict = nullptr;  // the class; lives as long as the process

// Constructs nested AttrDicts from nested dictionaries; the input is only read.
py::object from_nested_dict(py::handle data) {
  if (!PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
  py::object out = py::handle(g_attr_dict)();
  for (py::handle key : data) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(data.ptr(), key.ptr()));
    if (!value) throw py::error_already_set();
    if (PyDict_SetItem(out.ptr(), key.ptr(), from_nested_dict(value).ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

void init(py::object self, py::args args, py::kwargs kwargs) {
  py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)).attr("__init__")(self, *args, **kwargs);
  // The entries are the attribute namespace.
  if (PyObject_SetAttrString(self.ptr(), "__dict__", self.ptr()) < 0) throw py::error_already_set();
  py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(self.ptr()));
  for (py::handle key : keys) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(self.ptr(), key.ptr()));
    if (!value) throw py::error_already_set();
    if (PyDict_SetItem(self.ptr(), key.ptr(), from_nested_dict(value).ptr()) < 0) throw py::error_already_set();
  }
}

}  // namespace

NUVRA_MODULE(dotbag, m) {
  m.doc() = "AttrDict: a dictionary whose entries are also attributes and positions.";
  py::object cls =
      nuvra::Class(m, "AttrDict", {py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)).cast<py::object>()})
          .doc("Dictionary whose entries are also attributes; nested dictionaries become AttrDicts on construction, "
               "and an integer that is not a key reads the value at that position.")
          .init({"self", "*args", "**kwargs"}, init)
          .method("__getitem__", {"self", "key: Any"},
                  [](py::object self, py::object key) { return nuvra::item_or_position(self, key, "AttrDict"); })
          .build();
  g_attr_dict = cls.release().ptr();
}
