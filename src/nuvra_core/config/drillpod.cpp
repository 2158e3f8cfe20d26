// nuvra_core.config.drillpod: a run submitted to a Kubernetes cluster.
#include "runtime/module.h"

NUVRA_MODULE(drillpod, m) {
  m.doc() = "The Kubernetes target section, seen from the submitting side.";
  nuvra::Model(m, "TrainerTargetKubernetesConfig")
      .doc("A run handed to a Kubernetes cluster as a job; quantities in Kubernetes notation.")
      .field("image", "str")
      .field("sim_cpu", "str", "'500m'")
      .field("sim_gpu", "str", "'0'")
      .field("sim_memory", "str", "'256Mi'")
      .field("namespace", "str", "'nuvra-train'")
      .field("namespace_sims", "str", "'nuvra-sims'")
      .field("is_dev", "bool", "False")
      .field("project_id", "Optional[str]", "None")
      .field("org_id", "Optional[str]", "None")
      .field("protocol", "str", "'grpc'")
      .build();
}
