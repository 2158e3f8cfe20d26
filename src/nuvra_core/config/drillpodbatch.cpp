// nuvra_core.config.drillpodbatch: the training job running inside the cluster.
#include "runtime/module.h"

NUVRA_MODULE(drillpodbatch, m) {
  m.doc() = "The Kubernetes job target section, seen from inside the cluster.";
  nuvra::Model(m, "TrainerTargetKubernetesJobConfig")
      .doc("The job that carries out the training; its simulators run as pods.")
      .field("image", "str")
      .field("job_id", "Optional[str]", "None")
      .field("k8s_id", "Optional[str]", "None")
      .field("regcred", "Optional[str]", "None")
      .field("namespace", "str", "'nuvra-train'")
      .field("namespace_sims", "str", "'nuvra-sims'")
      .field("port_forward", "bool", "False")
      .field("protocol", "str", "'grpc'")
      .field("node_selector_agentpool", "Optional[str]", "'simscpu'")
      .build();
}
