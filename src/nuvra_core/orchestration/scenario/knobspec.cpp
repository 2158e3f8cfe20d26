// nuvra_core.orchestration.scenario.knobspec: one scenario variable, a constant, an interval or a choice list.
#include <string>

#include "runtime/checks.h"
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/walks.h"

namespace {

constexpr const char* kModule = "nuvra_core.orchestration.scenario.knobspec";

struct Names {
  nuvra::Name value{"value"}, space{"space"}, choices{"choices"}, low{"low"}, high{"high"}, n{"n"}, get{"get"},
      format{"format"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

py::object module_class(const char* name) { return py::module_::import(kModule).attr(name); }
py::object builtin(const char* name) { return nuvra::import("builtins", name); }
py::object np_random(const char* name) { return py::module_::import("numpy").attr("random").attr(name); }

// The object form's failures end that path quietly; the plain forms take over.
bool ordinary_error(py::error_already_set& e) { return nuvra::is_ordinary(e); }

// Each choice through `convert`; false when one of them does not convert.
bool convert_all(py::object choices, const char* convert, py::list& out) {
  try {
    py::list converted;
    for (auto choice : choices) converted.append(builtin(convert)(choice));
    out = converted;
    return true;
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    return false;
  }
}

py::list converted_choices(py::object choices, py::object format) {
  py::list out;
  if (format.is_none()) {
    if (convert_all(choices, "float", out) || convert_all(choices, "int", out)) return out;
    for (auto choice : choices) out.append(py::str(choice));
    return out;
  }
  const std::string f = nuvra::str_text(format);  // matched against ASCII names only
  if (f == "Number" || f == "Decimal") {
    for (auto choice : choices) out.append(builtin("float")(choice));
  } else if (f == "String") {
    for (auto choice : choices) out.append(py::str(choice));
  }
  return out;
}

// Refuses a format the choices cannot be read by, so no variable is made that could never draw.
void check_format(py::handle format) {
  if (format.is_none()) return;
  const std::string f = nuvra::str_text(format);  // matched against ASCII names only
  if (f != "Number" && f != "Decimal" && f != "String")
    nuvra::value_error("Unknown scenario variable format '" + f + "': expected 'Number', 'Decimal' or 'String'");
}

void init_discrete(py::object self, py::object choices, py::object format) {
  if (!format.is_none() && !py::isinstance<py::str>(format))
    nuvra::argument_type_error("NuvraDiscrete", "format", "str or None", format);
  check_format(format);
  py::list converted = converted_choices(choices, format);
  self.attr(names().n) = py::len(converted);
  self.attr(names().choices) = converted;
  self.attr(names().format) = format;
}

void init_box(py::object self, py::object low, py::object high) {
  py::object real = nuvra::import("numbers", "Real");
  if (!py::isinstance(low, real)) nuvra::argument_type_error("NuvraBox", "low", "a real number", low);
  if (!py::isinstance(high, real)) nuvra::argument_type_error("NuvraBox", "high", "a real number", high);
  self.attr(names().low) = builtin("float")(low);
  self.attr(names().high) = builtin("float")(high);
}

py::object box_of(py::handle low, py::handle high) {
  py::object to_real = builtin("float");
  return module_class("NuvraBox")(to_real(low), to_real(high));
}

// The object form: {"type", "data", "format"}. Returns false when it does not apply.
bool space_from_object(py::object self, py::object value, py::object& space) {
  py::object type, data, format;
  bool has_data = false;
  try {
    py::object get = value.attr(names().get);
    type = get("type", py::none());
    data = get("data", py::none());
    format = get("format", py::none());
    has_data = value.contains("data");
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    return false;
  }
  if (type.equal(py::str("is_equal")) && has_data && data.is_none()) {  // a None constant stays None
    self.attr(names().value) = py::none();
    space = py::none();
    return true;
  }
  if (data.is_none()) return false;
  if ((type.equal(py::str("is_equal")) || type.equal(py::str("is_element_of"))) && py::isinstance<py::str>(format))
    check_format(format);
  try {
    if (type.equal(py::str("is_equal"))) {
      const char* convert = nullptr;
      if (format.equal(py::str("Number"))) convert = "int";
      if (format.equal(py::str("Decimal"))) convert = "float";
      if (format.equal(py::str("String"))) convert = "str";
      if (convert == nullptr) return false;
      self.attr(names().value) = builtin(convert)(data);
      space = py::none();
      return true;
    }
    if (type.equal(py::str("is_between"))) {
      space = box_of(data[py::int_(0)], data[py::int_(1)]);
      return true;
    }
    if (type.equal(py::str("is_element_of"))) {
      space = module_class("NuvraDiscrete")(data, py::arg("format") = format);
      return true;
    }
    return false;
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    return false;
  }
}

bool ascending_pair(py::object sequence) {
  if (py::len(sequence) != 2) return false;
  py::object first = sequence[py::int_(0)], second = sequence[py::int_(1)];
  int below = PyObject_RichCompareBool(first.ptr(), second.ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  return below == 1;
}

py::object get_space(py::object self, py::object value) {
  py::object space;
  if (space_from_object(self, value, space)) return space;
  const bool is_array = py::isinstance(value, nuvra::import("numpy", "ndarray"));
  if (!PyList_Check(value.ptr()) && !is_array) return py::none();
  if (ascending_pair(value)) return box_of(value[py::int_(0)], value[py::int_(1)]);
  return module_class("NuvraDiscrete")(is_array ? builtin("list")(value) : value);
}

void init_variable(py::object self, py::object value) {
  py::object stored = value;
  try {
    py::object data = value.attr(names().get)("data", py::none());
    if (!data.is_none()) stored = data;
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
  }
  self.attr(names().value) = stored;
  self.attr(names().space) = self.attr("_get_space")(value);
}

py::object sample(py::object self) {
  py::object space = self.attr(names().space);
  return space.is_none() ? py::object(self.attr(names().value)) : py::object(space.attr("sample")());
}

py::dict form(py::object data, const char* type) {
  py::dict out;
  out["data"] = data;
  out["type"] = py::str(type);
  return out;
}

// A constant as a document writes it: NumPy integers, reals and bools inside it (np.int64(3)) as the
// Python numbers they hold, which JSON takes; a new container where something changed.
py::object plain_numbers(py::handle value) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A scenario constant");
  py::module_ np = py::module_::import("numpy");
  if (py::isinstance(value, np.attr("bool_"))) return py::bool_(nuvra::truth(value));
  if (py::isinstance(value, np.attr("integer"))) return py::int_(py::reinterpret_borrow<py::object>(value));
  if (py::isinstance(value, np.attr("floating"))) return py::float_(py::reinterpret_borrow<py::object>(value));
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    py::list items;
    bool changed = false;
    for (auto item : nuvra::items_snapshot(value)) {
      py::object plain = plain_numbers(item);
      changed = changed || !plain.is(item);
      items.append(plain);
    }
    if (!changed) return py::reinterpret_borrow<py::object>(value);
    return PyTuple_Check(value.ptr()) ? py::object(py::tuple(items)) : py::object(items);
  }
  if (PyDict_Check(value.ptr())) {
    py::dict out;
    bool changed = false;
    for (auto [key, item] : nuvra::dict_entries(value)) {
      py::object plain = plain_numbers(item);
      changed = changed || !plain.is(item);
      out[key] = plain;
    }
    return changed ? py::object(out) : py::reinterpret_borrow<py::object>(value);
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::dict to_json(py::object self) {
  py::object space = self.attr(names().space);
  if (py::isinstance(space, module_class("NuvraBox")))
    return form(py::list(py::make_tuple(space.attr(names().low), space.attr(names().high))), "is_between");
  if (py::isinstance(space, module_class("NuvraDiscrete"))) {
    py::dict out = form(space.attr(names().choices), "is_element_of");
    // Written so that text choices such as "1" read back as text.
    py::object format = nuvra::attr_or(space, "format", py::none());
    if (!format.is_none()) out["format"] = format;
    return out;
  }
  return form(plain_numbers(self.attr(names().value)), "is_equal");
}

void convert_to_constant(py::object self) {
  py::object space = self.attr(names().space);
  if (space.is_none()) return;
  self.attr(names().value) = space.attr("sample")();
  self.attr(names().space) = py::none();
}

}  // namespace

NUVRA_MODULE(knobspec, m) {
  m.doc() = "Scenario variables: constants, intervals of reals and choice lists, drawn afresh on every sample.";
  nuvra::Class(m, "NuvraDiscrete")
      .doc("A list of choices, drawn uniformly.")
      .init({"self", "choices", "format=None"}, init_discrete)
      .method("sample", {"self"}, [](py::object self) { return np_random("choice")(self.attr(names().choices)); })
      .build();
  nuvra::Class(m, "NuvraBox")
      .doc("An interval of reals, drawn uniformly.")
      .init({"self", "low", "high"}, init_box)
      .method("sample", {"self"},
              [](py::object self) {
                return builtin("float")(np_random("uniform")(self.attr(names().low), self.attr(names().high)));
              })
      .build();
  nuvra::Class(m, "ScenarioVariable")
      .doc("One entry of a scenario: a constant, or a space its value is drawn from.")
      .init({"self", "value"}, init_variable)
      .method("sample", {"self"}, sample)
      .method("to_json", {"self"}, to_json)
      .method("convert_to_constant", {"self"}, convert_to_constant)
      .method("__str__", {"self"},
              [](py::object self) {
                py::object value = self.attr(names().value), space = self.attr(names().space);
                return nuvra::str_text(py::str(py::handle(value))) + " (space=" + nuvra::str_text(py::str(py::handle(space))) +
                       ")";
              })
      .method("_get_space", {"self", "value"}, get_space)
      .method("__eq__", {"self", "other"},
              [](py::object self, py::object other) -> py::object {
                if (!py::isinstance(other, module_class("ScenarioVariable")))
                  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::bool_(to_json(self).equal(to_json(other)));
              })
      .attr("__hash__", py::none())
      .build();
}
