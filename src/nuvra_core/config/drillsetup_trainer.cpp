// TrainerConfig and the models under it: flags, trainer section, post-processing, meta data, resources.
#include <string>

#include "nuvra_core/config/drillsetup.h"
#include "runtime/model_bases.h"
#include "runtime/module.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.config.drillsetup");
  return l;
}

// Variables such as the shell's ENV or a build system's TARGET often exist for other reasons;
// one that is not JSON for a structured field is skipped, not allowed to break every configuration.
py::object prepare_field_value(py::object self, py::object field_name, py::object field, py::object value,
                               py::object value_is_complex) {
  const py::object& base = nuvra::once([] { return nuvra::import("pydantic_settings", "EnvSettingsSource"); });
  try {
    return base.attr("prepare_field_value")(self, field_name, field, value, value_is_complex);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    log().warning("Ignoring the environment variable for field '" + nuvra::str_text(field_name) +
                  "': its value is not valid JSON");
    return py::none();
  }
}

// Explicit values, then the environment; no dotenv file, no secrets directory.
void settings_model(nuvra::Model& model, py::module_& m) {
  py::object source = m.attr("_LenientEnvSettingsSource");
  model.classmethod("settings_customise_sources",
                    {"cls", "settings_cls", "init_settings", "env_settings", "dotenv_settings", "file_secret_settings"},
                    [source](py::object, py::object settings_cls, py::object init_settings, py::object, py::object,
                             py::object) { return py::make_tuple(init_settings, source(settings_cls)); });
}

void init_flags(py::module_& m) {
  nuvra::Class(m, "_LenientEnvSettingsSource", {nuvra::import("pydantic_settings", "EnvSettingsSource")})
      .doc("The environment source, skipping structured values that are not JSON, with a warning.")
      .method("prepare_field_value", {"self", "field_name", "field", "value", "value_is_complex"},
              prepare_field_value)
      .build();
  nuvra::Model flags(m, "FlagsConfig", {nuvra::model_base("BaseSettings")});
  flags.doc("Run switches; each can also come from NUVRA_FLAGS_<FIELD>, in any letter case.")
      .field("print_debug_info", "bool", "False")
      .field("seed", "Optional[int]", "1706")
      .field("deterministic_training", "bool", "True")
      .field("dry_run_enabled", "bool", "False")
      .field("dry_run_output_dir", "str", "'/tmp/nuvra-dry-run'")
      .field("dry_run_output_file", "str", "'output.json'")
      .config("SettingsConfigDict(env_prefix='NUVRA_FLAGS_', case_sensitive=False, extra='forbid')");
  settings_model(flags, m);
  flags.build();
}

void init_sections(py::module_& m) {
  nuvra::Model(m, "TrainerRayConfig")
      .doc("The Ray runtime the trainers join.")
      .field("address", "str", "'auto'")
      .build();
  nuvra::Class(m, "TrainerConfigDependencyType", {nuvra::import("enum", "Enum")})
      .doc("How a dependency is installed.")
      .attr("PIP", py::str("pip"))
      .attr("URL", py::str("url"))
      .build();
  nuvra::Model(m, "TrainerConfigDependency")
      .doc("An extra package for the run.")
      .field("url", "str")
      .field("version", "str")
      .field("type", "TrainerConfigDependencyType", "TrainerConfigDependencyType.PIP")
      .build();
  nuvra::Model(m, "TrainerConfigBase")
      .doc("The trainer section: Ray runtime, extra packages, training cycles.")
      .field("ray", "TrainerRayConfig", "Field(default_factory=TrainerRayConfig)")
      .field("dependencies", "Optional[List[TrainerConfigDependency]]", "Field(default_factory=list)")
      .field("training_cycles", "Optional[int]", "None")
      .build();
  nuvra::Model(m, "TrainerConfigMeta")
      .doc("Project and organisation identifiers.")
      .field("project_id", "str", "''")
      .field("org_id", "str", "''")
      .build();
  nuvra::Model(m, "RecordConfig")
      .doc("Recording after training.")
      .field("avi_file_name", "Optional[str]", "'record.avi'")
      .field("max_frames", "Optional[int]", "120")
      .build();
  nuvra::Model(m, "BenchmarkConfig")
      .doc("Benchmarking after training.")
      .field("file_name", "Optional[str]", "'benchmark.json'")
      .field("num_episodes_per_scenario", "Optional[int]", "1")
      .field("num_steps_per_episode", "Optional[int]", "3600")
      .field("non_deterministic", "Optional[bool]", "False")
      .build();
  nuvra::Model(m, "PostProcessingConfig")
      .doc("Recording and benchmarking after training.")
      .field("record", "Optional[RecordConfig]", "None")
      .field("benchmark", "Optional[BenchmarkConfig]", "None")
      .build();
}

void init_resources(py::module_& m) {
  nuvra::Model(m, "ResourcesConfig")
      .doc("Compute resources of a learning agent's training; device counts may be fractions.")
      .field("workers", "int", "1")
      .field("learner_workers", "int", "0")
      .field("envs_per_worker", "int", "1")
      .field("num_cpus_per_worker", "Optional[float]", "1.0")
      .field("num_gpus_per_worker", "Optional[float]", "0.0")
      .field("num_cpus_per_learner_worker", "Optional[float]", "1.0")
      .field("num_gpus_per_learner_worker", "Optional[float]", "0.0")
      .field("remote_worker_envs", "bool", "False")
      .field("rollout_fragment_length", "Union[int, str, None]", "'auto'")
      .field("sample_timeout_s", "Optional[float]", "500.0")
      .field("sample_timeout_s_max", "Optional[float]", "1000.0")
      .build();
}

void init_trainer_config(py::module_& m) {
  m.attr("TrainerEnvConfig") = nuvra::import("nuvra_core.config.drillmilieu", "TrainerEnvConfig");
  // The one default target, copied into every configuration that gives none.
  m.attr("_DEFAULT_TARGET") =
      nuvra::eval("TrainerTargetConfig(local=TrainerTargetLocalConfig(address='localhost:1337'))", m);
  nuvra::Model config(m, "TrainerConfig", {nuvra::model_base("BaseSettings")});
  config.doc("The configuration of one training run; top-level fields can also come from the environment.")
      .field("env", "TrainerEnvConfig", "Field(default_factory=TrainerEnvConfig)")
      .field("target", "TrainerTargetConfig",
             "Field(default_factory=functools.partial(_DEFAULT_TARGET.model_copy, deep=True))")
      .field("active_working_directory", "str", "'/tmp/nuvra'")
      .field("flags", "FlagsConfig", "Field(default_factory=FlagsConfig)")
      .field("trainer", "TrainerConfigBase", "Field(default_factory=TrainerConfigBase)")
      .field("post_processing", "PostProcessingConfig", "Field(default_factory=PostProcessingConfig)")
      .field("meta", "TrainerConfigMeta", "Field(default_factory=TrainerConfigMeta)")
      .config("SettingsConfigDict(case_sensitive=False, extra='allow')");
  settings_model(config, m);
  config.build();
  nuvra::Model(m, "TrainerJobConfig", {m.attr("TrainerConfig")})
      .doc("The payload of a training job: the run's configuration and the orchestration to train.")
      .field("orchestration", "Dict[str, Any]")
      .config("SettingsConfigDict(case_sensitive=False, extra='allow')")
      .build();
}

}  // namespace

namespace drillsetup {

void init_trainer(py::module_& m) {
  init_flags(m);
  init_sections(m);
  init_resources(m);
  init_trainer_config(m);
}

}  // namespace drillsetup
