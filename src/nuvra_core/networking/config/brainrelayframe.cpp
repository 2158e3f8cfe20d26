// nuvra_core.networking.config.brainrelayframe: what an agent-side event node and its components
// share of the run.
#include "runtime/module.h"
#include "runtime/named_kinds.h"

NUVRA_MODULE(brainrelayframe, m) {
  m.doc() = "The context an agent or controller node hands, as one object, to every component it creates.";
  // The orchestration and agent classes are looked up when a value arrives, so this module loads
  // before theirs do; absent stays absent.
  nuvra::def(m, "_orchestration", {"value"}, [](py::object value) -> py::object {
    if (value.is_none()) return value;
    return nuvra::instance_of_named(value, {{"nuvra_core.orchestration.orchestration", "Orchestration"}});
  });
  nuvra::def(m, "_agent", {"value"}, [](py::object value) -> py::object {
    if (value.is_none()) return value;
    return nuvra::instance_of_named(value, {{"nuvra_core.orchestration.agent.agent", "Agent"},
                                            {"nuvra_core.orchestration.agent.batonhand", "AgentOrchestrator"},
                                            {"nuvra_core.orchestration.agent.helmbrain", "AgentController"},
                                            {"nuvra_core.orchestration.agent.choirbrain", "AgentCoordinatedSet"},
                                            {"nuvra_core.orchestration.agent.choirbrain", "AgentCoordinatedPopulation"}});
  });
  nuvra::Model(m, "AgentProcessorContext")
      .doc("Where an agent-side event node stands in the run: the orchestration and agent it serves, the "
           "network manager, the run's mode flags, a name and the endpoint addresses of remote components.")
      .field("orchestration", "Annotated[Any, PlainValidator(_orchestration)]", "None")
      .field("agent", "Annotated[Any, PlainValidator(_agent)]", "None")
      .field("wirewarden", "Any", "None")
      .field("is_training", "bool", "True")
      .field("is_validating", "bool", "False")
      .field("for_squadset", "bool", "False")
      .field("is_coordinated_population", "bool", "False")
      .field("name", "Optional[str]", "None")
      .field("perceptors_handled_externally", "bool", "False")
      .field("connection_urls", "Dict[str, Any]", "Field(default_factory=dict)")
      .field("scale_via_cluster", "bool", "False")
      .config("ConfigDict(arbitrary_types_allowed=True)")
      .build();
}
