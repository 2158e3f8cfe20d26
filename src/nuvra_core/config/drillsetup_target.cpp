// TrainerTargetConfig: one optional slot per target kind; the first slot set decides.
#include <array>
#include <string>

#include "nuvra_core/config/drillsetup.h"
#include "runtime/module.h"

namespace {

struct Slot {
  const char* field;
  const char* module;
  const char* model;
  const char* kind;  // the TrainerTargetEnum member
};

constexpr std::array<Slot, 6> kSlots = {{
    {"local", "nuvra_core.config.drillhere", "TrainerTargetLocalConfig", "LOCAL"},
    {"docker", "nuvra_core.config.drillcrate", "TrainerTargetDockerConfig", "DOCKER"},
    {"kubernetes", "nuvra_core.config.drillpod", "TrainerTargetKubernetesConfig", "KUBERNETES"},
    {"kubernetes_job", "nuvra_core.config.drillpodbatch", "TrainerTargetKubernetesJobConfig", "KUBERNETES_JOB"},
    {"nuvra", "nuvra_core.config.drillnative", "TrainerTargetNuvraConfig", "NUVRA"},
    {"v2", "nuvra_core.config.drillsecond", "TrainerTargetV2Config", "V2"},
}};

constexpr const char* kNoSlot =
    "No compute type specified, specify one of either local, docker, kubernetes, or v2 in config.<target>";

// The first slot that is set, or nullptr.
const Slot* chosen(py::handle self) {
  for (const Slot& slot : kSlots)
    if (!self.attr(slot.field).is_none()) return &slot;
  return nullptr;
}

const Slot& chosen_or_raise(py::handle self) {
  const Slot* slot = chosen(self);
  if (slot == nullptr) nuvra::plain_error(kNoSlot);
  return *slot;
}

bool is_v2(const Slot& slot) { return std::string(slot.field) == "v2"; }

}  // namespace

namespace drillsetup {

void init_target(py::module_& m) {
  m.attr("TrainerTargetEnum") = nuvra::import("nuvra_core.drillkinds", "TrainerTargetEnum");
  for (const Slot& slot : kSlots) m.attr(slot.model) = nuvra::import(slot.module, slot.model);
  m.attr("TrainerTargetV2Config") = nuvra::import("nuvra_core.config.drillsecond", "TrainerTargetV2Config");

  nuvra::Model(m, "TrainerTargetConfigConfig")
      .doc("Time-outs of the managers, in seconds.")
      .field("sim_timeout", "int", "300")
      .field("watchdog_timeout", "int", "600")
      .build();

  nuvra::Model target(m, "TrainerTargetConfig");
  target.doc("Where a run's simulators live: the first slot set, in field order, gives type, sim_info and protocol.");
  for (const Slot& slot : kSlots) target.field(slot.field, std::string("Optional[") + slot.model + "]", "None");
  target.field("config", "TrainerTargetConfigConfig", "Field(default_factory=TrainerTargetConfigConfig)")
      // A target without a slot could never be dumped or used: refuse it when it is built.
      .model_validator("after", "_require_slot", {"self"},
                       [](py::object self) {
                         if (chosen(self) == nullptr) nuvra::value_error(kNoSlot);
                         return self;
                       })
      .computed_field("sim_info", "str",
                      [](py::object self) -> py::object {
                        const Slot* slot = chosen(self);
                        if (slot == nullptr) return py::str("Unknown");
                        if (is_v2(*slot)) return py::str("v2-event-based");
                        py::object section = self.attr(slot->field);
                        return section.attr(std::string(slot->field) == "local" ? "address" : "image");
                      })
      .computed_field("type", "TrainerTargetEnum",
                      [m](py::object self) { return m.attr("TrainerTargetEnum").attr(chosen_or_raise(self).kind); })
      .computed_field("protocol", "str",
                      [](py::object self) -> py::object {
                        const Slot& slot = chosen_or_raise(self);
                        if (is_v2(slot)) return py::str("redis-stream");
                        return self.attr(slot.field).attr("protocol");
                      })
      .build();
}

}  // namespace drillsetup
