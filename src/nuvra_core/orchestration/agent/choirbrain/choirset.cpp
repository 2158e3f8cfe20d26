// nuvra_core.orchestration.agent.choirbrain.choirset: AgentCoordinatedSet, distinct member agents
// trained together under one coach class. This file: construction, members, initialisation.
#include "nuvra_core/orchestration/agent/choirbrain/choirset.h"

#include <string>

#include "runtime/argcheck.h"
#include "runtime/events.h"
#include "runtime/keywordcall.h"

namespace choirset {
namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.orchestration.agent.choirbrain.choirset");
  return l;
}

// A usage event must never stop a set from being made.
void send_created(py::object self) {
  try {
    py::dict properties;
    properties["id"] = self.attr("id");
    properties["agent_name"] = self.attr("get_name")();
    properties["impl_cls"] = nuvra::class_reference(self.attr("impl_cls"));
    nuvra::import("nuvra_core.singletons.telemetry", "telemetry").attr("track")("choirbrain_created", properties);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().warning(std::string("Could not send the coordinated set's creation event: ") + e.what());
  }
}

void construct(py::object self, py::object name, py::object impl_cls, py::object config, py::kwargs kwargs) {
  nuvra::require_type(name, &PyUnicode_Type, "name");
  py::module_ setup = setup_module();
  if (config.is_none()) config = py::dict();  // each set a record of its own
  if (PyDict_Check(config.ptr())) {
    config = setup.attr("AgentCoordinatedSchema").attr("model_validate")(config);
  } else {
    py::object(config.attr("config"));  // neither a mapping nor a record: no set
  }
  config.attr("name") = name;
  self.attr("config") = config;
  self.attr("id") = "agent-coordinated-" + nuvra::str_text(nuvra::import("uuid", "uuid4")());
  self.attr("impl_cls") = impl_cls;
  // Given options are kept (with or without a kind tag); defaults only where there are none.
  if (config.attr("type").is_none()) config.attr("type") = director("COORDINATED_SET");
  if (config.attr("config").is_none()) config.attr("config") = setup.attr("AgentCoordinatedOptions")();
  self.attr("brainsetup") = config.attr("config");
  send_created(self);
  nuvra::keywordcall::call(self.attr("process_kwargs"), kwargs);
}

void process_kwargs(py::object self, py::kwargs kwargs) {
  if (kwargs.contains("agents")) {
    for (auto agent : kwargs["agents"]) self.attr("add_agent")(agent);
  }
  if (kwargs.contains("train_batch_size"))
    self.attr("brainsetup").attr("learning").attr("train_batch_size") = kwargs["train_batch_size"];
  if (kwargs.contains("training_cycles"))
    self.attr("brainsetup").attr("learning").attr("training_cycles") = kwargs["training_cycles"];
}

// A member still held as its record becomes the agent or population the record describes.
py::object member_from_record(py::handle entry) {
  py::module_ setup = setup_module();
  if (py::isinstance(entry, setup.attr("AgentSchema")))
    return agent_base().attr("from_json")(entry.attr("model_dump")());
  if (py::isinstance(entry, setup.attr("AgentPopulationSchema"))) {
    py::object population = nuvra::import("nuvra_core.orchestration.agent.choirbrain.brainswarm", "AgentPopulation");
    return population.attr("from_json")(entry.attr("model_dump")());
  }
  return py::reinterpret_borrow<py::object>(entry);
}

// Members start one after another, each once the one before it has finished.
nuvra::Task init(py::object self) {
  py::list agents = self.attr("brainsetup").attr("agents");
  if (py::len(agents) == 0)
    nuvra::plain_error("A coordinated agent requires atleast 1 child to be added");
  co_await agent_base().attr("init")(self);
  for (size_t i = 0; i < py::len(agents); ++i) agents[i] = member_from_record(agents[i]);
  py::object members = self.attr("get_agents")();
  for (auto member : members) co_await member.attr("init")();
  co_return py::none();
}

py::list agent_names(py::object self) {
  py::list names;
  for (auto agent : self.attr("brainsetup").attr("agents")) names.append(agent.attr("get_name")());
  return names;
}

}  // namespace
}  // namespace choirset

NUVRA_MODULE(choirset, m) {
  using namespace choirset;
  m.doc() = "The coordinated set: distinct member agents trained together under one coach class.";
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")(m.attr("__name__"));
  nuvra::Class cls(m, "AgentCoordinatedSet", {agent_base()});
  cls.doc(
         "A named set of distinct agents trained together under one coach class.\n\n"
         "Its documents carry the coach class by value: load documents from trusted sources only.")
      .init({"self", "name", "impl_cls", "config=None", "**kwargs"}, construct)
      .method("process_kwargs", {"self", "**kwargs"}, process_kwargs)
      .method("init", {"self"}, init)
      .method("get_namme", {"self"}, [](py::object self) { return self.attr("config").attr("name"); })
      .method("__enter__", {"self"}, [](py::object self) { return self; })
      .method("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}, [](py::object, py::object, py::object,
                                                                       py::object) { return py::none(); })
      .method("add_agent", {"self", "agent"},
              [](py::object self, py::object agent) { self.attr("brainsetup").attr("agents").attr("append")(agent); })
      .method("get_agents", {"self"}, [](py::object self) { return self.attr("brainsetup").attr("agents"); })
      .method("get_agent_names", {"self"}, agent_names);
  add_spaces(cls);
  cls.method("__str__", {"self"},
             [](py::object self) { return "Coordinated Agent " + nuvra::str_text(self.attr("get_name")()); });
  add_json_form(cls);
  cls.method("get_env_init", {"self"}, [](py::object) { return py::dict(); });
  add_loading(cls);
  cls.build();
}
