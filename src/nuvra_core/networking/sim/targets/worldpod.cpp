// The Kubernetes simulator target: the configured simulator image as a pod beside the training job.
#include "runtime/component_targets.h"
#include "runtime/module.h"

NUVRA_MODULE(worldpod, m) {
  m.doc() = "SimKubernetes: the configured simulator image as a pod in the training job's cluster.";
  // No fixed image: the pod runs config.target.kubernetes_job.image as configured.
  nuvra::bind_pod_target(m, "SimKubernetes", "", {"1000m", "4Gi"},
                         "A simulator run as the pod named after the target id, from "
                         "`config.target.kubernetes_job.image`, requesting 1000m CPU and 4Gi of memory.");
}
