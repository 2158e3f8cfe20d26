// RemoteControllerMgr: the manager of the run's remote-controller servers, as local containers or as pods in the run's cluster.
#include "runtime/managers.h"
#include "runtime/module.h"

NUVRA_MODULE(farhelmwarden, m) {
  m.doc() = "RemoteControllerMgr: the remote-controller servers of a run, each handed out with a client of its protocol.";
  nuvra::bind_remote_manager(m, {.class_name = "RemoteControllerMgr",
                                 .resource_name = "remote-controller",
                                 .targets_module = "nuvra_core.networking.remote_controller.targets",
                                 .docker_class = "RemoteControllerDocker",
                                 .kubernetes_class = "RemoteControllerKubernetes",
                                 .client_module = "nuvra_core.networking.remote_controller.client",
                                 .passes_version = true,
                                 .doc = "The manager of a run's remote-controller servers: RemoteControllerKubernetes inside a Kubernetes job, "
                                        "RemoteControllerDocker on every other target type."});
}
