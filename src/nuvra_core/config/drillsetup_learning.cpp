// The learning side of an agent: its model, its training knobs and its inputs and outputs.
#include "nuvra_core/config/drillsetup.h"
#include "runtime/module.h"

namespace {

constexpr const char* kSpaceFields[] = {"sensor_space", "action_space"};

// Space mappings become spaces on every path from a mapping (constructor, model_validate, nested).
// The spaces package is looked up only when there is a mapping to read, never at import.
py::object spaces_from_json(py::object, py::object data) {
  if (!py::isinstance<py::dict>(data)) return data;
  py::dict given = py::reinterpret_borrow<py::dict>(data);
  py::object mapping = nuvra::import("collections.abc", "Mapping");
  py::dict out;
  bool copied = false;
  for (const char* key : kSpaceFields) {
    if (!given.contains(key) || !py::isinstance(given[key], mapping)) continue;
    if (!copied) out = given.attr("copy")(), copied = true;  // the caller's mapping stays as it was
    out[key] = nuvra::import("nuvra_core.spaces", "from_json")(given[key]);
  }
  return copied ? py::object(out) : data;
}

py::object space_json(py::object space) { return space.is_none() ? space : space.attr("to_json")(); }

py::dict serialize_model_config(py::object self) {
  py::dict out;
  out["sensor_space"] = space_json(self.attr("sensor_space"));
  out["action_space"] = space_json(self.attr("action_space"));
  out["custom_action_space"] = self.attr("custom_action_space");
  out["custom_sensor_space"] = self.attr("custom_sensor_space");
  out["filtered_sensor_space"] = self.attr("filtered_sensor_space");
  return out;
}

}  // namespace

namespace drillsetup {

void init_learning(py::module_& m) {
  nuvra::Model(m, "ModelConfig")
      .doc("Where checkpoints go and the sizes of the fully connected layers.")
      .field("checkpoint_uri", "Optional[str]", "'/tmp/nuvra'")
      .field("fc_layers", "List[int]", "Field(default_factory=lambda: [256, 256])")
      .build();
  nuvra::text_enum(m, "RLAlgorithm", "The learning algorithm.", {{"PPO", "PPO"}, {"DQN", "DQN"}});
  nuvra::Model(m, "LearningConfig")
      .doc("Training knobs of a learning agent.")
      .field("training_cycles", "Optional[int]", "None")
      .field("train_batch_size", "Optional[int]", "4000")
      .field("replay_buffer_size", "Optional[int]", "50000")
      .field("needs_warmup", "bool", "False")
      .field("gamma", "Optional[float]", "None")
      .field("learning_rate", "Optional[float]", "None")
      .field("train_batch_size_per_learner", "Optional[int]", "None")
      .field("grad_clip", "Union[float, str, None]", "None")
      .field("grad_clip_by", "Optional[str]", "None")
      .field("rl_algo", "RLAlgorithm", "RLAlgorithm.PPO")
      .build();
  nuvra::Model(m, "ModelIOConfig")
      .doc("The model's inputs and outputs: spaces in memory, their JSON forms in dumps.")
      .field("sensor_space", "Optional[Any]", "None")
      .field("action_space", "Optional[Any]", "None")
      .field("custom_action_space", "bool", "False")
      .field("custom_sensor_space", "bool", "False")
      .field("filtered_sensor_space", "List[str]", "Field(default_factory=list)")
      .config("ConfigDict(arbitrary_types_allowed=True)")
      .model_validator("before", "_spaces_from_json", {"cls", "data"}, spaces_from_json)
      .model_serializer("plain", "serialize_model_config", {"self"}, serialize_model_config)
      .build();
}

}  // namespace drillsetup
