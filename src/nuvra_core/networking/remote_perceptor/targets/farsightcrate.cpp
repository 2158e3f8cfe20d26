// The remote perceptor Docker target: its server run as a local container of the fixed image.
#include "runtime/component_targets.h"
#include "runtime/module.h"

NUVRA_MODULE(farsightcrate, m) {
  m.doc() = "RemotePerceptorDocker: the remote perceptor server as a container on the local Docker Engine.";
  nuvra::bind_component_docker_target(
      m, "RemotePerceptorDocker", "nuvrainc/remote-perceptor:latest", {nuvra::import("nuvra_core.networking.strategy", "SimStrategy")},
      "A remote perceptor server run as the container named after the target id, from nuvrainc/remote-perceptor:latest, reached at "
      "localhost:<port>. Containers are stopped, not removed.");
}
