// The remote agent Kubernetes target: its server as a pod beside the training job, with its requests.
#include "runtime/component_targets.h"
#include "runtime/module.h"

NUVRA_MODULE(farbrainpod, m) {
  m.doc() = "RemoteAgentKubernetes: the remote agent server as a pod in the training job's cluster.";
  nuvra::bind_pod_target(m, "RemoteAgentKubernetes", "nuvrainc/remote-agent:latest", {"100m", "250Mi"},
                         "A remote agent server run as the pod named after the target id, from nuvrainc/remote-agent:latest, requesting "
                         "100m CPU and 250Mi of memory.");
}
