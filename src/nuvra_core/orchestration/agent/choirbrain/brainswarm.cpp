// nuvra_core.orchestration.agent.choirbrain.brainswarm: AgentPopulation, a number of copies of one
// agent. The copies exist only as member names and a count; everything else is the one agent's.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/documents.h"
#include "runtime/module.h"
#include "runtime/pickling.h"

namespace {

py::object agent_base() { return nuvra::import("nuvra_core.orchestration.agent.agent", "Agent"); }
py::object record(const char* name) { return nuvra::import("nuvra_core.config.brainsetup", name); }
py::object agent_of(py::handle self) { return self.attr("agent"); }

// A coach implements a population too, which no plain agent takes: its agent has no kind of its own.
py::object agent_of_class(py::object name, py::object impl_cls) {
  py::object coach = nuvra::import("nuvra_core.orchestration.agent.mentorbrain", "AgentCoach");
  if (!PyType_Check(impl_cls.ptr()) || !py::bool_(nuvra::import("builtins", "issubclass")(impl_cls, coach)))
    return agent_base()(name, impl_cls);
  py::object agent = agent_base()(name, py::none());
  agent.attr("impl_cls") = impl_cls;
  return agent;
}

void construct(py::object self, py::object name, py::object impl_cls, py::object amount) {
  nuvra::require_type(name, &PyUnicode_Type, "name");
  const long count = nuvra::whole_number(amount, "amount");
  self.attr("id") = "agent-" + nuvra::str_text(nuvra::import("uuid", "uuid4")());
  self.attr("agent") = py::isinstance(impl_cls, agent_base()) ? impl_cls : agent_of_class(name, impl_cls);
  self.attr("amount") = count;
  self.attr("name") = name;
  py::dict properties;
  properties["id"] = self.attr("id");
  properties["name"] = self.attr("get_name")();
  properties["amount"] = self.attr("get_amount")();
  nuvra::import("nuvra_core.singletons.telemetry", "telemetry").attr("track")("choirbrain_created", properties);
}

// Only a record is rebuilt; an agent object is initialised as it is.
nuvra::Task init(py::object self) {
  py::object agent = agent_of(self);
  if (agent.is_none()) nuvra::plain_error("A population requires a agent impl");
  if (py::isinstance(agent, record("AgentSchema"))) {
    agent = agent_base().attr("from_json")(agent.attr("model_dump")());
    self.attr("agent") = agent;
  }
  co_await agent.attr("init")();
  co_return py::none();
}

py::list agent_names(py::object self) {
  const std::string name = nuvra::name_text(self.attr("name"), "name");
  const long amount = nuvra::int_argument<long>(self.attr("amount"), "amount");
  py::list names;
  for (long k = 1; k <= amount; ++k) names.append(name + "-" + std::to_string(k));
  return names;
}

py::object text_or_none(py::object value) {
  if (!value.is_none()) nuvra::require_exact_result(value, &PyUnicode_Type);
  return value;
}

py::object get_amount(py::object self) {
  py::object amount = self.attr("amount");
  if (amount.is_none()) return amount;
  return py::int_(nuvra::whole_number(amount, "amount"));
}

// The plain mapping, like every other entity's JSON form; an agent still held as its record
// writes that record.
py::object to_json(py::object self) {
  py::object name = self.attr("get_name")();
  py::object agent = agent_of(self);
  py::object form = py::isinstance(agent, record("AgentSchema")) ? agent.attr("model_dump")() : agent.attr("to_json")();
  return record("AgentPopulationSchema")(py::arg("name") = name, py::arg("agent") = form,
                                         py::arg("amount") = self.attr("amount"))
      .attr("model_dump")();
}

py::object from_json(py::object given) {
  py::dict data = nuvra::document_from(given, "AgentPopulation");
  py::object name = data.attr("get")("name", "");
  py::object agent = nuvra::required_item(data, "agent", "AgentPopulation");
  py::object amount = data.attr("get")("amount", 1);
  py::object built = agent_base().attr("from_json")(agent);
  return py::module_::import("nuvra_core.orchestration.agent.choirbrain.brainswarm")
      .attr("AgentPopulation")(py::arg("name") = name, py::arg("impl_cls") = built, py::arg("amount") = amount);
}

py::object load_from_dir(py::object directory) {
  nuvra::require_type(directory, &PyUnicode_Type, "directory");
  return from_json(nuvra::read_json_file(nuvra::path_text(directory, "directory") + "/coordinated_population.json"));
}

// A population stands in the orchestration among the coordinated agents: it answers what the
// orchestration asks of each of them through its one agent.
nuvra::Task export_agent(py::object self, py::object organization_id, py::object project_id) {
  co_await agent_of(self).attr("export")(py::arg("organization_id") = organization_id,
                                         py::arg("project_id") = project_id);
  co_return py::none();
}

template <class... Args>
auto delegate(const char* operation) {
  return [operation](py::object self, Args... args) { return agent_of(self).attr(operation)(args...); };
}

}  // namespace

NUVRA_MODULE(brainswarm, m) {
  m.doc() = "The population: a number of identical copies of one agent.";
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")(m.attr("__name__"));
  m.attr("Agent") = agent_base();
  m.attr("AgentTeacher") = nuvra::import("nuvra_core.orchestration.agent.agent", "AgentTeacher");
  nuvra::Class(m, "AgentPopulation")
      .doc("A number of identical copies of one agent, which they share.")
      .init({"self", "name: str", "impl_cls: AgentTeacher", "amount: int = 1"}, construct)
      .method("init", {"self"}, init)
      .method("set_sim_sensor_space", {"self", "sim_sensor_space"}, delegate<py::object>("set_sim_sensor_space"))
      .method("set_action_space", {"self", "action_space"}, delegate<py::object>("set_action_space"))
      .method("get_impl_cls", {"self"}, delegate<>("get_impl_cls"))
      .method("get_name", {"self"}, [](py::object self) { return text_or_none(self.attr("name")); })
      .method("__enter__", {"self"}, [](py::object self) { return self; })
      .method("__exit__", {"self", "exc_type", "exc_val", "exc_tb"},
              [](py::object, py::object, py::object, py::object) { return py::none(); })
      .method("get_agent", {"self"}, agent_of)
      .method("get_agent_names", {"self"}, agent_names)
      .method("get_amount", {"self"}, get_amount)
      .method("is_teacher", {"self"}, [](py::object) { return true; })
      .method("is_controller", {"self"}, [](py::object) { return false; })
      .method("has_custom_sensor_space", {"self"}, [](py::object) { return false; })
      .method("has_custom_action_space", {"self"}, [](py::object) { return false; })
      .method("get_action_space", {"self"}, delegate<>("get_action_space"))
      .method("get_sim_sensor_space", {"self"}, delegate<>("get_sim_sensor_space"))
      .method("set_checkpoint_uri", {"self", "checkpoint_uri: str"},
              [](py::object self, py::object checkpoint_uri) {
                nuvra::require_type(checkpoint_uri, &PyUnicode_Type, "checkpoint_uri");
                return agent_of(self).attr("set_checkpoint_uri")(checkpoint_uri);
              })
      .method("get_checkpoint_uri", {"self"},
              [](py::object self) { return text_or_none(agent_of(self).attr("get_checkpoint_uri")()); })
      .method("restore_from_checkpoint", {"self", "directory: str"},
              [](py::object self, py::object directory) {
                nuvra::require_type(directory, &PyUnicode_Type, "directory");
                return agent_of(self).attr("restore_from_checkpoint")(directory);
              })
      .method("__str__", {"self"},
              [](py::object self) { return "Coordinated Agent " + nuvra::str_text(self.attr("get_name")()); })
      .method("to_json", {"self"}, to_json)
      .staticmethod("from_json", {"data: Union[dict, str]"}, from_json)
      .staticmethod("load_from_dir", {"directory: str"}, load_from_dir)
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .method("__setstate__", {"self", "state"},
              [](py::object self, py::object state) { nuvra::merge_attribute_state(self, state); })
      .method("get_scenarios", {"self"}, delegate<>("get_scenarios"))
      .method("add_scenario", {"self", "scenario"}, delegate<py::object>("add_scenario"))
      .method("get_agents", {"self"}, [](py::object self) { return py::list(py::make_tuple(agent_of(self))); })
      .method("is_remote", {"self"}, delegate<>("is_remote"))
      .property("impl_cls_module", [](py::object self) { return agent_of(self).attr("impl_cls_module"); })
      .property("deps", [](py::object self) { return agent_of(self).attr("deps"); })
      .method("export", {"self", "organization_id=None", "project_id=None"}, export_agent)
      .build();
}
