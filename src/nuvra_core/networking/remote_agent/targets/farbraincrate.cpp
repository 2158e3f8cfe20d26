// The remote agent Docker target: its server run as a local container of the fixed image.
#include "runtime/component_targets.h"
#include "runtime/module.h"

NUVRA_MODULE(farbraincrate, m) {
  m.doc() = "RemoteAgentDocker: the remote agent server as a container on the local Docker Engine.";
  nuvra::bind_component_docker_target(
      m, "RemoteAgentDocker", "nuvrainc/remote-agent:latest", {nuvra::import("nuvra_core.networking.strategy", "SimStrategy")},
      "A remote agent server run as the container named after the target id, from nuvrainc/remote-agent:latest, reached at "
      "localhost:<port>. Containers are stopped, not removed.");
}
