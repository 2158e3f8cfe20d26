// RemoteAgentMgr: the manager of the run's remote-agent servers, as local containers or as pods in the run's cluster.
#include "runtime/managers.h"
#include "runtime/module.h"

NUVRA_MODULE(farbrainwarden, m) {
  m.doc() = "RemoteAgentMgr: the remote-agent servers of a run, each handed out with a client of its protocol.";
  nuvra::bind_remote_manager(m, {.class_name = "RemoteAgentMgr",
                                 .resource_name = "remote-agent",
                                 .targets_module = "nuvra_core.networking.remote_agent.targets",
                                 .docker_class = "RemoteAgentDocker",
                                 .kubernetes_class = "RemoteAgentKubernetes",
                                 .client_module = "nuvra_core.networking.remote_agent.client",
                                 .passes_version = false,
                                 .doc = "The manager of a run's remote-agent servers: RemoteAgentKubernetes inside a Kubernetes job, "
                                        "RemoteAgentDocker on every other target type."});
}
