// nuvra_core.networking.remote_controller.callersetup: the configuration of a remote controller's client.
#include <string>
#include <utility>

#include "runtime/module.h"

namespace {

struct Kind {
  const char* module;
  const char* name;
};

// A live object of one of the named classes, never built from a mapping; the classes are looked up
// when a value arrives, so this module loads before the agent and orchestration modules do.
py::object instance_of(py::object value, std::initializer_list<Kind> kinds) {
  std::string names;
  for (const Kind& kind : kinds) {
    if (py::isinstance(value, nuvra::import(kind.module, kind.name))) return value;
    names += (names.empty() ? "" : " or ") + std::string(kind.name);
  }
  nuvra::value_error("Input should be an instance of " + names + ", not " + nuvra::type_name(value));
}

}  // namespace

NUVRA_MODULE(callersetup, m) {
  m.doc() = "The configuration of the client that connects to a remote controller server.";
  m.attr("TrainerConfig") = nuvra::import("nuvra_core.config.drillsetup", "TrainerConfig");
  nuvra::def(m, "_orchestration", {"value"}, [](py::object value) {
    return instance_of(value, {{"nuvra_core.orchestration.orchestration", "Orchestration"}});
  });
  nuvra::def(m, "_agent", {"value"}, [](py::object value) {
    return instance_of(value, {{"nuvra_core.orchestration.agent.agent", "Agent"},
                               {"nuvra_core.orchestration.agent.batonhand", "AgentOrchestrator"},
                               {"nuvra_core.orchestration.agent.choirbrain", "AgentCoordinatedSet"},
                               {"nuvra_core.orchestration.agent.choirbrain", "AgentCoordinatedPopulation"}});
  });
  // Built once, at load: every client gets its own copy.
  m.attr("_DEFAULT_TRAINER") = m.attr("TrainerConfig")();
  nuvra::Model(m, "ClientConfig")
      .doc("Configuration for the client that connects to the server")
      .field("id", "Optional[str]", "None")
      .field("max_steps", "int", "300")
      .field("is_render_enabled", "Optional[bool]", "False")
      .field("record_env", "Optional[str]", "None")
      .field("monitor", "bool", "True")
      .field("orchestration", "Annotated[Any, PlainValidator(_orchestration)]", "None")
      .field("agent", "Annotated[Any, PlainValidator(_agent)]", "None")
      .field("agent_name", "str", "''")
      .field("historian_moniker", "Optional[str]", "None")
      .field("historian_topic", "Optional[str]", "None")
      .field("validate_env", "Optional[bool]", "False")
      .field("trainer", "TrainerConfig",
             "Field(default_factory=functools.partial(_DEFAULT_TRAINER.model_copy, deep=True))")
      .config("ConfigDict(arbitrary_types_allowed=True)")
      .build();
}
