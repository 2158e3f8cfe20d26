// nuvra_core.config.drillmilieu: the simulation environment of a run.
#include "runtime/module.h"

NUVRA_MODULE(drillmilieu, m) {
  m.doc() = "The simulation-environment section of a training configuration.";
  nuvra::Model(m, "TrainerEnvConfig")
      .doc("The simulation environment: its name and initialisation values.")
      .field("name", "str", "'nuvra'")
      .field("init", "Dict[str, Any]", "Field(default_factory=dict)")
      .build();
}
