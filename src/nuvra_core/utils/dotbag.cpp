// nuvra_core.utils.dotbag: AttrDict, a dictionary read by key, attribute and position.
#include "runtime/module.h"
#include "runtime/positional.h"

namespace {

PyObject* g_attr_dict = nullptr;  // the class; lives as long as the process

void init(py::object self, py::args args, py::kwargs kwargs) {
  nuvra::require_dict_self(self, "AttrDict.__init__");
  // One plain dict into an AttrDict itself: the per-step copy of an observation, built directly.
  if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_attr_dict) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
      PyDict_GET_SIZE(kwargs.ptr()) == 0 && PyDict_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0))) {
    static const nuvra::Name kDict("__dict__");
    if (PyObject_SetAttr(self.ptr(), kDict.ptr(), self.ptr()) < 0) throw py::error_already_set();
    PyObject* data = PyTuple_GET_ITEM(args.ptr(), 0);
    if (PyDict_Merge(self.ptr(), data, 1) < 0) throw py::error_already_set();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(self.ptr(), &pos, &key, &value)) {
      if (!PyDict_Check(value)) continue;
      // Held: a nested dict subclass's __getitem__ runs Python while it is converted.
      py::object held_key = py::reinterpret_borrow<py::object>(key), held = py::reinterpret_borrow<py::object>(value);
      py::object converted = nuvra::attribute_dict(g_attr_dict, held);
      if (PyDict_SetItem(self.ptr(), held_key.ptr(), converted.ptr()) < 0) throw py::error_already_set();
    }
    return;
  }
  if (PyDict_Type.tp_init(self.ptr(), args.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  // The entries are the attribute namespace.
  if (PyObject_SetAttrString(self.ptr(), "__dict__", self.ptr()) < 0) throw py::error_already_set();
  py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(self.ptr()));
  for (py::handle key : keys) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(self.ptr(), key.ptr()));
    if (!value) throw py::error_already_set();
    py::object stored = PyDict_Check(value.ptr()) ? nuvra::attribute_dict(g_attr_dict, value) : value;
    if (PyDict_SetItem(self.ptr(), key.ptr(), stored.ptr()) < 0) throw py::error_already_set();
  }
}

}  // namespace

NUVRA_MODULE(dotbag, m) {
  m.doc() = "AttrDict: a dictionary whose entries are also attributes and positions.";
  py::object cls =
      nuvra::Class(m, "AttrDict", {py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)).cast<py::object>()})
          .doc(
              "Dictionary whose entries are also attributes; nested dictionaries become AttrDicts on construction, "
              "and an integer that is not a key reads the value at that position.")
          .init({"self", "*args", "**kwargs"}, init)
          .method("__getitem__", {"self", "key: Any"},
                  [](py::object self, py::object key) { return nuvra::item_or_position(self, key, "AttrDict"); })
          .build();
  g_attr_dict = cls.release().ptr();
}
