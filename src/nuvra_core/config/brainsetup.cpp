// nuvra_core.config.brainsetup: the options and JSON records of every agent kind.
#include "nuvra_core/config/brainsetup.h"

#include "runtime/model_bases.h"
#include "runtime/module.h"
#include "runtime/keywordcall.h"

namespace {

// Every given scenario list passes through ScenarioSchema.build; an explicit null is an empty list.
// The scenario module is looked up when a value arrives, so this module loads without it.
py::object build_scenarios(py::object value) {
  if (value.is_none()) return py::list();
  return nuvra::import("nuvra_core.orchestration.scenario.scenario", "ScenarioSchema").attr("build")(value);
}

void keyword_only_init(nuvra::Model& model) {
  model.init({"self", "**kwargs"}, [](py::object self, py::kwargs kwargs) {
    // Linear in the keys: pydantic hands a nested options mapping to this constructor as keywords.
    nuvra::keywordcall::call(nuvra::import("pydantic", "BaseModel").attr("__init__"), py::make_tuple(self), kwargs);
  });
}

void init_imports(py::module_& m) {
  for (const char* name : {"CLSSchema", "AgentImplDataSchema", "LearningConfig", "ModelConfig", "ModelIOConfig",
                           "ResourcesConfig"})
    m.attr(name) = nuvra::import("nuvra_core.config.drillsetup", name);
  for (const char* name : {"AgentDirector", "OrchestratorOrderType", "OrchestratorRepeatType"})
    m.attr(name) = nuvra::import("nuvra_core.config.brainkind", name);
  m.attr("RENAME_TYPE_STRINGS") = nuvra::import("nuvra_core.utils.firstgenshim", "RENAME_TYPE_STRINGS");
  m.attr("BaseSchema") = nuvra::import("nuvra_core.schemas.formroot", "BaseSchema");
  m.attr("loopkit") = py::module_::import("nuvra_core.utils.loopkit");
  nuvra::def(m, "_build_scenarios", {"value"}, build_scenarios, "Scenario records from a list, record or mapping.");
  m.attr("_ScenarioList") =
      nuvra::model_expression("Annotated[Optional[List[Any]], BeforeValidator(_build_scenarios)]", m);
}

// The fields every options model starts with.
void implementation_fields(nuvra::Model& model) {
  model.field("remote_address", "Optional[str]", "None")
      .field("impl_cls", "Union[str, CLSSchema, None]", "None")
      .field("impl_cls_data", "AgentImplDataSchema", "Field(default_factory=AgentImplDataSchema)");
}

void learning_fields(nuvra::Model& model) {
  model.field("learning", "LearningConfig", "Field(default_factory=LearningConfig)")
      .field("resources", "ResourcesConfig", "Field(default_factory=ResourcesConfig)");
}

void init_options(py::module_& m) {
  nuvra::Model controller(m, "AgentControllerOptions");
  controller.doc("Options of a programmed controller.")
      .field("model_io", "ModelIOConfig", "Field(default_factory=ModelIOConfig)");
  implementation_fields(controller);
  controller.field("scenarios", "_ScenarioList", "Field(default_factory=list)")
      .field("scenarios_current_idx", "Optional[int]", "0")
      .build();

  nuvra::Model drl(m, "AgentDRLOptions");
  drl.doc("Options of a learning agent: a learned or goal-driven teacher.");
  implementation_fields(drl);
  learning_fields(drl);
  drl.field("model", "ModelConfig", "Field(default_factory=ModelConfig)")
      .field("model_io", "ModelIOConfig", "Field(default_factory=ModelIOConfig)")
      .field("scenarios", "_ScenarioList", "Field(default_factory=list)")
      .field("scenarios_current_idx", "int", "0")
      .field("use_image_nn", "bool", "False")
      .build();

  nuvra::Model orchestrator(m, "AgentOrchestratorOptions");
  orchestrator.doc(
      "The options to be configured.\n\n"
      "Attributes:\n"
      "    order_type: The order in which the agents are selected\n"
      "    repeat_type: The number of times the orchestrator will repeat");
  implementation_fields(orchestrator);
  orchestrator
      .field("order_type", "OrchestratorOrderType",
             "Field(default=OrchestratorOrderType.FIXED, description='The order in which the agents are selected')")
      .field("repeat_type", "OrchestratorRepeatType",
             "Field(default=OrchestratorRepeatType.ONCE, "
             "description='The number of times the orchestrator will repeat')");
  learning_fields(orchestrator);
  orchestrator.field("model", "ModelConfig", "Field(default_factory=ModelConfig)")
      .field("model_io", "ModelIOConfig", "Field(default_factory=ModelIOConfig)")
      .field("scenarios", "_ScenarioList", "Field(default_factory=list)")
      .field("scenarios_current_idx", "Optional[int]", "0")
      .field("children", "List[str]", "Field(default_factory=list)");
  keyword_only_init(orchestrator);
  orchestrator.build();
}

void init_records(py::module_& m) {
  nuvra::Model(m, "AgentSchema", {m.attr("BaseSchema")})
      .doc("The JSON record of one teacher, goal-driven teacher or controller.")
      .field("name", "str", "''")
      .field("type", "Optional[AgentDirector]", "None")
      .field("config", "Union[AgentDRLOptions, AgentControllerOptions, None]", "None")
      .staticmethod("from_agent", {"agent"}, [m](py::object agent) { return brainsetup::from_agent(m, agent); })
      .classmethod("from_json", {"cls", "data: dict"},
                   [m](py::object cls, py::object data) { return brainsetup::from_json(m, cls, data); })
      .build();
  nuvra::Model(m, "AgentPopulationSchema")
      .doc("The JSON record of a population of copies of one agent.")
      .field("name", "str", "''")
      .field("agent", "Optional[AgentSchema]", "None")
      .field("amount", "int", "1")
      .build();
  m.attr("AGENTS_POPULATION") = nuvra::eval("List[AgentPopulationSchema]", m);
  m.attr("AGENTS_SET") = nuvra::eval("List[AgentSchema]", m);

  nuvra::Model coordinated(m, "AgentCoordinatedOptions");
  coordinated.doc("Options of a coordinated set or population.");
  implementation_fields(coordinated);
  learning_fields(coordinated);
  // Per entry, so a set holding agents and populations keeps both kinds of record.
  coordinated.field("agents", "List[Union[AgentPopulationSchema, AgentSchema]]", "Field(default_factory=list)")
      .field("scenarios", "_ScenarioList", "Field(default_factory=list)")
      .field("model", "ModelConfig", "Field(default_factory=ModelConfig)")
      .field("model_io", "ModelIOConfig", "Field(default_factory=ModelIOConfig)")
      .field("scenarios_current_idx", "Optional[int]", "0");
  keyword_only_init(coordinated);
  coordinated.build();

  nuvra::Model(m, "AgentOrchestratorSchema")
      .doc("The JSON record of a selector.")
      .field("name", "str", "''")
      .field("type", "Optional[AgentDirector]", "None")
      .field("config", "Union[AgentOrchestratorOptions, AgentControllerOptions, None]", "None")
      .build();
  nuvra::Model(m, "AgentCoordinatedSchema")
      .doc("The JSON record of a coordinated set.")
      .field("name", "str", "''")
      .field("type", "Optional[AgentDirector]", "None")
      .field("config", "Optional[AgentCoordinatedOptions]", "None")
      .build();
}

}  // namespace

NUVRA_MODULE(brainsetup, m) {
  m.doc() = "Options and JSON records of the agent kinds.";
  init_imports(m);
  init_options(m);
  init_records(m);
}
