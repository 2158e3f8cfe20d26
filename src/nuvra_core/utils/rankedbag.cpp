// nuvra_core.utils.rankedbag: OrderedAttrDict, an ordered dictionary read by key, attribute and position.
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/positional.h"

namespace {

py::handle ordered_dict() { return py::handle(reinterpret_cast<PyObject*>(&PyODict_Type)); }

bool is_ordered(py::handle value) { return PyODict_Check(value.ptr()); }

// The class's own message, raised with the missing key's KeyError as its context.
[[noreturn]] void no_attribute(const py::error_already_set& key_error, const std::string& name) {
  nuvra::raise_during(key_error, py::reinterpret_borrow<py::object>(PyExc_AttributeError)(
                                     "'OrderedAttrDict' object has no attribute '" + name + "'"));
}


py::object convert(py::object cls, py::object source) {
  nuvra::RecursionLevel level(" while converting nested OrderedDicts");
  if (!is_ordered(source)) nuvra::type_error("Input must be an OrderedDict");
  py::object out = cls();
  for (py::handle item : source.attr("items")()) {
    py::object value = py::reinterpret_borrow<py::object>(item[py::int_(1)]);
    if (is_ordered(value)) value = cls.attr("_convert")(value);
    out[item[py::int_(0)]] = value;
  }
  return out;
}

void init(py::object self, py::args args, py::kwargs kwargs) {
  py::object base_init = ordered_dict().attr("__init__");
  if (py::len(args) > 0 && is_ordered(args[0])) {
    base_init(self, self.attr("_convert")(args[0]));
  } else {
    base_init(self, *args, **kwargs);
  }
}

py::object get_attribute(py::object self, std::string name) {
  try {
    return self[py::str(name)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    no_attribute(e, name);
  }
}

void set_attribute(py::object self, py::str name, py::object value) {
  nuvra::require_dict_self(self, "OrderedAttrDict.__setattr__", true);
  if (PyODict_SetItem(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void delete_attribute(py::object self, std::string name) {
  nuvra::require_dict_self(self, "OrderedAttrDict.__delattr__", true);
  if (PyODict_DelItem(self.ptr(), py::str(name).ptr()) == 0) return;
  py::error_already_set e;
  if (!e.matches(PyExc_KeyError)) throw e;
  no_attribute(e, name);
}

}  // namespace

NUVRA_MODULE(rankedbag, m) {
  m.doc() = "OrderedAttrDict: an ordered dictionary whose entries are also attributes and positions.";
  m.attr("OrderedDict") = ordered_dict();
  nuvra::Class(m, "OrderedAttrDict", {ordered_dict().cast<py::object>()})
      .doc("OrderedDict subclass that supports attribute and integer-positional access.")
      .init({"self", "*args", "**kwargs"}, init)
      .method("__getattr__", {"self", "name: str"}, get_attribute)
      .method("__setattr__", {"self", "name: str", "value: Any"}, set_attribute)
      .method("__delattr__", {"self", "name: str"}, delete_attribute)
      .method(
          "__getitem__", {"self", "key: Any"},
          [](py::object self, py::object key) { return nuvra::item_or_position(self, key, "OrderedAttrDict", true); })
      .classmethod("_convert", {"cls", "ordered_dict"}, convert)
      .classmethod("from_ordered_dict", {"cls", "ordered_dict"},
                   [](py::object cls, py::object source) { return cls(cls.attr("_convert")(source)); })
      .build();
}
