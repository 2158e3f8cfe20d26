// nuvra_core.config.drillsecond: the event-architecture target over Redis Streams.
#include <memory>
#include <string>
#include <vector>

#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/secrets.h"
#include "runtime/urls.h"
#include "runtime/walks.h"

namespace {

struct Row {
  const char* name;
  const char* annotation;
  const char* default_expression;
};

// The fields in their order. "@name" is an output path: "name" made absolute once, when the
// module loads (output_default).
constexpr Row kFields[] = {
    {"redis_url", "SecretUrl", "SecretUrl('redis://localhost:6379')"},
    {"sim_observation_topic", "str", "'nuvra.sim.observations'"},
    {"agent_action_topic", "str", "'nuvra.agent.actions'"},
    {"sim_input_topic", "str", "'nuvra.sim.input'"},
    {"perceptor_input_topic", "str", "'nuvra.perceptor.input'"},
    {"perceptor_output_topic", "str", "'nuvra.perceptor.output'"},
    {"inference_topic", "str", "'nuvra.inference.requests'"},
    {"episode_topic", "str", "'nuvra.episodes'"},
    {"pause_topic", "str", "'nuvra.pause'"},
    {"resume_topic", "str", "'nuvra.resume'"},
    {"consumer_group", "str", "'nuvra-training-group'"},
    {"batch_size", "int", "4000"},
    {"max_episodes_in_memory", "int", "50"},
    {"episode_timeout", "float", "300.0"},
    {"enable_sim_group", "bool", "True"},
    {"enable_inference_node", "bool", "True"},
    {"enable_controllers", "bool", "False"},
    {"sim_node_local", "bool", "True"},
    {"perceptor_node_local", "bool", "True"},
    {"agent_node_local", "bool", "True"},
    {"episode_manager_local", "bool", "True"},
    {"enable_ppo_training", "bool", "True"},
    {"ppo_training_samples", "int", "4000"},
    {"enable_queue_metrics", "bool", "False"},
    {"enable_historian", "bool", "False"},
    {"historian_output_path", "str", "@historian_output"},
    {"training_results_topic", "str", "'nuvra.ppo.training_results'"},
    {"enable_evaluation", "bool", "False"},
    {"evaluation_num_episodes", "int", "10"},
    {"evaluation_max_steps", "int", "1000"},
    {"evaluation_output_path", "str", "@benchmark_output"},
    {"initial_replicas", "int", "1"},
    {"num_episode_managers", "int", "1"},
    {"sim_addresses", "Optional[Dict[str, str]]", "None"},
    {"enable_auto_scale", "bool", "False"},
    {"auto_scale_target_steps_per_second", "float", "100.0"},
    {"auto_scale_min_improvement_ratio", "float", "0.1"},
    {"auto_scale_max_replicas", "int", "8"},
    {"sim_address", "Optional[str]", "None"},
    {"sim_env_init", "Optional[Dict[str, Any]]", "None"},
    {"kubernetes_job_id", "Optional[str]", "None"},
    {"sim_image", "Optional[str]", "None"},
    {"protocol", "str", "'redis-stream'"},
    {"agent_to_train", "Optional[str]", "None"},
    {"cluster_container_mode", "bool", "False"},
    {"environment_name", "Optional[str]", "None"},
    {"environment_namespace", "Optional[str]", "None"},
    {"connection_urls", "Optional[Dict[str, Any]]", "None"},
    {"sim_type", "Optional[str]", "None"},
};

// Text values that carry credentials become secrets; everything else is kept as given.
py::object wrap_credentials(py::handle value, py::handle secret_url) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A connection value");
  if (py::isinstance<py::str>(value)) {
    std::string text = nuvra::str_text(value);
    if (nuvra::url_has_credentials(text)) return secret_url(value);
  } else if (py::isinstance<py::dict>(value)) {
    py::dict out;
    for (auto item : nuvra::dict_entries(value))
      out[item.first] = wrap_credentials(item.second, secret_url);
    return out;
  } else if (py::isinstance<py::list>(value)) {
    py::list out;
    for (auto item : value) out.append(wrap_credentials(item, secret_url));
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

void init_secret_url(py::module_& m) {
  // class SecretUrl(Secret[str]): the generic base resolved as a class statement would.
  py::object generic = nuvra::import("pydantic", "Secret")[py::module_::import("builtins").attr("str")];
  py::tuple bases = nuvra::import("types", "resolve_bases")(py::make_tuple(generic));
  std::vector<py::object> resolved;
  for (auto base : bases) resolved.push_back(py::reinterpret_borrow<py::object>(base));
  nuvra::Class(m, "SecretUrl", resolved)
      .attr("__orig_bases__", py::make_tuple(generic))
      .doc("A connection URL whose credentials are secret: printed and dumped with them masked.")
      .method("_display", {"self"}, [](py::object self) {
        return nuvra::redacted_url(nuvra::str_text(self.attr("get_secret_value")()));
      })
      .build();
}

// The default of an output path: `relative` under the working directory, fixed when the module
// loads. A working directory that is gone then (deleted under the process) does not fail the
// import: the path is fixed at the first model built instead, which fails, as any use of a
// missing folder does, only then.
py::object output_default(py::module_& m, const std::string& relative) {
  auto fixed = std::make_shared<py::object>(py::none());
  try {
    *fixed = nuvra::import("os.path", "abspath")(relative);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  py::object factory = nuvra::function(nuvra::FunctionSpec{.name = relative + "_default", .module = m},
                                       [fixed, relative]() {
                                         if (fixed->is_none()) *fixed = nuvra::import("os.path", "abspath")(relative);
                                         return *fixed;
                                       });
  return nuvra::import("pydantic", "Field")(py::arg("default_factory") = factory);
}

}  // namespace

NUVRA_MODULE(drillsecond, m) {
  m.doc() = "The event-architecture target section: streams, limits, nodes, historian, evaluation, scaling.";
  init_secret_url(m);
  nuvra::Model model(m, "TrainerTargetV2Config");
  model.doc(
      "V2 trainer target configuration for event-based architecture.\n"
      "Uses Redis Streams for event-based communication between components.");
  for (const Row& row : kFields) {
    if (row.default_expression[0] == '@')
      model.field(row.name, nuvra::detail::model_eval(row.annotation, m), output_default(m, row.default_expression + 1));
    else
      model.field(row.name, row.annotation, row.default_expression);
  }
  model
      .field_validator({"connection_urls"}, "before", "_hold_credentials", {"cls", "value"},
                       [m](py::object, py::object value) { return wrap_credentials(value, m.attr("SecretUrl")); })
      .field_serializer({"redis_url", "connection_urls"}, "plain", "_dump_secrets", {"self", "value", "info"},
                        [](py::object, py::object value, py::object info) { return nuvra::dump_secrets(value, info); })
      .build();
}
