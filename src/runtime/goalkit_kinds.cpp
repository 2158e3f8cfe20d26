// The construction steps and the name, text, JSON and state operations the goal kinds share.
#include <string>
#include <utility>
#include <vector>

#include "runtime/goalkit.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/pickling.h"

namespace nuvra::goalkit {
namespace {

// Takes over a new reference from a C API call; null means a Python error is already set, which is
// thrown. A borrowed reference would be released once too often.
py::object steal_result(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// One per kind, held by pointer in the methods that add_kind_members defines and never freed, so
// its raw pointers own their references without releasing them. `reads` and `defaults` run in
// parallel: defaults[i] stands in when the key of reads[i] is absent from a document.
struct KindState {
  std::string tag, prefix, schema;
  std::vector<std::pair<PyObject*, PyObject*>> keys;  // (JSON key, attribute), interned
  std::vector<std::pair<PyObject*, PyObject*>> reads;  // (JSON key, parameter)
  std::vector<PyObject*> defaults;
  PyObject* kind = nullptr;  // the declaring class, looked up at its first use
  py::handle warned;  // a WeakSet of the subclasses warned about, made at the first
};

// The class is still being put together when add_kind_members runs, so it is fetched from the
// module by its tag later. The reference is then kept for good; rebinding the module's name
// afterwards changes nothing here.
py::handle kind_class(KindState& k, py::module_& m) {
  if (k.kind == nullptr) k.kind = py::object(m.attr(k.tag.c_str())).release().ptr();
  return k.kind;
}

// A subclass's document names its kind, which is what a loaded document runs: the methods the
// subclass defines are lost on the way, and one line says so, once per class.
void warn_lost_overrides(KindState& k, py::module_& m, py::handle self) {
  py::handle kind = kind_class(k, m);
  py::handle cls = py::type::of(self);
  if (cls.is(kind) || (k.warned && k.warned.contains(cls))) return;
  std::string lost;
  for (auto klass : py::reinterpret_borrow<py::tuple>(cls.attr("__mro__"))) {
    if (klass.is(kind)) break;
    // A class's `__dict__` is a mapping proxy; the copy makes it a real dict, as this iteration
    // needs.
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(import("builtins", "dict")(klass.attr("__dict__")))) {
      const std::string name = str_text(key);
      if (name.starts_with("__") && name.ends_with("__")) continue;
      if (!PyCallable_Check(value.ptr()) && !py::isinstance(value, import("builtins", "property"))) continue;
      // The quotes make the search exact: with 'rerun' already listed, 'run' is still added, while
      // a name overridden at two levels appears once.
      if (lost.find("'" + name + "'") == std::string::npos) lost += (lost.empty() ? "'" : ", '") + name + "'";
    }
  }
  if (!k.warned) k.warned = import("weakref", "WeakSet")().release().ptr();
  // Recorded before the empty test, so a subclass that overrides nothing is not walked again
  // either.
  py::reinterpret_borrow<py::object>(k.warned).attr("add")(cls);
  if (lost.empty()) return;
  const std::string shown = str_text(cls.attr("__module__")) + "." + str_text(cls.attr("__qualname__"));
  Logger(str_text(py::handle(kind).attr("__module__")))
      .warning("Goal '" + str_text(display_name(self)) + "': '" + shown + "' derives from " + k.tag +
               ", but its document names " + k.tag + ", which is what a loaded document runs, so these overrides do "
               "not run: " + lost + "; derive a teacher from AgentTeacher to run a reward of your own");
}

py::object to_json(KindState& k, py::module_& m, py::handle self) {
  warn_lost_overrides(k, m, self);
  py::dict values;
  values["type"] = py::str(k.tag);
  for (const auto& [key, attribute] : k.keys) values[py::handle(key)] = self.attr(py::handle(attribute));
  py::object schema = import("nuvra_core.config.drillsetup", k.schema.c_str());
  return steal_result(PyObject_Call(schema.ptr(), py::tuple().ptr(), values.ptr())).attr("model_dump")();
}

// Absent keys get the kind's default, a key present with None passes None, and keys not in `reads`
// are ignored. The kind itself is built, even when this is called on a subclass.
py::object from_json(KindState& k, py::module_& m, py::handle json_data) {
  require_dict(json_data, "json_data");
  py::dict keywords;
  for (size_t i = 0; i < k.reads.size(); ++i) {
    PyObject* found = PyDict_GetItemWithError(json_data.ptr(), k.reads[i].first);
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_SetItem(keywords.ptr(), k.reads[i].second, found != nullptr ? found : k.defaults[i]) < 0)
      throw py::error_already_set();
  }
  return steal_result(PyObject_Call(kind_class(k, m).ptr(), py::tuple().ptr(), keywords.ptr()));
}

}  // namespace

void add_state_members(Class& cls) {
  cls.method("__getstate__", {"self"}, [](py::object self) { return attribute_state(self); })
      .method("__setstate__", {"self", "state"}, [](py::object self, py::object state) { merge_attribute_state(self, state); });
}

// Normalises the arguments in `a`, where the caller sees the results, and does so before the next
// `__init__` runs, so an argument that fails a check raises with the base state untouched.
void init_kind(py::handle kind, py::handle self, KindArgs& a) {
  a.stop_steps = optional_int(a.stop_steps, "stop_steps");
  // This tests for a null object, not for truth: an argument holding False is still converted, and
  // one the caller left null is skipped.
  if (a.boundary_is_relative) a.boundary_is_relative = truth(a.boundary_is_relative);
  if (a.should_terminate_in_boundary) a.should_terminate_in_boundary = truth(a.should_terminate_in_boundary);
  require_optional_str(a.name, "name");
  py::dict keywords;
  keywords["sensor"] = a.sensor;
  keywords["name"] = a.name;
  keywords["stop_value"] = a.stop_value;
  keywords["stop_steps"] = a.stop_steps;
  keywords["scale"] = a.scale;
  keywords["tolerance"] = a.tolerance;
  keywords["target"] = a.target;
  keywords["boundary_left"] = a.boundary_left;
  keywords["boundary_right"] = a.boundary_right;
  if (a.boundary_is_relative) keywords["boundary_is_relative"] = a.boundary_is_relative;
  // Copied last, so an extra keyword with a name used above replaces that value.
  for (auto item : a.kwargs) keywords[item.first] = item.second;
  // `super(kind, self)` goes to the class after `kind` in the object's own method resolution
  // order, not to a fixed base, so multiple inheritance keeps working.
  py::object next = import("builtins", "super")(kind, self).attr("__init__");
  steal_result(PyObject_Call(next.ptr(), a.args.ptr(), keywords.ptr()));
}

void import_kind_names(py::module_& m, const char* schema, bool perceptor) {
  m.attr("Goal") = import("nuvra_core.orchestration.agent.goals.goal", "Goal");
  m.attr(schema) = import("nuvra_core.config.drillsetup", schema);
  m.attr("RealValueType") = import("nuvra_core.config.drillsetup", "RealValueType");
  m.attr("Sensor") = import("nuvra_core.orchestration.sensors.sensor", "Sensor");
  if (perceptor) m.attr("Perceptor") = import("nuvra_core.orchestration.perceptor.perceptor", "Perceptor");
}

// Pairs each key with Python source for its default: an override wins over kDefaults, and a key in
// neither gets None. The text is evaluated later, which is why string defaults carry inner quotes.
// Keys "name" and "target" with the override ("target", "0.0") give ("name", "'goal-unknown'") and
// ("target", "0.0"). An override for a key not asked for has no effect.
std::vector<std::pair<std::string, std::string>> reads(const std::vector<std::string>& keys,
                                                       const std::vector<std::pair<std::string, std::string>>& overrides) {
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"sensor_name", "'sensor-unknown'"}, {"name", "'goal-unknown'"}, {"tolerance", "0.1"}, {"scale", "1.0"},
      {"boundary_is_relative", "False"},   {"should_terminate_in_boundary", "1.0"}};
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& key : keys) {
    std::string value = "None";
    for (const auto& [k, v] : kDefaults)
      if (key == k) value = v;
    for (const auto& [k, v] : overrides)
      if (key == k) value = v;
    out.emplace_back(key, value);
  }
  return out;
}

void add_shaped_hooks(py::module_& m, Class& cls, const char* class_name, bool rising) {
  HookMaker hooks(m, class_name);
  const std::vector<std::string> step = {"self", "transformed_sensors: dict", "action"};
  cls.attr("compute_reward",
           hooks.hook("compute_reward", {"self", "transformed_sensors: dict", "action", "sim_reward"},
                      [rising](py::object self, py::object ts, py::object, py::object) {
                        return shaped_goal_reward(self, ts, rising);
                      }))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", step, always_false))
      .attr("compute_termination", hooks.hook("compute_termination", step, always_false))
      .method("is_compute_done", {"self", "transformed_sensors", "action"},
              [](py::object self, py::object ts, py::object action) {
                // Goes through the object's compute_termination by name, so a subclass that
                // overrides that hook changes this answer too.
                return await_hook(self, names().compute_termination, ts, action);
              })
      .method("can_terminate", {"self"}, [](py::object) { return false; });
}

void add_kind_members(py::module_ m, Class& cls, const KindSpec& spec) {
  auto* k = new KindState{spec.tag, spec.prefix, spec.schema, {}, {}, {}};  // leaked with the class
  for (const std::string& key : spec.keys) {
    // A document's "target" comes from the attribute target_name; on the way back, below,
    // "sensor_name" feeds the parameter `sensor`.
    const std::string attribute = key == "target" ? "target_name" : key;
    k->keys.emplace_back(PyUnicode_InternFromString(key.c_str()), PyUnicode_InternFromString(attribute.c_str()));
  }
  for (const auto& [key, expression] : spec.reads) {
    const std::string parameter = key == "sensor_name" ? "sensor" : key;
    k->reads.emplace_back(PyUnicode_InternFromString(key.c_str()), PyUnicode_InternFromString(parameter.c_str()));
    // Evaluated once, when the kind is defined; the same object goes to each goal loaded without
    // the key, so a mutable default would be shared between them.
    k->defaults.push_back(nuvra::eval(expression, m).release().ptr());
  }
  auto text = [k](py::object self) { return prefixed_name(self, k->prefix); };
  cls.method("_get_name", {"self"}, [](py::object self) { return display_name(self); })
      .method("__str__", {"self"}, text)
      .method("__repr__", {"self"}, text)
      .method("to_json", {"self"}, [k, m](py::object self) mutable { return to_json(*k, m, self); })
      .staticmethod("from_json", {"json_data: dict"},
                    [k, m](py::object json_data) mutable { return from_json(*k, m, json_data); });
  add_state_members(cls);
}

}  // namespace nuvra::goalkit
