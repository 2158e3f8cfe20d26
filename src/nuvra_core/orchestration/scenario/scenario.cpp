// nuvra_core.orchestration.scenario.scenario: the simulator variables an episode starts with.
#include <string>

#include "runtime/checks.h"
#include "runtime/module.h"
#include "runtime/walks.h"

namespace {

constexpr const char* kModule = "nuvra_core.orchestration.scenario.scenario";
constexpr const char* kFlowIdKey = "flow_ids";

struct Names {
  nuvra::Name state{"state"}, flow_ids{"flow_ids"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }
py::object variable_class() { return module_attr("ScenarioVariable"); }

void map_variables(py::object self, py::object initial_state) {
  py::object sensor = module_attr("Sensor");
  py::dict state = self.attr(names().state);
  py::object variable = variable_class();
  for (auto item : nuvra::dict_entries(initial_state)) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    if (py::isinstance(key, sensor)) key = key.attr("name");
    state[key] = variable(item.second);
  }
}

void init_scenario(py::object self, py::object initial_state, py::object name, py::object description) {
  if (!PyDict_Check(initial_state.ptr()))
    nuvra::plain_error("Scenario must be initialized with a dictionary");
  self.attr("id") = py::str(nuvra::import("uuid", "uuid4")());
  self.attr("name") = name;
  self.attr("description") = description;
  self.attr(names().state) = py::dict();
  initial_state = initial_state.attr("copy")();  // the caller's dict stays whole for the next scenario
  py::object flow_ids = initial_state.attr("pop")(kFlowIdKey, py::list());
  // Null flow ids mean none, as in the JSON form; kept as None they would break to_json.
  self.attr(names().flow_ids) = flow_ids.is_none() ? py::list() : flow_ids;
  self.attr("_map_variables")(initial_state);
}

py::dict sample(py::object self) {
  py::dict out;
  for (auto item : nuvra::dict_entries(self.attr(names().state))) {
    if (py::str(kFlowIdKey).equal(item.first)) continue;
    out[item.first] = item.second.attr("sample")();
  }
  return out;
}

py::object schema_of(py::object cls, py::object scenario) {
  py::dict entries;
  py::object variable = variable_class();
  for (auto item : nuvra::dict_entries(scenario.attr(names().state)))
    if (py::isinstance(item.second, variable)) entries[item.first] = item.second.attr("to_json")();
  py::object flow_ids = scenario.attr(names().flow_ids);
  if (py::len(flow_ids) != 0) entries[kFlowIdKey] = flow_ids;
  return nuvra::call_with_keywords(cls, entries, "ScenarioSchema");
}

py::object to_json(py::object self) {
  return module_attr("ScenarioSchema")
      .attr("from_scenario")(self)
      .attr("model_dump")(py::arg("mode") = "json", py::arg("exclude_none") = true);
}

py::object from_json(py::object data) {
  if (!PyDict_Check(data.ptr())) nuvra::argument_type_error("Scenario.from_json", "data", "dict", data);
  py::object scenario = module_attr("Scenario")(py::dict());
  py::dict state = scenario.attr(names().state);
  py::object variable = variable_class();
  for (auto item : nuvra::dict_entries(data)) {
    if (py::str(kFlowIdKey).equal(item.first)) {
      scenario.attr(names().flow_ids) =
          item.second.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(item.second);
    } else {
      state[item.first] = variable(item.second);
    }
  }
  return scenario;
}

py::object to_proto(py::object self) {
  py::dict form = to_json(self);
  py::object flow_ids = self.attr(names().flow_ids);
  if (!flow_ids.is_none() && py::len(flow_ids) > 0) form[kFlowIdKey] = py::tuple(flow_ids);
  return nuvra::import("nuvra_core.networking.serializer", "Serializer").attr("serialize")(form);
}

py::object from_proto(py::object proto_str) {
  if (!PyBytes_Check(proto_str.ptr()))
    nuvra::argument_type_error("Scenario.from_proto", "proto_str", "bytes", proto_str);
  py::object message = nuvra::import("nuvra_core.proto.brevantic.v1.main_pb2", "DataType")();
  message.attr("ParseFromString")(proto_str);
  py::object value = nuvra::import("nuvra_core.networking.deserializer", "Deserializer").attr("deserialize")(message);
  if (!PyDict_Check(value.ptr()))
    nuvra::type_error("Scenario.from_proto() expected a message holding a map, got one that decodes to " +
                      nuvra::type_name(value));
  py::dict data = py::reinterpret_borrow<py::dict>(value);
  data[kFlowIdKey] = data.contains(kFlowIdKey) ? py::list(data[kFlowIdKey]) : py::list();
  return from_json(data);
}

// By value and symmetric: the same variables under the same names, and the same flow ids.
py::object equals(py::object self, py::object other) {
  if (!py::isinstance(other, module_attr("Scenario"))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(self.attr(names().state).equal(other.attr(names().state)) &&
                   self.attr(names().flow_ids).equal(other.attr(names().flow_ids)));
}

py::object process_value(py::object value) {
  if (PyList_Check(value.ptr())) {
    py::object lower = value[py::int_(0)];
    py::object upper = py::len(value) == 2 ? py::object(value[py::int_(1)]) : lower;
    int backwards = PyObject_RichCompareBool(lower.ptr(), upper.ptr(), Py_GT);
    if (backwards < 0) throw py::error_already_set();
    if (backwards)
      nuvra::plain_error("Space declaration is backwards! Please order values from least to greatest");
    return nuvra::import("nuvra_core.spaces", "Box")(lower, upper, py::make_tuple(1));
  }
  if (py::isinstance<py::str>(value)) return value;
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
    return nuvra::import("nuvra_core.spaces", "Box")(value, value, py::make_tuple(1));
  return py::none();
}

py::list build(py::object cls, py::object scenarios) {
  if (!PyList_Check(scenarios.ptr())) scenarios = py::make_tuple(scenarios);
  py::list out;
  for (auto element : scenarios)
    out.append(py::isinstance(element, cls) ? py::reinterpret_borrow<py::object>(element)
                                            : nuvra::call_with_keywords(cls, element, "ScenarioSchema"));
  return out;
}

void init_scenario_class(py::module_& m) {
  nuvra::Class(m, "Scenario")
      .doc(
          "How a simulator starts an episode: named variables, each a constant, an interval or a set of choices, "
          "and the flow ids that travel beside them.")
      .init({"self", "initial_state", "name=''", "description=''"}, init_scenario)
      .method("get_flow_ids", {"self"}, [](py::object self) { return self.attr(names().flow_ids); })
      .method("sample", {"self"}, sample)
      .method("items", {"self"}, sample)
      .method("to_json", {"self"}, to_json)
      .staticmethod("from_json", {"data"}, from_json)
      .method("convert_to_constant", {"self"},
              [](py::object self) {
                py::dict state = self.attr(names().state);
                for (auto key : state.attr("keys")()) state[key].attr("convert_to_constant")();
              })
      .method("__eq__", {"self", "other"}, equals)
      .method("__str__", {"self"},
              [](py::object self) { return "Scenario: " + nuvra::str_text(self.attr(names().state)); })
      .method("__repr__", {"self"},
              [](py::object self) { return "Scenario: " + nuvra::str_text(to_json(self)); })
      .method("to_proto", {"self"}, to_proto)
      .staticmethod("from_proto", {"proto_str"}, from_proto)
      .staticmethod("process_value", {"value"}, process_value)
      .method("_map_variables", {"self", "initial_state"}, map_variables)
      .attr("__hash__", py::none())
      .build();
}

}  // namespace

NUVRA_MODULE(scenario, m) {
  m.doc() = "Scenarios: fixed or sampled simulator variables for the start of an episode.";
  m.attr("FLOW_ID_KEY") = py::str(kFlowIdKey);
  m.attr("Sensor") = nuvra::import("nuvra_core.orchestration.sensors.sensor", "Sensor");
  m.attr("ScenarioVariable") = nuvra::import("nuvra_core.orchestration.scenario.knobspec", "ScenarioVariable");
  init_scenario_class(m);
  nuvra::Model(m, "ScenarioSchema", {nuvra::import("nuvra_core.schemas.formroot", "BaseSchema")})
      .doc("JSON form of a scenario: one extra key per variable, and the optional flow ids.")
      .config("ConfigDict(extra='allow')")
      .field("flow_ids", "Optional[List[str]]", "None")
      .classmethod("build", {"cls", "scenarios"}, build)
      .classmethod("from_scenario", {"cls", "scenario"}, schema_of)
      .classmethod("from_json", {"cls", "data"}, [](py::object, py::object data) { return from_json(data); })
      .build();
}
