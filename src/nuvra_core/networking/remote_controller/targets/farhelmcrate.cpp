// The remote controller Docker target: its server run as a local container of the fixed image.
#include "runtime/component_targets.h"
#include "runtime/module.h"

NUVRA_MODULE(farhelmcrate, m) {
  m.doc() = "RemoteControllerDocker: the remote controller server as a container on the local Docker Engine.";
  nuvra::bind_component_docker_target(
      m, "RemoteControllerDocker", "nuvrainc/remote-controller:latest", {nuvra::import("nuvra_core.networking.strategy", "SimStrategy")},
      "A remote controller server run as the container named after the target id, from nuvrainc/remote-controller:latest, reached at "
      "localhost:<port>. Containers are stopped, not removed.");
}
