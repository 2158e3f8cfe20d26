/*
 * Splits an object's state into its __dict__ and its slot values for pickling, and writes both
 * back on restore. attribute_state picks the form, a bare dict or a pair, and
 * merge_attribute_state tells them apart by whether the state is a tuple.
 */
#include "runtime/pickling.h"

#include "runtime/checked.h"
#include "runtime/classes.h"
#include "runtime/errors.h"

namespace nuvra {
namespace {

// The filled slots, by the names copyreg gives them (mangled, __dict__ and __weakref__ left out).
py::dict slot_values(py::handle self) {
  py::dict values;
  // A fresh object is identical to no stored value, so a slot holding None is still saved.
  py::object unset = import("builtins", "object")();
  for (auto name : import("copyreg", "_slotnames")(py::type::of(self))) {
    py::object value = attr_or(self, name, unset);
    if (!value.is(unset)) values[name] = value;  // an unset slot is no state
  }
  return values;
}

}  // namespace

py::object attribute_state(py::handle self) {
  py::object attributes = self.attr("__dict__");
  PyObject* copy = PyDict_Copy(attributes.ptr());
  if (copy == nullptr) throw py::error_already_set();
  py::dict state = py::reinterpret_steal<py::dict>(copy);
  py::dict slots = slot_values(self);
  if (slots.empty()) return std::move(state);
  return py::make_tuple(state, slots);
}

void merge_attribute_state(py::handle self, py::handle state) {
  if (state.is_none()) return;
  if (!PyTuple_Check(state.ptr())) {
    self.attr("__dict__").attr("update")(state);
    return;
  }
  py::tuple pair = py::reinterpret_borrow<py::tuple>(state);
  // Checked before the first update, so a tuple of the wrong length changes nothing.
  if (pair.size() != 2) type_error("state must be a mapping or a (mapping, slots) pair");
  if (!pair[0].is_none()) self.attr("__dict__").attr("update")(pair[0]);
  if (pair[1].is_none()) return;
  for (auto item : pair[1].attr("items")()) {
    py::object entry = py::reinterpret_borrow<py::object>(item);
    // Slot values live outside __dict__, so they go through setattr.
    py::setattr(self, entry[py::int_(0)], entry[py::int_(1)]);
  }
}

}  // namespace nuvra
