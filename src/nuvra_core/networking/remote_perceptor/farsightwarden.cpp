// RemotePerceptorMgr: the manager of the run's remote-perceptor servers, as local containers or as pods in the run's cluster.
#include "runtime/managers.h"
#include "runtime/module.h"

NUVRA_MODULE(farsightwarden, m) {
  m.doc() = "RemotePerceptorMgr: the remote-perceptor servers of a run, each handed out with a client of its protocol.";
  nuvra::bind_remote_manager(m, {.class_name = "RemotePerceptorMgr",
                                 .resource_name = "remote-perceptor",
                                 .targets_module = "nuvra_core.networking.remote_perceptor.targets",
                                 .docker_class = "RemotePerceptorDocker",
                                 .kubernetes_class = "RemotePerceptorKubernetes",
                                 .client_module = "nuvra_core.networking.remote_perceptor.client",
                                 .passes_version = false,
                                 .doc = "The manager of a run's remote-perceptor servers: RemotePerceptorKubernetes inside a Kubernetes job, "
                                        "RemotePerceptorDocker on every other target type."});
}
