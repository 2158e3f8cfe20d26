// The remote controller Kubernetes target: its server as a pod beside the training job, with its requests.
#include "runtime/component_targets.h"
#include "runtime/module.h"

NUVRA_MODULE(farhelmpod, m) {
  m.doc() = "RemoteControllerKubernetes: the remote controller server as a pod in the training job's cluster.";
  nuvra::bind_pod_target(m, "RemoteControllerKubernetes", "nuvrainc/remote-controller:latest", {"100m", "250Mi"},
                         "A remote controller server run as the pod named after the target id, from nuvrainc/remote-controller:latest, requesting "
                         "100m CPU and 250Mi of memory.");
}
