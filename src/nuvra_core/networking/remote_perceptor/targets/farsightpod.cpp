// The remote perceptor Kubernetes target: its server as a pod beside the training job, with its requests.
#include "runtime/component_targets.h"
#include "runtime/module.h"

NUVRA_MODULE(farsightpod, m) {
  m.doc() = "RemotePerceptorKubernetes: the remote perceptor server as a pod in the training job's cluster.";
  nuvra::bind_pod_target(m, "RemotePerceptorKubernetes", "nuvrainc/remote-perceptor:latest", {"100m", "250Mi"},
                         "A remote perceptor server run as the pod named after the target id, from nuvrainc/remote-perceptor:latest, requesting "
                         "100m CPU and 250Mi of memory.");
}
